// The mail the service renders: plain addresses only, well-formed headers,
// no header injection through any field, and bodies within line limits.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/mail/address.hpp"
#include "internal/platform/mail/message.hpp"

namespace kestrova::mail {
namespace {

TEST(MailAddress, OnlyPlainAddressesPass) {
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {"ada@example.org", true},
      {"first.last+tag@mail.example.co.uk", true},
      {"o'brien@example.org", true},
      {"root@localhost", true},
      {"", false},
      {"ada", false},
      {"@example.org", false},
      {"ada@", false},
      {"ada@@example.org", false},
      {"a@b@example.org", false},
      {"ada@example.org\r\nBcc: eve@example.org", false},
      {"ada@example.org\nBcc: eve@example.org", false},
      {"ada smith@example.org", false},
      {"ada@example.org,eve@example.org", false},
      {"<ada@example.org>", false},
      {"Ada <ada@example.org>", false},
      {"\"ada\"@example.org", false},
      {".ada@example.org", false},
      {"ada.@example.org", false},
      {"a..da@example.org", false},
      {"ada@-example.org", false},
      {"ada@example..org", false},
      {"ada@[127.0.0.1]", false},
      {"ad\xc3\xa4@example.org", false},
      {std::string(65, 'a') + "@example.org", false},
      {"ada@" + std::string(250, 'a') + ".org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPlainAddress(c.text), c.plain) << c.text;
  }
}

TEST(MailAddress, ReadsASenderWithAndWithoutAName) {
  auto named = ParseMailbox("Kestrova <no-reply@localhost>");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Kestrova");
  EXPECT_EQ(named->address, "no-reply@localhost");
  auto quoted = ParseMailbox("\"Kestrova, the helpers\" <help@example.org>");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->name, "Kestrova, the helpers");
  auto bare = ParseMailbox("help@example.org");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->name, "");
  for (std::string_view bad : {"Kestrova <no-reply>", "Kes\r\ntrova <a@b.org>", "<a@b.org",
                               "Kestrova <a@b.org>, Eve <e@b.org>"}) {
    EXPECT_FALSE(ParseMailbox(bad)) << bad;
  }
}

Message sample() {
  return Message{
      .messageID = "outbox.42.1700000000000000@example.org",
      .date = std::chrono::system_clock::time_point(std::chrono::seconds(1799268855)),
      .from = Mailbox{.name = "Kestrova", .address = "no-reply@example.org"},
      .to = "ada@example.org",
      .subject = "Reset your password",
      .body = "Open this link:\nhttp://127.0.0.1:8080/reset-password?token=abc_DEF-123\n",
  };
}

// The header block's lines, unfolded lines kept apart.
std::vector<std::string> headerLines(const std::string& rendered) {
  const std::string block = rendered.substr(0, rendered.find("\r\n\r\n"));
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= block.size()) {
    const std::size_t end = std::min(block.find("\r\n", at), block.size());
    lines.push_back(block.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(MailMessage, RendersTheHeadersAndAPlainBody) {
  const std::string rendered = Render(sample());
  EXPECT_EQ(rendered,
            "Date: Wed, 06 Jan 2027 20:54:15 +0000\r\n"
            "Message-ID: <outbox.42.1700000000000000@example.org>\r\n"
            "From: Kestrova <no-reply@example.org>\r\n"
            "To: ada@example.org\r\n"
            "Subject: Reset your password\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Open this link:\r\n"
            "http://127.0.0.1:8080/reset-password?token=abc_DEF-123\r\n");
}

TEST(MailMessage, NoFieldCanAddAHeader) {
  Message message = sample();
  message.subject = "Hello\r\nBcc: eve@example.org\nX-Evil: 1\r";
  message.from.name = "Kestrova\r\nBcc: eve@example.org";
  const std::string rendered = Render(message);
  const auto lines = headerLines(rendered);
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("Bcc")) << line;
    EXPECT_FALSE(line.starts_with("X-Evil")) << line;
    // A line is a header of its own or the folded rest of the one before.
    EXPECT_TRUE(line.find(": ") != std::string::npos || line.starts_with(" ")) << line;
    EXPECT_LE(line.size(), 76u) << line;
  }
  EXPECT_EQ(rendered.find('\n'), rendered.find("\r\n") + 1);
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    if (rendered[i] == '\n' || rendered[i] == '\r') {
      ASSERT_EQ(rendered.compare(i - (rendered[i] == '\n' ? 1 : 0), 2, "\r\n"), 0)
          << "a bare CR or LF at " << i;
    }
  }
  EXPECT_NE(rendered.find("Subject: =?utf-8?B?"), std::string::npos);
}

TEST(MailMessage, EncodesNonAsciiSubjectsAsWordsOfWholeCharacters) {
  Message message = sample();
  // 30 two-byte characters: more than one encoded word holds.
  std::string subject;
  for (int i = 0; i < 30; ++i) {
    subject += "\xc3\xa4";
  }
  message.subject = subject;
  const auto lines = headerLines(Render(message));
  std::vector<std::string> subjectLines;
  bool inSubject = false;
  for (const auto& line : lines) {
    if (line.starts_with("Subject: ")) {
      inSubject = true;
    } else if (!line.starts_with(" ")) {
      inSubject = false;
    }
    if (inSubject) {
      subjectLines.push_back(line);
    }
  }
  ASSERT_EQ(subjectLines.size(), 2u);
  // 39 octets a word, whole characters only: 19 characters, then 11.
  EXPECT_EQ(subjectLines[0],
            "Subject: =?utf-8?B?w6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6Q=?=");
  EXPECT_EQ(subjectLines[1], " =?utf-8?B?w6TDpMOkw6TDpMOkw6TDpMOkw6TDpA==?=");
}

TEST(MailMessage, QuotedPrintableKeepsLinesShortAndEncodesWhatMust) {
  Message message = sample();
  message.body = std::string(
                     "Gr\xc3\xbc\xc3\x9f"
                     "e\n") +
                 ".starts with a dot\ntrailing space \n" + std::string(200, 'x') + "\nlone CR\rend";
  const std::string rendered = Render(message);
  ASSERT_NE(rendered.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  const std::string body = rendered.substr(rendered.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with("Gr=C3=BC=C3=9Fe\r\n=2Estarts with a dot\r\ntrailing space=20\r\n"))
      << body;
  EXPECT_TRUE(body.ends_with("lone CR\r\nend\r\n")) << body;
  std::size_t at = 0;
  std::string decodedX;
  while (at < body.size()) {
    const std::size_t end = body.find("\r\n", at);
    const std::string line = body.substr(at, end - at);
    EXPECT_LE(line.size(), 76u) << line;
    if (line.starts_with("x")) {
      decodedX += line.ends_with("=") ? line.substr(0, line.size() - 1) : line;
    }
    at = end + 2;
  }
  EXPECT_EQ(decodedX, std::string(200, 'x'));
}

}  // namespace
}  // namespace kestrova::mail
