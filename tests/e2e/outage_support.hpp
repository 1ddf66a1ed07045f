// Helpers of the outage and hostile-input tests: a private PostgreSQL +
// PostGIS cluster started through scripts/pg on a free loopback port,
// migrated, seeded and always stopped and removed again, also when the test
// fails; and the check of the service's graceful stop.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/process.hpp"

namespace kestrova::testing {

class PrivateCluster {
 public:
  // Creates, starts, migrates and seeds the cluster; throws when a step fails.
  PrivateCluster();
  // Stops the cluster when it runs and removes its directory.
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // Stops the server (fast shutdown: sessions are terminated); throws on failure.
  void Stop();
  // Starts the server again on the same port and directory; throws on failure.
  void Start();
  // pg_ctl restart -m fast: sessions are terminated, the server is back at
  // once; throws on failure.
  void Restart();

  std::uint16_t Port() const { return port_; }
  // The cluster's data directory.
  const std::string& Dir() const { return dir_; }
  // The superuser URL of the cluster's postgres database.
  const std::string& URL() const { return url_; }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  std::string url_;
};

// A streaming replica of a running PrivateCluster (pg_basebackup -R through
// scripts/pg replica) on a port of its own; always stopped and removed again.
class StreamingReplica {
 public:
  explicit StreamingReplica(const PrivateCluster& primary);
  ~StreamingReplica();
  StreamingReplica(const StreamingReplica&) = delete;
  StreamingReplica& operator=(const StreamingReplica&) = delete;

  void Stop();
  void Start();

  // The superuser URL of the replica's postgres database.
  const std::string& URL() const { return url_; }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  std::string url_;
};

// Two PostgreSQL nodes run by Patroni managers over one etcd member, in
// synchronous mode (scripts/patroni), on free loopback ports, migrated and
// seeded through the leader; always stopped and removed again.
class PatroniCluster {
 public:
  PatroniCluster();
  ~PatroniCluster();
  PatroniCluster(const PatroniCluster&) = delete;
  PatroniCluster& operator=(const PatroniCluster&) = delete;

  // "127.0.0.1:PORT1,127.0.0.1:PORT2": both nodes, for a multi-host URL.
  std::string Hosts() const;
  // The superuser URL of node n's (1 or 2) postgres database.
  std::string NodeURL(int n) const;
  // The node that accepts writes now, 0 when none does.
  int Leader() const;
  // SIGKILL to node n's manager and postmaster at once, as a machine that
  // dies would leave them.
  void Kill(int n);
  // Starts node n's manager again and waits until the node has rejoined as
  // the synchronous standby; throws when it does not.
  void Rejoin(int n);

 private:
  std::string dir_;
  std::uint16_t pgPorts_[2] = {0, 0};
};

// A private PgBouncer in transaction mode (scripts/pgbouncer) in front of a
// running PrivateCluster, on a free loopback port; always stopped again.
class PrivatePooler {
 public:
  explicit PrivatePooler(const PrivateCluster& server);
  ~PrivatePooler();
  PrivatePooler(const PrivatePooler&) = delete;
  PrivatePooler& operator=(const PrivatePooler&) = delete;

  // The URL of the server's postgres database through the pooler.
  const std::string& URL() const { return url_; }

 private:
  std::string dir_;
  std::string url_;
};

// The first column of the first row of sql on the database at url, on a
// connection of its own; throws when it cannot connect or the statement fails.
std::string SqlAt(const std::string& url, const std::string& sql);

// Sends SIGTERM and expects exit status 0 with "Server stopped gracefully"
// as the last line; a failure shows the sanitizer report or the last lines.
void ExpectGracefulStop(ChildProcess& service);

}  // namespace kestrova::testing
