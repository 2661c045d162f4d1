// Cost of reading Mail message files: 10,000 generated .emlx files in a fixture Mail store beside a
// V10 Envelope Index listing each one, a quarter each plain text, multipart/alternative with a
// quoted-printable plain part and a base64 HTML part, HTML only, and multipart/mixed holding an
// alternative and a PDF attachment. Property lists alternate between XML and binary. Every run
// parses all of them (file read, layout split, headers, MIME walk, decoding, dates from the property
// list and the Envelope Index). The store is made once, outside the timing, and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "sources/mail/MailMessageParser.h"
#include "support/MailFixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing_support::MailFixture;

constexpr int kMessageCount = 10'000;
// Takes in the `switch` in rfc822() and the kind arguments 0 to 3 of the benchmark; a new kind
// needs a case there, this count raised and an `Arg` of its own.
constexpr int kKinds = 4;

// Must stay ASCII without "=", "<" or "&", since quotedPrintable() and html() insert it unescaped.
const std::string kParagraph =
    "Thanks for the notes from Tuesday. The draft looks good to me; I left two comments on the second "
    "section and one question about the schedule for the review.";

// Ends after the Content-Type line, without the blank line that closes a header block, so callers
// add one more CRLF before the body. The Q-encoded subject uses "_" for a space: message 7 reads
// "Project update 7".
std::string headers(int i, const std::string& contentType) {
  return "From: Alice Example <alice@example.com>\r\nTo: Bob Example <bob@example.com>\r\n"
         "Subject: =?UTF-8?Q?Project_update_" +
         std::to_string(i) + "?=\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000 (UTC)\r\nMessage-ID: <" +
         std::to_string(i) + "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n";
}

// Adds soft line breaks but escapes nothing, so the input must be ASCII without "=". The appended
// `=C3=A9` is the UTF-8 pair for "é", which gives each plain part a non-ASCII character to decode.
std::string quotedPrintable(const std::string& text) {
  std::string out;
  int column = 0;
  for (const char c : text) {
    if (column >= 70) {
      // A "=" at the end of a line is a soft break: decoding removes it with the CRLF, and the
      // text joins up again.
      out += "=\r\n";
      column = 0;
    }
    out += c;
    ++column;
  }
  return out + " caf=C3=A9";
}

std::string base64(const std::string& bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the `unsigned char` casts, a byte above 0x7F could sign-extend and overwrite the
    // other bytes of the group.
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    // Four 6-bit values, highest first: "Man" is 0x4D616E, giving 19, 22, 5, 46, or "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
    // A full line is 76 characters plus CRLF, 78 in all, so the remainder is 76 at the end of each
    // line: at size 76, then 154.
    if (out.size() % 78 == 76) out += "\r\n";
  }
  // One or two bytes are left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string html(int i) {
  return "<html><head><style>p { color: #333; }</style></head><body><h1>Update " + std::to_string(i) +
         "</h1><p>" + kParagraph + "</p><ul><li>First point</li><li>Second point</li></ul><p>" + kParagraph +
         " <a href=\"https://example.com/doc\">Document</a></p></body></html>";
}

// Parts run from plain to HTML, the order of rising preference in multipart/alternative. The
// result ends in CRLF, so an outer delimiter can follow directly.
std::string alternative(int i, const std::string& boundary) {
  return "--" + boundary +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
         "quoted-printable\r\n\r\n" +
         quotedPrintable(kParagraph + " Message " + std::to_string(i) + ".") + "\r\n--" + boundary +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64(html(i)) + "\r\n--" + boundary + "--\r\n";
}

std::string rfc822(int i) {
  switch (i % kKinds) {
    case 0:
      return headers(i, "text/plain; charset=utf-8") + "\r\n" + kParagraph + "\r\n\r\n" + kParagraph + "\r\n";
    case 1:
      return headers(i, "multipart/alternative; boundary=\"alt-" + std::to_string(i) + "\"") + "\r\n" +
             alternative(i, "alt-" + std::to_string(i));
    case 2:
      return headers(i, "text/html; charset=utf-8") + "\r\n" + html(i) + "\r\n";
    default: {
      const std::string outer = "mixed-" + std::to_string(i);
      const std::string inner = "alt-" + std::to_string(i);
      return headers(i, "multipart/mixed; boundary=\"" + outer + "\"") +
             "\r\nThis is a multi-part message.\r\n--" + outer +
             "\r\nContent-Type: multipart/alternative; boundary=\"" + inner + "\"\r\n\r\n" +
             alternative(i, inner) + "--" + outer +
             "\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: attachment; "
             "filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             base64(std::string(6000, '\x25')) + "\r\n--" + outer + "--\r\n";
    }
  }
}

// A home of the benchmark's own (settings and logs), then the Mail store as HOME.
class BenchStore {
 public:
  BenchStore() {
    std::vector<MailFixture::Message> messages;
    messages.reserve(kMessageCount);
    for (int i = 0; i < kMessageCount; ++i) {
      MailFixture::Message message;
      message.rowId = i + 1;
      message.mailbox = "Box" + std::to_string(i % 10);
      message.rfc822 = rfc822(i);
      // The base is the instant in the Date header of headers(), which is the same for all
      // messages, so only message 0 matches it to the second.
      message.dateSent = 1700000000 + i;
      message.dateReceived = 1700000060 + i;
      // Four kinds against two formats ties them together: kinds 0 and 2 get XML, 1 and 3 binary.
      message.plistFormat = i % 2 == 0 ? MailFixture::PlistFormat::xml : MailFixture::PlistFormat::binary;
      messages.push_back(std::move(message));
    }
    files_ = mail_.addAll(messages);
  }
  const std::vector<fs::path>& files() const { return files_; }

 private:
  bench::ScopedBenchHome home_;
  MailFixture mail_;
  std::vector<fs::path> files_;
};

// Built on the first call and shared by all the argument runs.
BenchStore& store() {
  static BenchStore shared;
  return shared;
}

// All 10,000; with an argument, only the messages of that kind.
void BM_ParseEmlx(benchmark::State& state) {
  // Fetched before the timing loop, so building the store is not measured.
  const std::vector<fs::path>& files = store().files();
  const MailMessageParser& parser = MailMessageParser::shared();
  const int kind = static_cast<int>(state.range(0));
  std::int64_t parsed = 0;
  std::int64_t bodyBytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Relies on `files` keeping the order in which messages were added. Kind -1 takes all
      // 10,000, the others 2,500 each, so compare items per second, not time per iteration.
      if (kind >= 0 && static_cast<int>(i % kKinds) != kind) continue;
      const ParsedMailMessage message = parser.parseEmlx(files[i], std::string("INBOX"));
      if (message.body.empty() || !message.date) {
        state.SkipWithError("a message lost its body or date");
        return;
      }
      bodyBytes += static_cast<std::int64_t>(message.body.size());
      ++parsed;
    }
  }
  state.SetItemsProcessed(parsed);
  // The guard avoids dividing by zero when nothing was parsed.
  state.counters["bodyBytesPerMessage"] = parsed > 0 ? static_cast<double>(bodyBytes) / parsed : 0;
}
BENCHMARK(BM_ParseEmlx)
    ->ArgName("kind")
    ->Arg(-1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorvel
