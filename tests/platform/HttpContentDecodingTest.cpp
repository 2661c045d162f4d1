// The content codings of HTTP answers undone: each form servers send, fed whole and a byte at a
// time, the bodies no coding reads, and the bound on what one piece of a "bomb" holds; then the
// same through the HTTP client against a real server on 127.0.0.1.
#include "platform/HttpContentDecoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/UrlError.h"
#include "support/AwaitResult.h"
#include "support/ContentCoding.h"
#include "support/FuzzSeeds.h"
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

// Words of a page of `size` bytes, different for every size: text that compresses as pages do.
std::string wordsOfSize(std::size_t size) {
  static constexpr std::string_view kWords[] = {"harbour ", "office ",  "report ", "of ", "the ",
                                                "second ",  "edition ", "tide ",   "\n",  "<p>"};
  std::string text;
  std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + 1;
  while (text.size() < size) {
    state = state * 1664525u + 1013904223u;
    text += kWords[(state >> 16) % std::size(kWords)];
  }
  text.resize(size);
  return text;
}

// A page of `size` bytes that ends in a long blank: the last bytes of its stream hold long runs of
// output, which zlib may still be handing out after it has read all of its input.
std::string blankEndedPageOfSize(std::size_t size) {
  std::string page =
      "<html><head><title>Packed caf\u00e9</title></head><body><p>Words before a long blank.</p>";
  page.resize(size, '\n');
  return page;
}

// Every well-formed stream decodes whole at every size near the 64 KiB the client takes at a time,
// however its bytes come and however much is taken at a time: the stream has ended only once zlib
// has handed out all it holds, which may be after it has read all of its input.
TEST(HttpContentDecoding, EveryStreamNearAPieceOfTheClientsDecodesWholeAtEverySplit) {
  struct Form {
    const char* name;
    const char* coding;
    Compression compression;
  };
  const Form forms[] = {{"raw deflate", "deflate", Compression::rawDeflate},
                        {"zlib-wrapped deflate", "deflate", Compression::zlib},
                        {"gzip", "gzip", Compression::gzip}};
  struct Split {
    const char* name;
    std::size_t feed;
    std::size_t take;
  };
  constexpr std::size_t kPiece = HttpResponse::kDecodedPieceBytes;
  const Split splits[] = {
      {"fed whole, taken as the client takes it", std::size_t{1} << 30, kPiece},
      {"fed as a socket hands it over, taken as the client takes it", 1460, kPiece},
      {"fed whole, taken a byte short of the client's piece", std::size_t{1} << 30, kPiece - 1},
      {"fed in pieces of 4 KiB, taken in pieces of 4 KiB", 4096, 4096},
  };
  struct Page {
    const char* name;
    std::string (*ofSize)(std::size_t);
    // Words are read at every eighth size: their streams end alike.
    std::size_t sizeStep;
  };
  const Page pages[] = {{"a page ending in a long blank", blankEndedPageOfSize, 1},
                        {"words", wordsOfSize, 8}};
  for (const Page& kind : pages) {
    for (std::size_t size = kPiece - 120; size < kPiece + 120; size += kind.sizeStep) {
      const std::string page = kind.ofSize(size);
      for (const Form& form : forms) {
        const std::string body = compressed(page, form.compression);
        for (const Split& split : splits) {
          const std::optional<std::string> got =
              decoded(codings({form.coding}), body, split.feed, split.take);
          if (got != page) {
            ADD_FAILURE() << kind.name << " of " << size << " bytes in " << form.name << ", " << split.name
                          << ": " << (got ? std::to_string(got->size()) + " bytes" : std::string("refused"));
          }
        }
      }
    }
  }

  // The smallest of them: four bytes of raw deflate, 32 bytes once decoded, taken a byte at a time.
  const std::string tiny("\x33\x21\x00\x00", 4);
  EXPECT_EQ(decoded(codings({"deflate"}), tiny), std::string(32, '4'));
  EXPECT_EQ(decoded(codings({"deflate"}), tiny, 57, 1), std::string(32, '4'));
}

// Every seed of the answer fuzzer's corpus read as the fuzzer reads it (its first byte picks the
// coding, the next two the feed step and the piece taken), whole and in those pieces: both give the
// same body, or both refuse it.
TEST(HttpContentDecoding, EverySeedOfTheAnswerFuzzerDecodesAlikeWholeAndInPieces) {
  static constexpr std::string_view kCodings[] = {"", "gzip", "deflate", "x-gzip", "deflate, gzip", "br"};
  const auto seeds = testing_support::fuzzSeeds("http-answer");
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    ASSERT_GE(seed.bytes.size(), 3u);
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(seed.bytes[at]); };
    const std::string_view coding = kCodings[byte(0) % std::size(kCodings)];
    const std::vector<HttpHeader> headers =
        codings(coding.empty() ? std::vector<std::string>() : std::vector<std::string>{std::string(coding)});
    const std::string body = seed.bytes.substr(3);
    EXPECT_EQ(decoded(headers, body, std::size_t{byte(1)} + 1, std::size_t{byte(2)} * 16 + 1),
              decoded(headers, body, body.size() + 1, 1 << 16));
  }
  EXPECT_GE(seeds.size(), 14u);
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
