// The content codings of HTTP answers undone: each form servers send, fed whole and a byte at a
// time, the bodies no coding reads, and the bound on what one piece of a "bomb" holds; then the
// same through the HTTP client against a real server on 127.0.0.1.
#include "platform/HttpContentDecoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/UrlError.h"
#include "support/AwaitResult.h"
#include "support/ContentCoding.h"
#include "support/LocalHttpServer.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::compressed;
using testing_support::Compression;
using testing_support::gzipBomb;

constexpr std::string_view kPage = "<html><body><p>A page of words, and some more words.</p></body></html>";

std::vector<HttpHeader> codings(const std::vector<std::string>& values) {
  std::vector<HttpHeader> headers = {{"Content-Type", "text/html"}};
  for (const std::string& value : values) headers.push_back({"Content-Encoding", value});
  return headers;
}

// The body as HttpResponse reads it, fed `step` bytes at a time; nothing when it is refused.
std::optional<std::string> decoded(const std::vector<HttpHeader>& headers, std::string_view body,
                                   std::size_t step = 1 << 14, std::size_t piece = 4096) {
  const std::unique_ptr<HttpContentDecoding> decoding = HttpContentDecoding::forHeaders(headers);
  if (!decoding) return std::string(body);
  std::string out;
  try {
    for (std::size_t at = 0; at < body.size() && !decoding->ended(); at += step) {
      decoding->feed(body.substr(at, step));
      while (true) {
        const std::string taken = decoding->take(piece);
        EXPECT_LE(taken.size(), piece);
        if (taken.empty()) break;
        out += taken;
      }
    }
    if (!decoding->ended()) decoding->finish();
  } catch (const UrlError& error) {
    EXPECT_EQ(error.code(), UrlError::Code::cannotDecodeContentData);
    return std::nullopt;
  }
  return out;
}

TEST(HttpContentDecoding, EachFormServersSendIsUndoneWholeOrAByteAtATime) {
  const std::string page(kPage);
  const std::string gzip = compressed(page, Compression::gzip);
  // An outer stream whose check fails past the end of the stream inside it: the inner stream has
  // ended before the failure counts, however the bytes came.
  std::string outerFailsLate =
      compressed(compressed(page, Compression::zlib) + "after the end", Compression::gzip);
  outerFailsLate[outerFailsLate.size() - 6] =
      static_cast<char>(outerFailsLate[outerFailsLate.size() - 6] ^ 1);
  struct Case {
    const char* name;
    std::vector<std::string> codings;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"gzip", {"gzip"}, gzip, page},
      {"its old name, any case", {"X-GZip"}, gzip, page},
      {"zlib-wrapped deflate", {"deflate"}, compressed(page, Compression::zlib), page},
      {"raw deflate", {"deflate"}, compressed(page, Compression::rawDeflate), page},
      {"two members", {"gzip"}, gzip + compressed("<p>more</p>", Compression::gzip), page + "<p>more</p>"},
      {"bytes after the member", {"gzip"}, gzip + std::string("\n\0trailer", 9), page},
      {"a stack in one header",
       {"deflate, gzip"},
       compressed(compressed(page, Compression::zlib), Compression::gzip),
       page},
      {"a stack in two headers",
       {"gzip", " identity ,deflate"},
       compressed(compressed(page, Compression::gzip), Compression::zlib),
       page},
      {"a stack whose outer stream fails after the inner one ended", {"deflate, gzip"}, outerFailsLate, page},
      {"no body", {"gzip"}, "", ""},
      {"no body in a coding not undone", {"br"}, "", ""},
      {"a bomb read to its end", {"gzip"}, gzipBomb(1 << 20), std::string(1 << 20, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(codings(c.codings), c.body), c.text);
    EXPECT_EQ(decoded(codings(c.codings), c.body, 1, 7), c.text);
  }
}

