#include "web/http/HTTPRequestParser.h"

#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";
constexpr std::string_view kVersionPrefix = "HTTP/1.";

// A Content-Length value: ASCII digits only (no sign, no spaces inside); none on overflow.
std::optional<std::uint64_t> requestParserLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The pieces between CR LF pairs; a bare LF stays inside its piece.
std::vector<std::string_view> requestParserLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

// A character of a method token.
bool isTokenCharacter(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A byte of a request target: anything visible; bytes past ASCII are taken as sent.
bool isTargetByte(unsigned char c) { return c > 0x20 && c != 0x7F; }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

HTTPRequestParser::ErrorAnswer requestParserError(int statusCode, std::string_view text) {
  return {statusCode, std::string(text)};
}

HTTPRequestParser::ErrorAnswer badRequest() {
  return requestParserError(400, HTTPRequestParser::badRequestText);
}

}  // namespace

bool HTTPRequestParser::isImplementedMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" || method == "DELETE";
}

HTTPRequestParser::Outcome HTTPRequestParser::append(std::string_view bytes) {
  if (finished_) return NeedMore{};
  taken_ += bytes.size();
  // A body's bytes go into a buffer of its whole length at once, not into one doubled as it fills.
  if (head_ && !head_->chunked && buffer_.capacity() < head_->contentLength)
    buffer_.reserve(head_->contentLength);
  buffer_.append(bytes);
  if (!head_) {
    if (std::optional<ErrorAnswer> refused = scanRequestLine()) return finish(std::move(*refused));
    // The terminator may straddle the previous read's end.
    const std::size_t from =
        searched_ >= kHeadTerminator.size() - 1 ? searched_ - (kHeadTerminator.size() - 1) : 0;
    const std::size_t at = buffer_.find(kHeadTerminator, from);
    if (at == std::string::npos) {
      searched_ = buffer_.size();
      if (buffer_.size() > maxHeaderBytes) return finish(requestParserError(431, headerFieldsTooLargeText));
      return NeedMore{};
    }
    std::variant<Head, ErrorAnswer> head = parseHead(std::string_view(buffer_).substr(0, at));
    if (auto* error = std::get_if<ErrorAnswer>(&head)) return finish(std::move(*error));
    head_ = std::move(std::get<Head>(head));
    buffer_.erase(0, at + kHeadTerminator.size());
    bodyLimitBytes_ = bodyLimit_ ? std::min(bodyLimit_(*headRequest()), maxBodyBytes) : maxBodyBytes;
    if (!head_->chunked && head_->contentLength > bodyLimitBytes_)
      return finish(requestParserError(413, payloadTooLargeText));
  }
  if (head_->chunked) return decodeChunks();
  if (buffer_.size() < head_->contentLength) return NeedMore{};
  // Bytes after the body (a pipelined request) are dropped.
  buffer_.resize(head_->contentLength);
  Request request{std::move(head_->method), std::move(head_->target), std::move(head_->headers),
                  std::move(buffer_)};
  return finish(std::move(request));
}

std::optional<HTTPRequestParser::ErrorAnswer> HTTPRequestParser::scanRequestLine() {
  using Phase = RequestLineScan::Phase;
  for (; line_.phase != Phase::done && line_.position < buffer_.size(); ++line_.position) {
    const auto c = static_cast<unsigned char>(buffer_[line_.position]);
    switch (line_.phase) {
      case Phase::method:
      case Phase::target:
        if (c == ' ' && line_.tokenLength > 0) {
          line_.phase = line_.phase == Phase::method ? Phase::target : Phase::version;
          line_.tokenLength = 0;
        } else if (line_.phase == Phase::method ? isTokenCharacter(c) : isTargetByte(c)) {
          ++line_.tokenLength;
        } else {
          return badRequest();
        }
        break;
      case Phase::version:
        if (line_.tokenLength < kVersionPrefix.size()) {
          if (c != static_cast<unsigned char>(kVersionPrefix[line_.tokenLength])) return badRequest();
        } else if (line_.tokenLength == kVersionPrefix.size()) {
          if (c < '0' || c > '9') return badRequest();
        } else if (c == '\r') {
          line_.phase = Phase::lineFeed;
          break;
        } else {
          return badRequest();
        }
        ++line_.tokenLength;
        break;
      case Phase::lineFeed:
        if (c != '\n') return badRequest();
        line_.phase = Phase::done;
        if (!isImplementedMethod(std::string_view(buffer_).substr(0, buffer_.find(' '))))
          return requestParserError(501, notImplementedText);
        break;
      case Phase::done:
        break;
    }
  }
  return std::nullopt;
}

