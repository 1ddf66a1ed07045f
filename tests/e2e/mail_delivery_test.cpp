// Mail delivery end to end: the service's outbox sender against a real SMTP
// relay (aiosmtpd, tests/support/smtp_relay.py) on loopback, each test on a
// database of its own so that no other instance's sender takes its rows.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/db_pool.hpp"
#include "internal/platform/io_threads.hpp"
#include "internal/platform/mail/dir_transport.hpp"
#include "internal/service/outbox_sender.hpp"
#include "tests/support/api_client.hpp"
#include "tests/support/command.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/smtp_relay.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Polls cond every 100 ms until it holds or limit passed.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// A migrated database of the test's own on the test cluster, dropped at the end.
class MailDatabase {
 public:
  MailDatabase() {
    static int count = 0;
    const std::string server = TestDatabaseURL();
    static const std::regex parts(R"(^(postgres(?:ql)?://[^/?]*)(/[^?]*)?(\?.*)?$)");
    std::smatch match;
    if (!std::regex_match(server, match, parts)) {
      throw std::runtime_error("cannot read the test database URL");
    }
    name_ = "kestrova_mail_" + std::to_string(::getpid()) + "_" + std::to_string(count++);
    admin_ = match[1].str() + "/postgres" + match[3].str();
    url_ = match[1].str() + "/" + name_ + match[3].str();
    Exec(admin_, "DROP DATABASE IF EXISTS " + name_);
    Exec(admin_, "CREATE DATABASE " + name_);
    const CommandResult migrated = RunCommand(KESTROVA_SOURCE_DIR "/scripts/db-migrate", {url_},
                                              ServiceEnvironment({}), KESTROVA_SOURCE_DIR, 60s);
    if (migrated.status != 0) {
      throw std::runtime_error("migration failed: " + migrated.err);
    }
  }
  ~MailDatabase() {
    try {
      Exec(admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // Left for the cluster's own removal.
    }
  }
  MailDatabase(const MailDatabase&) = delete;
  MailDatabase& operator=(const MailDatabase&) = delete;

  const std::string& URL() const { return url_; }

  // Every row of the statement's result, its columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) const { return Exec(url_, sql); }
  std::string Value(const std::string& sql) const {
    const auto rows = Rows(sql);
    return rows.empty() ? "" : rows.front();
  }

  // Writes count messages to recipients made by to(i); returns their ids.
  std::vector<std::string> Insert(int count, const std::function<std::string(int)>& to,
                                  bool secret = false) const {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(
          Value("INSERT INTO outbox (kind, recipient, subject, body, body_is_secret) "
                "VALUES ('test', " +
                quote(to(i)) + ", 'Message " + std::to_string(i) + "', 'Hello number " +
                std::to_string(i) + "', " + (secret ? "true" : "false") + ") RETURNING id"));
    }
    return ids;
  }
  // Makes every waiting message due now, as if its back-off or claim ran out.
  void MakeDue() const {
    Rows("UPDATE outbox SET next_attempt_at = now() WHERE state = 'pending'");
  }
  int Count(const std::string& where) const {
    return std::stoi(Value("SELECT count(*) FROM outbox WHERE " + where));
  }
  // The Message-ID each row's mail carries.
  std::set<std::string> MessageIDs() const {
    std::set<std::string> ids;
    for (const auto& row : Rows("SELECT '<outbox.' || id || '.' || "
                                "(EXTRACT(EPOCH FROM created_at) * 1000000)::bigint || "
                                "'@localhost>' FROM outbox")) {
      ids.insert(row);
    }
    return ids;
  }

  static std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      out += c;
      if (c == '\'') {
        out += '\'';
      }
    }
    return out + "'";
  }

 private:
  static std::vector<std::string> Exec(const std::string& url, const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
    }
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
    }
    std::vector<std::string> rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      std::string row;
      for (int c = 0; c < PQnfields(result.get()); ++c) {
        row += (c > 0 ? "|" : "") + std::string(PQgetvalue(result.get(), r, c));
      }
      rows.push_back(row);
    }
    return rows;
  }

  std::string name_;
  std::string admin_;
  std::string url_;
};

