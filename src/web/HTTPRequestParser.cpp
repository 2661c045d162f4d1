#include "web/HTTPRequestParser.h"

#include "core/IcuText.h"
#include "core/TextUtils.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";

// A decimal integer as a whole text: an optional sign and at least one ASCII digit, nothing else;
// none on overflow.
std::optional<std::int64_t> requestParserDecimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches one further than a positive one.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == lowest) return std::nullopt;
  return -value;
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

// The first two pieces of the request line between spaces, empty pieces skipped: the method and
// the target. Whatever follows (the protocol version) is not looked at.
std::vector<std::string_view> requestLineTokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t position = 0;
  while (tokens.size() < 2 && position < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', position);
    if (start == std::string_view::npos) break;
    const std::size_t end = line.find(' ', start);
    tokens.push_back(
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    position = end == std::string_view::npos ? line.size() : end;
  }
  return tokens;
}

HTTPRequestParser::ErrorAnswer requestParserError(int statusCode, std::string_view text) {
  return {statusCode, std::string(text)};
}

}  // namespace

HTTPRequestParser::Outcome HTTPRequestParser::append(std::string_view bytes) {
  if (finished_) return NeedMore{};
  // A body's bytes go into a buffer of its whole length at once, not into one doubled as it fills.
  if (head_ && buffer_.capacity() < head_->contentLength) buffer_.reserve(head_->contentLength);
  buffer_.append(bytes);
  if (!head_) {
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
    headByteCount_ = at + kHeadTerminator.size();
    buffer_.erase(0, headByteCount_);
  }
  if (buffer_.size() < head_->contentLength) return NeedMore{};
  // Bytes after the body (a pipelined request) are dropped.
  buffer_.resize(head_->contentLength);
  Request request{std::move(head_->method), std::move(head_->target), std::move(head_->headers),
                  std::move(buffer_)};
  return finish(std::move(request));
}

std::optional<HTTPRequestParser::Request> HTTPRequestParser::headRequest() const {
  if (!head_) return std::nullopt;
  return Request{head_->method, head_->target, head_->headers, {}};
}

HTTPRequestParser::Outcome HTTPRequestParser::finish(Outcome outcome) {
  finished_ = true;
  head_.reset();
  headByteCount_ = 0;
  std::string().swap(buffer_);
  return outcome;
}

std::variant<HTTPRequestParser::Head, HTTPRequestParser::ErrorAnswer> HTTPRequestParser::parseHead(
    std::string_view bytes) {
  // Ill-formed UTF-8 becomes U+FFFD, so every name and value below is text.
  const std::string text = toUtf8(toUnicode(bytes));
  const std::vector<std::string_view> lines = requestParserLines(text);
  if (lines.empty() || lines.front().empty()) return requestParserError(400, badRequestText);
  const std::vector<std::string_view> tokens = requestLineTokens(lines.front());
  if (tokens.size() < 2) return requestParserError(400, badRequestText);

  Head head;
  head.method = std::string(tokens[0]);
  head.target = std::string(tokens[1]);
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = unicodeLowercased(trimWhitespaceAndNewlines(line.substr(0, colon)));
    if (name.empty()) continue;
    head.headers[std::move(name)] = trimWhitespaceAndNewlines(line.substr(colon + 1));
  }

  if (auto found = head.headers.find("content-length"); found != head.headers.end()) {
    const std::optional<std::int64_t> length = requestParserDecimalInteger(found->second);
    if (!length || *length < 0) return requestParserError(400, badRequestText);
    if (static_cast<std::uint64_t>(*length) > maxBodyBytes)
      return requestParserError(413, payloadTooLargeText);
    head.contentLength = static_cast<std::size_t>(*length);
  }
  return head;
}

}  // namespace quorvel