TEST(HttpContentDecoding, BodiesNoCodingReadsAreRefused) {
  const std::string gzip = compressed(kPage, Compression::gzip);
  std::string corrupt = gzip;
  corrupt[gzip.size() / 2] = static_cast<char>(corrupt[gzip.size() / 2] ^ 0x55);
  struct Case {
    const char* name;
    std::vector<std::string> codings;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"brotli", {"br"}, "\x1b\x03\x00\xf8\xa5"},
      {"zstd", {"zstd"}, "\x28\xb5\x2f\xfd"},
      {"a known coding beside one that is not", {"gzip, compress"}, gzip},
      {"more codings than any server means", {"gzip, gzip, gzip, gzip, gzip"}, gzip},
      {"the page itself, said to be gzip", {"gzip"}, std::string(kPage)},
      {"cut short", {"gzip"}, gzip.substr(0, gzip.size() - 6)},
      {"a changed byte", {"gzip"}, corrupt},
      {"one byte of deflate", {"deflate"}, "x"},
      {"a stack whose inner coding is not there", {"deflate, gzip"}, gzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(codings(c.codings), c.body), std::nullopt);
    EXPECT_EQ(decoded(codings(c.codings), c.body, 1), std::nullopt);
  }
  // Nothing to undo: the body is read as it came.
  EXPECT_EQ(HttpContentDecoding::forHeaders(codings({})), nullptr);
  EXPECT_EQ(HttpContentDecoding::forHeaders(codings({"identity", ""})), nullptr);
}

// An eighth of a megabyte that decodes to 128 MiB costs the reader one piece at a time, and only
// the pieces it takes.
TEST(HttpContentDecoding, ABombIsDecodedOnlyAsFarAsItsReaderTakes) {
  const std::string bomb = gzipBomb(std::size_t{128} << 20);
  EXPECT_LT(bomb.size(), 256u << 10);
  const auto decoding = HttpContentDecoding::forHeaders(codings({"gzip"}));
  decoding->feed(bomb);
  std::size_t taken = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string piece = decoding->take(HttpResponse::kDecodedPieceBytes);
    ASSERT_EQ(piece.size(), HttpResponse::kDecodedPieceBytes);
    taken += piece.size();
  }
  EXPECT_EQ(taken, 100 * HttpResponse::kDecodedPieceBytes);
  EXPECT_FALSE(decoding->ended());
}

class HttpClientContentCoding : public ::testing::Test {
 protected:
  HttpClientContentCoding() {
    serve("/gzip", "gzip", compressed(kPage, Compression::gzip));
    serve("/bomb", "gzip", gzipBomb(std::size_t{64} << 20));
    serve("/brotli", "br", "\x1b\x03\x00\xf8\xa5");
    server.routes().Get("/empty", [](const httplib::Request&, httplib::Response& response) {
      response.status = 204;
      response.set_header("Content-Encoding", "br");
    });
  }
  void serve(const std::string& path, const std::string& coding, std::string body) {
    server.routes().Get(path, [coding, body](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Encoding", coding);
      response.set_content(body, "text/html");
    });
  }

  // What a reader bounded at `bound` bytes gets: the body, or nothing once it is past the bound.
  asio::awaitable<std::optional<std::string>> read(std::string path, std::size_t bound) {
    HttpRequest request;
    request.url = server.url(path);
    HttpResponse response = co_await http.send(std::move(request));
    std::string body;
    while (std::optional<std::string> piece = co_await response.next()) {
      EXPECT_LE(piece->size(), HttpResponse::kDecodedPieceBytes);
      body += *piece;
      if (body.size() > bound) co_return std::nullopt;
    }
    co_return body;
  }
  std::optional<UrlError::Code> failureOf(const std::string& path) {
    try {
      awaitResult(read(path, 1 << 20));
    } catch (const UrlError& error) {
      return error.code();
    }
    return std::nullopt;
  }

  testing_support::LocalHttpServer server;
  HttpClient http;
};

TEST_F(HttpClientContentCoding, AnAnswerIsReadAsItsCodingSaysAndABombStopsAtTheReadersBound) {
  EXPECT_EQ(awaitResult(read("/gzip", 1 << 20)), std::string(kPage));
  // Past 5 MiB of a 64 MiB bomb the reader stops, having been handed no piece larger than the bound.
  EXPECT_EQ(awaitResult(read("/bomb", 5 << 20)), std::nullopt);
  EXPECT_EQ(failureOf("/brotli"), UrlError::Code::cannotDecodeContentData);
  EXPECT_EQ(failureOf("/empty"), std::nullopt);
  // Nothing asked the server for a coding: it sent them unasked.
  for (const auto& received : server.received()) EXPECT_EQ(received.headers.count("Accept-Encoding"), 0u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
