#include "web/http/HTTPRequestFuzzInput.h"

#include "web/http/HTTPConnectionHandler.h"
#include "web/http/HTTPRequest.h"
#include "web/http/HTTPRequestParser.h"
#include "web/http/HTTPResponse.h"
#include "web/server/WebServer.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace quorvel {

namespace {

constexpr std::string_view kFuzzHeadEnd = "\r\n\r\n";
// What the helpers that take whole texts see of the input; they are linear, so a prefix suffices.
constexpr std::size_t kFuzzTextPrefix = 8192;

struct FuzzReads {
  std::vector<std::size_t> sizes;
  std::string_view stream;
};

FuzzReads fuzzReadsOf(std::string_view input) {
  const std::size_t lineEnd = input.find('\n');
  if (lineEnd != std::string_view::npos && lineEnd > 0 && lineEnd <= 64) {
    const std::string_view line = input.substr(0, lineEnd);
    if (line.find_first_not_of("0123456789,") == std::string_view::npos) {
      FuzzReads reads;
      std::size_t start = 0;
      while (start <= line.size()) {
        const std::size_t comma = std::min(line.find(',', start), line.size());
        std::uint64_t value = 0;
        const std::string_view digits = line.substr(start, comma - start);
        if (!digits.empty()) {
          const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
          if (parsed.ec != std::errc()) value = HTTPRequestParser::maxReadBytes;
          reads.sizes.push_back(std::clamp<std::uint64_t>(value, 1, HTTPRequestParser::maxReadBytes));
        }
        start = comma + 1;
      }
      if (!reads.sizes.empty()) {
        reads.stream = input.substr(lineEnd + 1);
        return reads;
      }
    }
  }
  return {{HTTPRequestParser::maxReadBytes}, input};
}

// The declared length the way a client reads its own header: digits alone, the first of a list.
std::optional<std::int64_t> fuzzDeclaredLength(const std::map<std::string, std::string>& headers) {
  const auto found = headers.find("content-length");
  if (found == headers.end()) return 0;
  std::string_view text = found->second;
  text = text.substr(0, text.find(','));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

// A head must hold its status line and one line per header, with no CR, LF or NUL inside a line.
std::optional<std::string> checkResponseHead(const std::string& bytes, std::size_t headerCount) {
  const std::size_t end = bytes.find(kFuzzHeadEnd);
  if (end == std::string::npos) return "a response head without its end";
  const std::string_view head = std::string_view(bytes).substr(0, end + 2);
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < head.size()) {
    const std::size_t lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return "a response header line holds CR, LF or NUL";
    }
    ++lines;
    start = lineEnd + 2;
  }
  if (lines != headerCount + 1)
    return "a response head with " + std::to_string(lines) + " lines, not " + std::to_string(headerCount + 1);
  return std::nullopt;
}

// The helpers of the request value, on a parsed request and on raw text alike; the response
// writer on headers taken from the request.
std::optional<std::string> exerciseRequestHelpers(HTTPRequest request, std::string_view raw) {
  (void)request.cookies();
  (void)request.bearerToken();
  (void)request.header("Content-Type");
  (void)WebServer::parseFormURLEncoded(request.body);

  const std::string prefix(raw.substr(0, kFuzzTextPrefix));
  (void)HTTPConnectionHandler::parseTarget(prefix);
  (void)WebServer::parseFormURLEncoded(prefix);
  HTTPRequest rawRequest;
  rawRequest.headers["cookie"] = prefix;
  rawRequest.headers["authorization"] = prefix;
  (void)rawRequest.cookies();
  (void)rawRequest.bearerToken();

  HTTPResponse response = HTTPResponse::redirect(request.path);
  for (const auto& [name, value] : request.headers) response.headers[name] = value;
  response.headers.erase("Content-Length");
  response.headers.erase("Connection");
  const std::size_t written = response.headers.size() + 2;  // with Content-Length and Connection
  return checkResponseHead(HTTPConnectionHandler::completeResponseBytes(response), written);
}

}  // namespace