HTTPRequestParser::Outcome HTTPRequestParser::decodeChunks() {
  const std::string_view bytes = buffer_;
  std::size_t at = 0;
  std::optional<Outcome> ended;
  while (!ended) {
    if (chunkPhase_ == ChunkPhase::data) {
      const std::size_t piece = std::min(chunkRemaining_, bytes.size() - at);
      decoded_.append(bytes.substr(at, piece));
      at += piece;
      chunkRemaining_ -= piece;
      if (chunkRemaining_ > 0) break;
      chunkPhase_ = ChunkPhase::dataEnd;
      continue;
    }
    if (chunkPhase_ == ChunkPhase::dataEnd) {
      if (bytes.size() - at < 2) break;
      if (bytes.substr(at, 2) != "\r\n") {
        ended = badRequest();
        break;
      }
      at += 2;
      chunkPhase_ = ChunkPhase::size;
      continue;
    }
    const std::size_t lineEnd = bytes.find("\r\n", at);
    const std::size_t lineLimit = chunkPhase_ == ChunkPhase::size ? maxChunkLineBytes : maxHeaderBytes;
    if (lineEnd == std::string_view::npos) {
      if (bytes.size() - at + (chunkPhase_ == ChunkPhase::trailer ? trailerBytes_ : 0) > lineLimit)
        ended = badRequest();
      break;
    }
    const std::string_view line = bytes.substr(at, lineEnd - at);
    at = lineEnd + 2;
    if (chunkPhase_ == ChunkPhase::trailer) {
      // Trailer fields are read past, not kept: no route reads one.
      trailerBytes_ += line.size() + 2;
      if (trailerBytes_ > maxHeaderBytes) {
        ended = badRequest();
      } else if (line.empty()) {
        Request request{std::move(head_->method), std::move(head_->target), std::move(head_->headers),
                        std::move(decoded_)};
        ended = std::move(request);
      }
      continue;
    }
    // The size in hexadecimal, then nothing or extensions after ";", which are ignored. It is
    // held no higher than one past the largest body, which every limit refuses alike.
    constexpr std::uint64_t pastEveryLimit = maxBodyBytes + 1;
    std::size_t digits = 0;
    std::uint64_t size = 0;
    for (; digits < line.size(); ++digits) {
      const int value = hexDigitValue(line[digits]);
      if (value < 0) break;
      size = std::min(size * 16 + static_cast<std::uint64_t>(value), pastEveryLimit);
    }
    const std::string_view rest = trimmedView(line.substr(digits));
    if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
      ended = badRequest();
    } else if (size > bodyLimitBytes_ - decoded_.size()) {
      ended = requestParserError(413, payloadTooLargeText);
    } else if (size == 0) {
      chunkPhase_ = ChunkPhase::trailer;
    } else {
      chunkRemaining_ = static_cast<std::size_t>(size);
      chunkPhase_ = ChunkPhase::data;
    }
  }
  if (ended) return finish(std::move(*ended));
  buffer_.erase(0, at);
  return NeedMore{};
}

std::optional<HTTPRequestParser::Request> HTTPRequestParser::headRequest() const {
  if (!head_) return std::nullopt;
  return Request{head_->method, head_->target, head_->headers, {}};
}

std::size_t HTTPRequestParser::bodyBytesAllowed() const {
  if (!head_) return 0;
  return head_->chunked ? bodyLimitBytes_ : head_->contentLength;
}

HTTPRequestParser::Outcome HTTPRequestParser::finish(Outcome outcome) {
  finished_ = true;
  head_.reset();
  taken_ = 0;
  std::string().swap(buffer_);
  std::string().swap(decoded_);
  return outcome;
}

std::variant<HTTPRequestParser::Head, HTTPRequestParser::ErrorAnswer> HTTPRequestParser::parseHead(
    std::string_view bytes) {
  // Ill-formed UTF-8 becomes U+FFFD, so every name and value below is text.
  const std::string text = toUtf8(toUnicode(bytes));
  const std::vector<std::string_view> lines = requestParserLines(text);
  // The request line was judged as it arrived: method SP target SP version.
  const std::string_view requestLine = lines.front();
  const std::size_t methodEnd = requestLine.find(' ');
  const std::size_t targetEnd = requestLine.find(' ', methodEnd + 1);
  if (methodEnd == std::string_view::npos || targetEnd == std::string_view::npos) return badRequest();

  Head head;
  head.method = std::string(requestLine.substr(0, methodEnd));
  head.target = std::string(requestLine.substr(methodEnd + 1, targetEnd - methodEnd - 1));
  std::vector<std::string> lengths;
  std::vector<std::string> codings;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = unicodeLowercased(trimWhitespaceAndNewlines(line.substr(0, colon)));
    if (name.empty()) continue;
    std::string value = trimWhitespaceAndNewlines(line.substr(colon + 1));
    // Every line and every list element of the framing headers counts, not only the last line.
    if (name == "content-length" || name == "transfer-encoding") {
      std::vector<std::string>& into = name == "content-length" ? lengths : codings;
      for (const std::string& element : splitOmittingEmpty(value, ','))
        into.push_back(asciiLowercased(trimWhitespaceAndNewlines(element)));
      if (value.empty()) into.emplace_back();
    }
    head.headers[std::move(name)] = std::move(value);
  }

  // Two framings, or lengths that disagree, are read differently by different parties on the
  // way: refused rather than guessed.
  if (!codings.empty()) {
    if (!lengths.empty()) return badRequest();
    if (codings.back() != "chunked") return badRequest();
    if (codings.size() > 1) return requestParserError(501, notImplementedText);
    head.chunked = true;
    return head;
  }
  if (!lengths.empty()) {
    const std::optional<std::uint64_t> length = requestParserLength(lengths.front());
    if (!length) return badRequest();
    for (const std::string& other : lengths) {
      if (requestParserLength(other) != length) return badRequest();
    }
    if (*length > maxBodyBytes) return requestParserError(413, payloadTooLargeText);
    head.contentLength = static_cast<std::size_t>(*length);
  }
  return head;
}

}  // namespace quorvel
