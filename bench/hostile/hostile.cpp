// Hostile clients for bench/hostile.sh: runs one attack against a service on
// a loopback port for a given time while a well-behaved client asks for
// GET /health every 10 ms, and samples the service's memory and threads.
//
//   hostile PORT PID ATTACK SECONDS [CONNECTIONS [fresh]]
//
// ATTACK is one of
//   baseline         no attack
//   chunk-extension  a chunked body whose first chunk-size line never ends ("1;eeee...")
//   chunk-zeros      a chunk size of endless "0" digits
//   trailer          a trailer line that never ends
//   header-fields    1 MiB header blocks of tiny fields ("a:\r\n", 262,144 of them)
//   idle             CONNECTIONS keep-alive connections that each ask once, then wait
// Streaming attacks use CONNECTIONS (default 64) connections, each starting
// over when the service closes it. "fresh" adds a second well-behaved client
// that opens a new connection for every request (a new client each time),
// reported on its own: a new client must be served within 2 s.
// Attacking threads run at nice 10, the well-behaved client at the
// process's own priority.
// Prints one line: peak RSS and threads of PID, the well-behaved client's
// latencies and failures (and the new clients' ones), and whether PID still
// runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint16_t port;
std::atomic<bool> stop{false};

int connectTo() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";

// Sends GET /health on fd and reads the answer ("...\r\n\r\nOK").
bool askHealth(int fd) {
  if (!sendAll(fd, kHealth)) {
    return false;
  }
  std::string answer;
  char buffer[1024];
  while (!answer.ends_with("\r\n\r\nOK")) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return false;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

struct Probe {
  std::vector<double> millis;
  int failures = 0;
};

void probe(Probe& out, bool fresh) {
  int fd = -1;
  while (!stop.load()) {
    const auto started = Clock::now();
    if (fd < 0) {
      fd = connectTo();
    }
    bool ok = fd >= 0 && askHealth(fd);
    if (ok) {
      out.millis.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    } else {
      ++out.failures;
    }
    if (!ok || fresh) {
      if (fd >= 0) {
        ::close(fd);
      }
      fd = -1;
    }
    std::this_thread::sleep_until(started + 10ms);
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

struct Sample {
  long peakRssKiB = 0;
  long peakThreads = 0;
};

void sample(pid_t pid, Sample& out) {
  while (!stop.load()) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "VmRSS:" && status >> value) {
        out.peakRssKiB = std::max(out.peakRssKiB, value);
      } else if (key == "Threads:" && status >> value) {
        out.peakThreads = std::max(out.peakThreads, value);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Attackers run at a lower priority: on one machine, the load generator's own
// use of the CPU would otherwise count as the service's latency.
void yieldToOthers() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

// One attacking connection after another until the time is up: the start,
// then the piece again and again until the service stops taking it.
void stream(const std::string& start, const std::string& piece, std::size_t maxBytes) {
  yieldToOthers();
  while (!stop.load()) {
    int fd = connectTo();
    if (fd < 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    bool ok = sendAll(fd, start);
    for (std::size_t sent = 0; ok && !stop.load() && sent < maxBytes; sent += piece.size()) {
      ok = sendAll(fd, piece);
    }
    ::close(fd);
  }
}

void holdIdle(std::size_t count, std::vector<int>& fds, std::mutex& mutex) {
  yieldToOthers();
  for (std::size_t i = 0; i < count && !stop.load(); ++i) {
    int fd = connectTo();
    if (fd >= 0 && askHealth(fd)) {
      std::lock_guard lock(mutex);
      fds.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: hostile PORT PID ATTACK SECONDS [CONNECTIONS [fresh]]\n");
    return 2;
  }
  port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const pid_t pid = std::atoi(argv[2]);
  const std::string attack = argv[3];
  const int seconds = std::atoi(argv[4]);
  const std::size_t connections =
      argc > 5 ? std::strtoul(argv[5], nullptr, 10) : (attack == "idle" ? 10000 : 64);
  const bool fresh = argc > 6 && std::string(argv[6]) == "fresh";

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::string start;
  std::string piece;
  std::size_t maxBytes = std::size_t{1} << 30;
  const std::string chunked =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  if (attack == "chunk-extension") {
    start = chunked + "1;";
    piece.assign(16 << 10, 'e');
  } else if (attack == "chunk-zeros") {
    start = chunked;
    piece.assign(16 << 10, '0');
  } else if (attack == "trailer") {
    start = chunked + "2\r\n{}\r\n0\r\nX-Trailer: ";
    piece.assign(16 << 10, 't');
  } else if (attack == "header-fields") {
    start = "GET /health HTTP/1.1\r\nHost: bench\r\n";
    for (int i = 0; i < 4096; ++i) {
      piece += "a:\r\n";
    }
    maxBytes = std::size_t{1} << 20;
  } else if (attack != "baseline" && attack != "idle") {
    std::fprintf(stderr, "hostile: unknown attack %s\n", attack.c_str());
    return 2;
  }

  Sample sampled;
  Probe probed;
  std::thread sampler(sample, pid, std::ref(sampled));
  std::vector<int> idle;
  std::mutex idleMutex;
  std::vector<std::thread> attackers;
  if (attack == "idle") {
    const std::size_t perThread = (connections + 15) / 16;
    for (std::size_t i = 0; i < connections; i += perThread) {
      attackers.emplace_back(holdIdle, std::min(perThread, connections - i), std::ref(idle),
                             std::ref(idleMutex));
    }
  } else if (!piece.empty()) {
    for (std::size_t i = 0; i < connections; ++i) {
      attackers.emplace_back(stream, start, piece, maxBytes);
    }
  }
  std::thread prober(probe, std::ref(probed), false);
  Probe freshProbed;
  std::thread freshProber;
  if (fresh) {
    freshProber = std::thread(probe, std::ref(freshProbed), true);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  if (freshProber.joinable()) {
    freshProber.join();
  }
  for (auto& t : attackers) {
    t.join();
  }
  sampler.join();
  prober.join();
  for (int fd : idle) {
    ::close(fd);
  }

  struct Figures {
    double p50 = 0, p99 = 0, max = 0;
  };
  auto figures = [](std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
      return ms.empty() ? 0.0
                        : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    return Figures{at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back()};
  };
  const Figures kept = figures(probed.millis);
  const bool alive = ::kill(pid, 0) == 0;
  std::printf(
      "%-16s conns %5zu  peak RSS %7.1f MiB  threads %3ld  /health p50 %6.2f ms  p99 %6.2f ms  "
      "max %7.2f ms  probes %5zu  failed %3d",
      attack.c_str(), attack == "idle" ? idle.size() : connections,
      static_cast<double>(sampled.peakRssKiB) / 1024.0, sampled.peakThreads, kept.p50, kept.p99,
      kept.max, probed.millis.size(), probed.failures);
  if (fresh) {
    const Figures anew = figures(freshProbed.millis);
    std::printf("  new clients p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  probes %5zu  failed %3d",
                anew.p50, anew.p99, anew.max, freshProbed.millis.size(), freshProbed.failures);
  }
  std::printf("  %s\n", alive ? "alive" : "EXITED");
  return alive ? 0 : 1;
}
