// Header fields longer than the parser can store, against the real binary:
// answered 431 as soon as the field shows its length, and many clients
// sending such fields at once cost the process a bounded amount of memory.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/api_client.hpp"
#include "tests/support/http_client.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefusal =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

// The resident memory of a process in KiB, -1 when unreadable.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Sends the start of a request with one field of size bytes (no end to it);
// the server may answer and stop reading before all of it is sent.
void sendLongField(RawClient& client, std::size_t size) {
  constexpr std::size_t kPiece = 16 << 10;
  client.Send("GET /health HTTP/1.1\r\nHost: e2e\r\nX-Long: ");
  const std::string piece(kPiece, 'a');
  for (std::size_t sent = 0; sent < size && client.Send(piece); sent += kPiece) {
  }
}

TEST(LongHeaderFields, AreAnsweredWithinASecond) {
  ApiServer server(KESTROVA_API_BINARY);
  for (const std::size_t size : {std::size_t{70} << 10, std::size_t{300} << 10}) {
    RawClient client(server.Port());
    const auto started = Clock::now();
    sendLongField(client, size);
    const std::string head = client.ReadResponse(false, 1s);
    EXPECT_LT(Clock::now() - started, 1s) << size;
    EXPECT_EQ(head + client.ReadUntilClose(), kRefusal) << size;
  }
  EXPECT_EQ(server.Call("GET", "/health").status, 200);
}

TEST(LongHeaderFields, HundredClientsHoldingThemLeaveMemoryBounded) {
  ApiServer server(KESTROVA_API_BINARY);
  const pid_t pid = server.Process().Pid();
  ASSERT_EQ(server.Call("GET", "/health").status, 200);
  const long before = residentKiB(pid);
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  long peak = before;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    sendLongField(*clients.back(), std::size_t{200} << 10);
    peak = std::max(peak, residentKiB(pid));
  }
  for (auto& client : clients) {
    const std::string head = client->ReadResponse(false, 5s);
    EXPECT_EQ(head + client->ReadUntilClose(), kRefusal);
  }
  peak = std::max(peak, residentKiB(pid));
  EXPECT_LT(peak - before, 64 * 1024) << before << " KiB before, " << peak << " KiB at most";
  EXPECT_EQ(server.Call("GET", "/health").status, 200);
}

}  // namespace
}  // namespace kestrova::testing
