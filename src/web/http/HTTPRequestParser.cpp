#include "web/http/HTTPRequestParser.h"

#include "core/net/IPAddress.h"
#include "core/net/Url.h"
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
constexpr std::string_view kVersionName = "HTTP/";
// "HTTP/" DIGIT "." DIGIT.
constexpr std::size_t kVersionLength = kVersionName.size() + 3;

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

// A character of a token: a method or a field name.
bool isTokenCharacter(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A byte of a request target: anything visible; bytes past ASCII are taken as sent.
bool isTargetByte(unsigned char c) { return c > 0x20 && c != 0x7F; }

// Optional white space around a field value and a list element: spaces and tabs, nothing else.
bool isOptionalWhiteSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view withoutOptionalWhiteSpace(std::string_view text) {
  while (!text.empty() && isOptionalWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isOptionalWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A byte a field value may hold: visible ASCII, spaces, tabs and bytes past ASCII; no other
// control character, NUL and a bare CR or LF included.
bool isFieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Bytes as text: ill-formed UTF-8 becomes U+FFFD, so every name and value the routes read is text.
std::string requestParserText(std::string_view bytes) {
  std::string converted;
  return std::string(wellFormedUtf8(bytes, converted));
}

// The number a Content-Length value gives: one decimal number, or a list of the same number
// (which a message joined from repeated lines reads as); none for anything else, an empty list
// element included.
std::optional<std::uint64_t> contentLengthOf(std::string_view value) {
  std::optional<std::uint64_t> length;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::optional<std::uint64_t> element =
        requestParserLength(withoutOptionalWhiteSpace(value.substr(0, comma)));
    if (!element || (length && *element != *length)) return std::nullopt;
    length = element;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A registered name as URIs write one (an IPv4 address is one too): unreserved characters,
// sub-delims and percent escapes of two hex digits.
bool isRegisteredHostName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      if (!isUrlCharacterAllowed(static_cast<unsigned char>(name[i]), UrlCharacters::hostAllowed))
        return false;
      continue;
    }
    if (i + 2 >= name.size() || hexDigitValue(name[i + 1]) < 0 || hexDigitValue(name[i + 2]) < 0)
      return false;
    i += 2;
  }
  return true;
}

// What a URI holds between "[" and "]": an IPv6 address, or "v", a hex version, "." and the
// address in that version's own characters.
bool isIPLiteralInside(std::string_view inside) {
  if (!inside.starts_with('v') && !inside.starts_with('V')) {
    const std::optional<IPAddress> address = IPAddress::parse(inside);
    return address && address->family() == IPAddress::Family::v6;
  }
  const std::size_t dot = inside.find('.');
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
  const std::string_view version = inside.substr(1, dot - 1);
  const std::string_view address = inside.substr(dot + 1);
  return std::all_of(version.begin(), version.end(), [](char c) { return hexDigitValue(c) >= 0; }) &&
         std::all_of(address.begin(), address.end(), [](char c) {
           return c == ':' ||
                  isUrlCharacterAllowed(static_cast<unsigned char>(c), UrlCharacters::hostAllowed);
         });
}

// A Host value as RFC 9112 §3.2 has it, uri-host [ ":" port ]: a name or an IP literal in
// brackets, then at most a colon and the port's digits. Anything else (a second colon, letters in
// the port, user information, spaces) would have the host read differently by different parties.
// An empty value fits, as the grammar allows.
bool isHostFieldValue(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || !isIPLiteralInside(value.substr(1, close - 1))) return false;
    port = value.substr(close + 1);
  } else {
    const std::size_t colon = value.find(':');
    if (!isRegisteredHostName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon);
  }
  if (port.empty()) return true;
  return port.front() == ':' &&
         std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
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
    // The head must end within maxHeaderBytes, whichever read brings its end.
    if (at == std::string::npos || at + kHeadTerminator.size() > maxHeaderBytes) {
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
  // Only what a head may take is judged: past it the answer is 431 however the bytes arrive.
  const std::size_t end = std::min(buffer_.size(), maxHeaderBytes);
  for (; line_.phase != Phase::done && line_.position < end; ++line_.position) {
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
        if (line_.tokenLength < kVersionName.size()) {
          if (c != static_cast<unsigned char>(kVersionName[line_.tokenLength])) return badRequest();
        } else if (line_.tokenLength == kVersionName.size() + 1) {
          if (c != '.') return badRequest();
        } else if (line_.tokenLength < kVersionLength) {
          if (c < '0' || c > '9') return badRequest();
        } else if (c == '\r') {
          line_.phase = Phase::lineFeed;
          const std::string_view version(buffer_.data() + line_.position - kVersionLength, kVersionLength);
          if (version != "HTTP/1.1" && version != "HTTP/1.0")
            return requestParserError(505, versionNotSupportedText);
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
      // A line that cannot end within its limit is refused now; a last CR may begin its end.
      std::size_t pending = bytes.size() - at;
      if (pending > 0 && bytes.back() == '\r') --pending;
      if (pending + (chunkPhase_ == ChunkPhase::trailer ? trailerBytes_ : 0) > lineLimit)
        ended = badRequest();
      break;
    }
    const std::string_view line = bytes.substr(at, lineEnd - at);
    at = lineEnd + 2;
    // The same limit for a line that arrived whole, so that how the bytes were cut plays no part.
    if (chunkPhase_ == ChunkPhase::size && line.size() > maxChunkLineBytes) {
      ended = badRequest();
      break;
    }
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
    const std::string_view rest = withoutOptionalWhiteSpace(line.substr(digits));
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
  const std::vector<std::string_view> lines = requestParserLines(bytes);
  // The request line was judged as it arrived: method SP target SP version.
  const std::string_view requestLine = lines.front();
  const std::size_t methodEnd = requestLine.find(' ');
  const std::size_t targetEnd = requestLine.find(' ', methodEnd + 1);
  if (methodEnd == std::string_view::npos || targetEnd == std::string_view::npos) return badRequest();

  Head head;
  head.method = std::string(requestLine.substr(0, methodEnd));
  head.target = requestParserText(requestLine.substr(methodEnd + 1, targetEnd - methodEnd - 1));
  const bool http10 = requestLine.substr(targetEnd + 1) == "HTTP/1.0";
  std::size_t hosts = 0;
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  bool hasCodings = false;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    // The name starts the line and the colon follows it at once: a line that begins with white
    // space (a folded continuation) or has any before its colon is read differently on the way.
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return badRequest();
    const std::string_view rawName = line.substr(0, colon);
    if (!std::all_of(rawName.begin(), rawName.end(), [](char c) { return isTokenCharacter(c); }))
      return badRequest();
    const std::string_view rawValue = withoutOptionalWhiteSpace(line.substr(colon + 1));
    if (!std::all_of(rawValue.begin(), rawValue.end(), [](char c) { return isFieldValueByte(c); }))
      return badRequest();
    std::string name = asciiLowercased(rawName);
    // Every line and every list element of the framing headers counts, not only the last line.
    if (name == "content-length") {
      lengths.push_back(rawValue);
    } else if (name == "transfer-encoding") {
      hasCodings = true;
      std::size_t start = 0;
      while (start <= rawValue.size()) {
        const std::size_t comma = std::min(rawValue.find(',', start), rawValue.size());
        const std::string_view coding = withoutOptionalWhiteSpace(rawValue.substr(start, comma - start));
        if (!coding.empty()) codings.push_back(coding);
        start = comma + 1;
      }
    } else if (name == "host") {
      ++hosts;
      if (!isHostFieldValue(rawValue)) return badRequest();
    }
    std::string value = requestParserText(rawValue);
    // A client may split its cookies over several lines; they are read as one list, in order, so a
    // session in the first line is not lost to the second.
    if (name == "cookie") {
      const auto [cookies, first] = head.headers.try_emplace(std::move(name), value);
      if (!first) {
        cookies->second += "; ";
        cookies->second += value;
      }
      continue;
    }
    head.headers[std::move(name)] = std::move(value);
  }

  // Two framings, or lengths that disagree, are read differently by different parties on the
  // way: refused rather than guessed. HTTP/1.0 has no transfer codings at all.
  if (hasCodings) {
    if (!lengths.empty() || http10 || codings.empty()) return badRequest();
    if (asciiLowercased(codings.back()) != "chunked") return badRequest();
    if (codings.size() > 1) return requestParserError(501, notImplementedText);
    head.chunked = true;
  } else if (!lengths.empty()) {
    const std::optional<std::uint64_t> length = contentLengthOf(lengths.front());
    if (!length) return badRequest();
    for (const std::string_view other : lengths) {
      if (contentLengthOf(other) != length) return badRequest();
    }
    if (*length > maxBodyBytes) return requestParserError(413, payloadTooLargeText);
    head.contentLength = static_cast<std::size_t>(*length);
  }
  // The host names what the target means: an HTTP/1.1 request has exactly one, any request at
  // most one.
  if (hosts > 1 || (hosts == 0 && !http10)) return badRequest();
  return head;
}

}  // namespace quorvel