std::optional<std::string> checkHTTPRequestInput(std::string_view input) {
  const FuzzReads reads = fuzzReadsOf(input);
  const std::string_view stream = reads.stream;
  HTTPRequestParser parser;
  std::size_t fed = 0;
  std::size_t readIndex = 0;
  // Where the head ends in what was sent, looked for in the new bytes only (and the three before
  // them), so that many small reads cost no more than one large one.
  std::size_t headEnd = std::string_view::npos;
  while (fed < stream.size()) {
    const std::size_t size = reads.sizes[readIndex++ % reads.sizes.size()];
    const std::string_view piece = stream.substr(fed, size);
    const std::size_t searchFrom = fed >= kFuzzHeadEnd.size() - 1 ? fed - (kFuzzHeadEnd.size() - 1) : 0;
    fed += piece.size();
    HTTPRequestParser::Outcome outcome = parser.append(piece);
    const std::string_view sent = stream.substr(0, fed);
    if (headEnd == std::string_view::npos) headEnd = sent.find(kFuzzHeadEnd, searchFrom);
    const std::size_t bodyStart = headEnd == std::string_view::npos ? 0 : headEnd + kFuzzHeadEnd.size();

    if (std::holds_alternative<HTTPRequestParser::NeedMore>(outcome)) {
      if (parser.isFinished()) return "a finished parser before any answer";
      if (parser.bufferedByteCount() != fed) return "the buffer is not every byte received";
      if (headEnd == std::string_view::npos) {
        if (fed > HTTPRequestParser::maxHeaderBytes)
          return "more than 32768 bytes without a head end and no 431";
        continue;
      }
      if (bodyStart > HTTPRequestParser::maxHeaderBytes + HTTPRequestParser::maxReadBytes) {
        return "a head longer than 32768 bytes and one read";
      }
      // A chunked body's sizes and line ends come on top of its bytes.
      const bool chunked = parser.hasHead() && parser.headRequest()->headers.contains("transfer-encoding");
      if (!chunked && fed - bodyStart >= HTTPRequestParser::maxBodyBytes)
        return "a body beyond 2 MiB still read";
      continue;
    }
    if (!parser.isFinished() || parser.bufferedByteCount() != 0) return "an answer that left bytes buffered";

    if (const auto* answer = std::get_if<HTTPRequestParser::ErrorAnswer>(&outcome)) {
      const bool fits = (answer->statusCode == 431 && answer->text == "Request Header Fields Too Large" &&
                         headEnd == std::string_view::npos && fed > HTTPRequestParser::maxHeaderBytes) ||
                        (answer->statusCode == 400 && answer->text == "Bad Request") ||
                        (answer->statusCode == 501 && answer->text == "Not Implemented" &&
                         sent.find("\r\n") != std::string_view::npos) ||
                        (answer->statusCode == 413 && answer->text == "Payload Too Large" &&
                         headEnd != std::string_view::npos);
      if (!fits) return "the answer " + std::to_string(answer->statusCode) + " where it does not belong";
      return std::nullopt;
    }

    auto& request = std::get<HTTPRequestParser::Request>(outcome);
    if (headEnd == std::string_view::npos) return "a request without a head end";
    if (request.method.empty() || request.target.empty()) return "a request without method or target";
    if (!HTTPRequestParser::isImplementedMethod(request.method))
      return "a request with a method not implemented";
    if (request.headers.contains("transfer-encoding")) {
      if (request.headers.contains("content-length")) return "a request taken with both framings";
      if (request.body.size() > HTTPRequestParser::maxBodyBytes) return "a chunked body beyond 2 MiB";
      return exerciseRequestHelpers(HTTPConnectionHandler::makeRequest(std::move(request)), stream);
    }
    const std::optional<std::int64_t> length = fuzzDeclaredLength(request.headers);
    if (!length || *length < 0 || *length > static_cast<std::int64_t>(HTTPRequestParser::maxBodyBytes)) {
      return "a request taken with an invalid Content-Length";
    }
    if (request.body.size() != static_cast<std::size_t>(*length))
      return "a body other than Content-Length bytes";
    if (request.body != sent.substr(bodyStart, request.body.size()))
      return "a body other than the bytes sent";
    for (const auto& [name, value] : request.headers) {
      if (name.empty()) return "a header without a name";
    }
    return exerciseRequestHelpers(HTTPConnectionHandler::makeRequest(std::move(request)), stream);
  }
  if (parser.isFinished()) return "a finished parser before any answer";
  HTTPRequest empty;
  return exerciseRequestHelpers(empty, stream);
}

}  // namespace quorvel