// The service with its operations port, sending through the relay.
struct MailService {
  MailService(const MailDatabase& db, const std::string& smtpURL,
              std::vector<std::string> extra = {})
      : adminPort(FreeLoopbackPort()) {
    extra.push_back("SMTP_URL=" + smtpURL);
    extra.push_back("ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort));
    server = std::make_unique<ApiServer>(KESTROVA_API_BINARY, db.URL(), extra);
  }
  // The value of one sample of the metrics ("name" or "name{labels}"), -1 when absent.
  double Metric(const std::string& sample) const {
    const ApiResponse answer = server->CallOn(adminPort, "GET", "/metrics");
    std::istringstream lines(answer.body);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(sample + " ")) {
        return std::stod(line.substr(sample.size() + 1));
      }
    }
    return -1;
  }

  std::uint16_t adminPort;
  std::unique_ptr<ApiServer> server;
};

std::string numbered(int i) {
  return "person" + std::to_string(i) + "@example.org";
}

// How often each Message-ID reached the relay.
std::map<std::string, int> deliveries(const SmtpRelay& relay) {
  std::map<std::string, int> seen;
  for (const auto& message : relay.Messages()) {
    ++seen[message.headers.at("Message-ID")];
  }
  return seen;
}

std::set<std::string> keysOf(const std::map<std::string, int>& seen) {
  std::set<std::string> keys;
  for (const auto& [key, count] : seen) {
    keys.insert(key);
  }
  return keys;
}

TEST(MailDelivery, TheRelayDownForTwentySecondsLosesNothingAndSendsNothingTwice) {
  MailDatabase db;
  SmtpRelay relay;
  relay.Stop();
  const auto down = std::chrono::steady_clock::now();
  db.Insert(50, numbered);
  MailService service(db, relay.URL());
  // Every message was tried and waits for its next attempt.
  ASSERT_TRUE(eventually([&] { return db.Count("attempts >= 1") == 50; }, 30s));
  EXPECT_EQ(db.Count("state = 'pending'"), 50);
  EXPECT_GE(service.Metric("kestrova_mail_failed_total{reason=\"connection\"}"), 1);
  EXPECT_TRUE(eventually([&] { return service.Metric("kestrova_mail_outbox_depth") == 50; }, 10s));
  // The relay's absence does not make the instance unready.
  EXPECT_EQ(service.server->CallOn(service.adminPort, "GET", "/ready").status, 200);
  std::this_thread::sleep_until(down + 20s);
  relay.Start();
  db.MakeDue();
  ASSERT_TRUE(eventually([&] { return db.Count("state = 'sent'") == 50; }, 60s))
      << db.Count("state = 'sent'") << " sent";
  const auto seen = deliveries(relay);
  EXPECT_EQ(seen.size(), 50u);
  for (const auto& [id, times] : seen) {
    EXPECT_EQ(times, 1) << id;
  }
  EXPECT_EQ(keysOf(seen), db.MessageIDs());
  EXPECT_EQ(service.Metric("kestrova_mail_sent_total"), 50);
}

TEST(MailDelivery, A451IsRetriedAfterTheBackOff) {
  MailDatabase db;
  RelayOptions options;
  options.deferOnce = true;
  SmtpRelay relay(options);
  db.Insert(3, numbered);
  MailService service(db, relay.URL());
  ASSERT_TRUE(eventually([&] { return db.Count("attempts = 1") == 3; }, 20s));
  EXPECT_EQ(db.Count("state = 'pending' AND last_error LIKE '451 %'"), 3);
  // The first back-off is five seconds.
  EXPECT_EQ(db.Count("next_attempt_at BETWEEN now() + interval '2 seconds' AND "
                     "now() + interval '6 seconds'"),
            3);
  EXPECT_TRUE(relay.Messages().empty());
  db.MakeDue();
  ASSERT_TRUE(eventually([&] { return db.Count("state = 'sent'") == 3; }, 20s));
  EXPECT_EQ(db.Count("attempts = 2"), 3);
  EXPECT_EQ(relay.Messages().size(), 3u);
  EXPECT_EQ(service.Metric("kestrova_mail_failed_total{reason=\"deferred\"}"), 3);
}

TEST(MailDelivery, A550IsGivenUpAtOnceAndNotTriedAgain) {
  MailDatabase db;
  RelayOptions options;
  options.reject = {"refused"};
  SmtpRelay relay(options);
  db.Insert(1, [](int) { return std::string("refused@example.org"); });
  db.Insert(1, numbered);
  MailService service(db, relay.URL());
  ASSERT_TRUE(eventually([&] { return db.Count("state <> 'pending'") == 2; }, 20s));
  EXPECT_EQ(db.Value("SELECT state || '|' || attempts || '|' || last_error FROM outbox "
                     "WHERE recipient = 'refused@example.org'"),
            "given_up|1|550 5.1.1 <refused@example.org>: Recipient address rejected");
  EXPECT_EQ(db.Count("state = 'sent'"), 1);
  // Two of the timer's rounds later, nothing was tried again.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(db.Count("attempts > 1"), 0);
  EXPECT_EQ(service.Metric("kestrova_mail_failed_total{reason=\"rejected\"}"), 1);
  EXPECT_EQ(relay.Messages().size(), 1u);
}

TEST(MailDelivery, TwoInstancesOnOneDatabaseSendEachMessageOnce) {
  MailDatabase db;
  SmtpRelay relay;
  MailService first(db, relay.URL());
  MailService second(db, relay.URL());
  db.Insert(200, numbered);
  ASSERT_TRUE(eventually([&] { return db.Count("state = 'sent'") == 200; }, 60s));
  const auto seen = deliveries(relay);
  EXPECT_EQ(seen.size(), 200u);
  for (const auto& [id, times] : seen) {
    EXPECT_EQ(times, 1) << id;
  }
  EXPECT_EQ(first.Metric("kestrova_mail_sent_total") + second.Metric("kestrova_mail_sent_total"),
            200);
  // Each sender keeps its connection to the relay from one message to the next.
  EXPECT_LE(relay.Sessions(), 2u);
}

TEST(MailDelivery, AKillWhileSendingLosesNothingAndResendsWithTheSameMessageId) {
  MailDatabase db;
  // The relay keeps each message two seconds before it says so: a kill in
  // that window leaves a message the relay has and the outbox does not know.
  RelayOptions options;
  options.holdSeconds = 2;
  SmtpRelay relay(options);
  db.Insert(3, numbered);
  {
    MailService service(db, relay.URL());
    ASSERT_TRUE(eventually([&] { return !relay.Messages().empty(); }, 20s));
    service.server->Process().Signal(SIGKILL);
    ASSERT_TRUE(service.server->Process().Wait(10s).has_value());
  }
  EXPECT_GE(db.Count("state = 'pending'"), 1);
  // The dead sender's claim runs out.
  db.MakeDue();
  MailService again(db, relay.URL());
  ASSERT_TRUE(eventually([&] { return db.Count("state = 'sent'") == 3; }, 40s));
  const auto seen = deliveries(relay);
  EXPECT_EQ(seen.size(), 3u);
  int duplicates = 0;
  for (const auto& [id, times] : seen) {
    EXPECT_LE(times, 2) << id;
    duplicates += times - 1;
  }
  // The message the relay had kept when the process died went again, under
  // the same Message-ID; the others once.
  EXPECT_EQ(duplicates, 1);
  EXPECT_EQ(keysOf(seen), db.MessageIDs());
}

TEST(MailDelivery, ARecipientWithCrLfIsNeverSentAndInjectsNoHeader) {
  MailDatabase db;
  SmtpRelay relay;
  for (const std::string bad :
       {"ada@example.org\r\nBcc: eve@example.org", "ada@example.org\nBcc: eve@example.org",
        "Ada <ada@example.org>", "ada@example.org, eve@example.org"}) {
    db.Insert(1, [&](int) { return bad; });
  }
  db.Insert(1, numbered, /*secret=*/true);
  MailService service(db, relay.URL());
  ASSERT_TRUE(eventually([&] { return db.Count("state <> 'pending'") == 5; }, 20s));
  EXPECT_EQ(db.Count("state = 'given_up' AND last_error = 'invalid recipient' AND attempts = 1"),
            4);
  const auto messages = relay.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"person0@example.org"});
  EXPECT_EQ(messages[0].raw.find("eve@"), std::string::npos);
  for (const auto& line : messages[0].headerLines) {
    EXPECT_FALSE(line.starts_with("Bcc")) << line;
  }
  EXPECT_EQ(service.Metric("kestrova_mail_failed_total{reason=\"invalid_recipient\"}"), 4);
  // The secret body went with the mail and is no longer kept.
  EXPECT_EQ(db.Count("state = 'sent' AND body IS NULL"), 1);
}

TEST(MailDelivery, TheMessageIsWellFormed) {
  MailDatabase db;
  SmtpRelay relay;
  db.Rows(
      "INSERT INTO outbox (kind, recipient, subject, body) VALUES ('test', "
      "'ada@example.org', 'Gr\xc3\xbc\xc3\x9f"
      "e', 'Line one\n.dot line\n')");
  MailService service(db, relay.URL(), {"MAIL_FROM=Kestrova Help <help@kestrova.example>"});
  ASSERT_TRUE(eventually([&] { return relay.Messages().size() == 1; }, 20s));
  const RelayedMessage message = relay.Messages()[0];
  EXPECT_EQ(message.headers.at("From"), "Kestrova Help <help@kestrova.example>");
  EXPECT_EQ(message.headers.at("To"), "ada@example.org");
  EXPECT_EQ(message.headers.at("Subject"), "=?utf-8?B?R3LDvMOfZQ==?=");
  EXPECT_EQ(message.headers.at("MIME-Version"), "1.0");
  EXPECT_EQ(message.headers.at("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(message.headers.at("Content-Transfer-Encoding"), "7bit");
  EXPECT_TRUE(std::regex_match(message.headers.at("Message-ID"),
                               std::regex(R"(<outbox\.\d+\.\d+@kestrova\.example>)")));
  EXPECT_TRUE(std::regex_match(
      message.headers.at("Date"),
      std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000)")));
  // The dot that starts a line survives SMTP's end-of-data rule.
  EXPECT_TRUE(message.raw.ends_with("\r\n\r\nLine one\r\n.dot line\r\n")) << message.raw;
}

TEST(MailDelivery, TheMailFolderGetsOneWholeFilePerMessage) {
  MailDatabase db;
  const std::string dir = MakeTempDir() + "/mail";
  db.Insert(2, numbered);
  const std::uint16_t adminPort = FreeLoopbackPort();
  ApiServer server(KESTROVA_API_BINARY, db.URL(),
                   {"MAIL_DIR=" + dir, "ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort)});
  EXPECT_TRUE(server.Process().WaitForLine("Mail goes to the folder " + dir, 5s));
  ASSERT_TRUE(eventually([&] { return db.Count("state = 'sent'") == 2; }, 20s));
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 2u);  // no temporary file left behind
  for (const auto& file : files) {
    EXPECT_EQ(file.extension(), ".eml");
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().starts_with("Date: ")) << text.str();
    EXPECT_NE(text.str().find("\r\nTo: person"), std::string::npos);
  }
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

TEST(MailTestCommand, ReportsTheRelaysAnswer) {
  RelayOptions options;
  options.reject = {"refused"};
  SmtpRelay relay(options);
  const std::string dir = MakeTempDir();
  auto run = [&](std::vector<std::string> args, std::vector<std::string> env) {
    return RunCommand(KESTROVA_API_BINARY, args, ServiceEnvironment(env), dir);
  };
  const CommandResult sent = run({"mail", "test", "ada@example.org"}, {"SMTP_URL=" + relay.URL()});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(std::regex_search(sent.out, std::regex("accepted: 250 2\\.0\\.0 Ok: queued as ")))
      << sent.out;
  ASSERT_EQ(relay.Messages().size(), 1u);
  EXPECT_EQ(relay.Messages()[0].headers.at("Subject"), "Kestrova mail test");

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } failures[] = {
      {{"mail", "test", "refused@example.org"},
       {"SMTP_URL=" + relay.URL()},
       "kestrova-api: refused (rejected): 550 5.1.1 <refused@example.org>: Recipient address "
       "rejected\n"},
      {{"mail", "test", "ada@example.org"},
       {"SMTP_URL=" + relay.URL(), "SMTP_REQUIRE_TLS=true"},
       "kestrova-api: not sent now (tls): "},
      {{"mail", "test", "ada@example.org"},
       {},
       "kestrova-api: mail is off: set SMTP_URL or MAIL_DIR\n"},
      {{"mail", "test", "ada@example.org\r\nBcc: eve@example.org"},
       {"SMTP_URL=" + relay.URL()},
       "kestrova-api: \"ada@example.org\r\nBcc: eve@example.org\" is not a plain local@domain "
       "address\n"},
  };
  for (const auto& c : failures) {
    const CommandResult result = run(c.args, c.env);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_TRUE(result.err.starts_with(c.err)) << "got: " << result.err << "want: " << c.err;
  }
  EXPECT_EQ(relay.Messages().size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(MailDelivery, AStopHandsTheClaimedMessagesBackAtOnce) {
  MailDatabase db;
  RelayOptions options;
  options.holdSeconds = 2;
  SmtpRelay relay(options);
  db.Insert(5, numbered);
  MailService service(db, relay.URL());
  ASSERT_TRUE(eventually([&] { return !relay.Messages().empty(); }, 20s));
  service.server->Process().Signal(SIGTERM);
  EXPECT_EQ(service.server->Process().Wait(30s), 0);
  // The message being sent finished; the others wait for any sender, not
  // for their claim to run out.
  EXPECT_EQ(db.Count("state = 'sent'"), 1);
  EXPECT_EQ(db.Count("state = 'pending' AND next_attempt_at <= now() AND attempts = 0"), 4);
}

TEST(OutboxSender, AWakeSendsAtOnceWithoutWaitingForTheTimer) {
  MailDatabase db;
  const std::string dir = MakeTempDir();
  IoThreads io(1);
  auto await = [&io]<class T>(Task<T> task) {
    return boost::asio::co_spawn(io.First(), std::move(task), boost::asio::use_future).get();
  };
  ContextPtr ctx = Context::Background();
  auto pool = await(config::NewDBPool(*ctx, db.URL()));
  ASSERT_TRUE(pool) << pool.error().message();
  {
    database::Queries queries((*pool)->Store());
    mail::DirTransport transport(dir);
    service::OutboxSender sender(
        io.First(), queries, transport,
        service::OutboxSenderOptions{.from = {.name = "", .address = "no-reply@localhost"},
                                     .pollInterval = std::chrono::hours(1),
                                     .batch = 16,
                                     .lease = std::chrono::seconds(300)});
    // The first look finds the first message; then the timer waits an hour.
    db.Insert(1, numbered);
    auto running = boost::asio::co_spawn(io.First(), sender.Run(), boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return db.Count("state = 'sent'") == 1; }, 10s));
    db.Insert(1, numbered);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(db.Count("state = 'pending'"), 1);
    sender.Wake();
    EXPECT_TRUE(eventually([&] { return db.Count("state = 'sent'") == 2; }, 5s));
    sender.Stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
  }
  (*pool)->Close();
  std::filesystem::remove_all(dir);
}

// A certificate for 127.0.0.1, made by openssl in dir: cert.pem and key.pem.
void makeCertificate(const std::string& dir) {
  const CommandResult made =
      RunCommand("/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem",
                  "-out", dir + "/cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1"},
                 ServiceEnvironment({}), dir);
  ASSERT_EQ(made.status, 0) << made.err;
}

TEST(MailOverTls, SendsWithStartTlsAndAuthAndNeverShowsThePassword) {
  const std::string certs = MakeTempDir();
  ASSERT_NO_FATAL_FAILURE(makeCertificate(certs));
  const std::string password = "pw-" + std::to_string(::getpid()) + "-not-for-logs";
  RelayOptions options;
  options.tlsCert = certs + "/cert.pem";
  options.tlsKey = certs + "/key.pem";
  options.auth = "kestrova:" + password;
  SmtpRelay relay(options);
  MailDatabase db;
  db.Insert(2, numbered);
  {
    MailService service(db, relay.URL(),
                        {"SMTP_REQUIRE_TLS=true", "SMTP_CA_FILE=" + certs + "/cert.pem",
                         "SMTP_USERNAME=kestrova", "SMTP_PASSWORD=" + password});
    ASSERT_TRUE(eventually([&] { return db.Count("state = 'sent'") == 2; }, 20s))
        << db.Value("SELECT last_error FROM outbox LIMIT 1");
    for (const auto& line : service.server->Process().Lines()) {
      EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
  }
  EXPECT_EQ(relay.Messages().size(), 2u);
  EXPECT_EQ(db.Count("last_error LIKE '%" + password + "%'"), 0);

  // A certificate the service does not trust: nothing is sent.
  const CommandResult untrusted =
      RunCommand(KESTROVA_API_BINARY, {"mail", "test", "ada@example.org"},
                 ServiceEnvironment({"SMTP_URL=" + relay.URL(), "SMTP_REQUIRE_TLS=true",
                                     "SMTP_USERNAME=kestrova", "SMTP_PASSWORD=" + password}),
                 certs);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(untrusted.err.starts_with("kestrova-api: not sent now (tls): ")) << untrusted.err;
  EXPECT_EQ(untrusted.err.find(password), std::string::npos);
  EXPECT_EQ(relay.Messages().size(), 2u);
  std::filesystem::remove_all(certs);
}

}  // namespace
}  // namespace kestrova::testing
