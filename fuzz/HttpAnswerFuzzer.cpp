// libFuzzer's entry for the reading of web answers: the content codings undone (fed and taken in
// pieces of sizes the input picks, which must give what one whole piece gives, never a piece over
// its limit), and the text read from the decoded bytes in the character set a Content-Type the
// input picks and the page's own <meta> say, which must be UTF-8 holding no binary byte. Input:
// one byte choosing the codings and the Content-Type, one the feed step, one the piece limit, then
// the body. Seeds: tests/fixtures/fuzz/http-answer/.
#include "core/net/WebAnswerText.h"
#include "core/text/TextUtils.h"
#include "platform/HttpClient.h"
#include "platform/HttpContentDecoding.h"
#include "platform/UrlError.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvel::platform::HttpContentDecoding;
using quorvel::platform::HttpHeader;

// A bound on what one input may decode to, so that a bomb costs the run no more than this.
constexpr std::size_t kMaximumDecodedBytes = std::size_t{8} << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "HttpAnswer fuzzer: %s\n", what);
  std::abort();
}

// The decoded body, nothing when it is refused; cut at kMaximumDecodedBytes.
std::optional<std::string> decoded(const std::vector<HttpHeader>& headers, std::string_view body,
                                   std::size_t step, std::size_t limit) {
  const auto decoding = HttpContentDecoding::forHeaders(headers);
  if (!decoding) return std::string(body);
  std::string out;
  try {
    for (std::size_t at = 0; at < body.size() && !decoding->ended(); at += step) {
      decoding->feed(body.substr(at, step));
      while (out.size() < kMaximumDecodedBytes) {
        const std::string piece = decoding->take(limit);
        if (piece.size() > limit) fail("a piece over its limit");
        if (piece.empty()) break;
        out += piece;
      }
      if (out.size() >= kMaximumDecodedBytes) return out.substr(0, kMaximumDecodedBytes);
    }
    if (!decoding->ended()) decoding->finish();
  } catch (const quorvel::platform::UrlError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static constexpr std::array<std::string_view, 6> kCodings = {"",       "gzip",          "deflate",
                                                               "x-gzip", "deflate, gzip", "br"};
  static constexpr std::array<std::string_view, 6> kContentTypes = {"",
                                                                    "text/html",
                                                                    "text/html; charset=shift_jis",
                                                                    "text/html; charset=utf-16le",
                                                                    "text/html;charset=windows-1251",
                                                                    "text/html; charset=iso-8859-1"};
  const std::size_t choice = data[0];
  const std::size_t step = std::size_t{data[1]} + 1;
  const std::size_t limit = std::size_t{data[2]} * 16 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::vector<HttpHeader> headers;
  if (const std::string_view coding = kCodings[choice % kCodings.size()]; !coding.empty())
    headers.push_back({"Content-Encoding", std::string(coding)});
  const std::optional<std::string> whole = decoded(headers, body, body.size() + 1, 1 << 16);
  const std::optional<std::string> pieces = decoded(headers, body, step, limit);
  if (whole.has_value() != pieces.has_value()) fail("pieces and the whole body disagree on refusing it");
  if (whole && whole->size() < kMaximumDecodedBytes && *whole != *pieces)
    fail("pieces and the whole body decode differently");

  const std::string_view contentType = kContentTypes[(choice / kCodings.size()) % kContentTypes.size()];
  const std::optional<std::string> declared =
      contentType.empty() ? std::nullopt : std::optional<std::string>(contentType);
  const std::string decodedBody = whole.value_or(std::string());
  for (const std::string_view bytes : {body, std::string_view(decodedBody)}) {
    (void)quorvel::WebAnswerText::metaCharset(bytes);
    for (const auto undeclared :
         {quorvel::WebAnswerText::Undeclared::latin1, quorvel::WebAnswerText::Undeclared::refused}) {
      const std::optional<std::string> text = quorvel::WebAnswerText::text(bytes, declared, undeclared);
      if (text && !quorvel::isValidUtf8(*text)) fail("text that is not UTF-8");
      if (text && quorvel::WebAnswerText::holdsBinaryBytes(*text)) fail("text holding binary bytes");
    }
  }
  return 0;
}
