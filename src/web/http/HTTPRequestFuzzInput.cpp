/*
 * Feeds a client's bytes to the request parser in reads of chosen sizes and holds each outcome
 * against a second reading of the same bytes. fuzzReadsOf() splits the input into sizes and
 * stream; checkOutcome() feeds them and, once the head is complete, has fuzzJudgeHead() say what
 * its bytes allow. A request that is taken goes on to the request helpers and the response writer,
 * whose head is checked line by line. Last, the outcome must match that of the stream in the
 * largest reads. Each check gives the text of the first broken promise, or nothing.
 */
#include "web/http/HTTPRequestFuzzInput.h"

#include "core/text/TextUtils.h"
#include "web/http/HTTPConnectionHandler.h"
#include "web/http/HTTPRequest.h"
#include "web/http/HTTPRequestParser.h"
#include "web/http/HTTPResponse.h"
#include "web/server/WebServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel {

namespace {

constexpr std::string_view kFuzzHeadEnd = "\r\n\r\n";
// What the helpers that take whole texts see of the input; they are linear, so a prefix suffices.
constexpr std::size_t kFuzzTextPrefix = 8192;

// The sizes must never be empty, since readers pick one by remainder of their count, and none may
// be 0, or a read would bring no bytes and the feeding loops would not end. The stream is a view
// into the input, which must outlive it.
struct FuzzReads {
  std::vector<std::size_t> sizes;
  std::string_view stream;
};

FuzzReads fuzzReadsOf(std::string_view input) {
  const std::size_t lineEnd = input.find('\n');
  // A size line has 1 to 64 bytes before its LF. An empty or longer first line is part of the
  // stream.
  if (lineEnd != std::string_view::npos && lineEnd > 0 && lineEnd <= 64) {
    const std::string_view line = input.substr(0, lineEnd);
    // Digits and commas only: "GET / HTTP/1.1" fails at its first letter, and "5,1" ended by CR LF
    // fails at the CR, so both stay in the stream whole.
    if (line.find_first_not_of("0123456789,") == std::string_view::npos) {
      FuzzReads reads;
      std::size_t start = 0;
      // The bound takes in the position just past the line, so the last piece is read too:
      // "5,1,300" is read from 0, 2 and 4, then start becomes 8 and the loop ends.
      while (start <= line.size()) {
        const std::size_t comma = std::min(line.find(',', start), line.size());
        std::uint64_t value = 0;
        const std::string_view digits = line.substr(start, comma - start);
        if (!digits.empty()) {
          const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
          // With digits alone the only error left is a number past 64 bits. from_chars leaves the
          // value at 0 then, which the clamp would make the smallest read; it is taken as the
          // largest instead.
          if (parsed.ec != std::errc()) value = HTTPRequestParser::maxReadBytes;
          reads.sizes.push_back(std::clamp<std::uint64_t>(value, 1, HTTPRequestParser::maxReadBytes));
        }
        start = comma + 1;
      }
      // A line of commas alone gives no size, so it is not taken as a size line and the whole
      // input is the stream.
      if (!reads.sizes.empty()) {
        reads.stream = input.substr(lineEnd + 1);
        return reads;
      }
    }
  }
  return {{HTTPRequestParser::maxReadBytes}, input};
}

// What the head's own bytes say by HTTP/1.1's rules, read apart from the parser: whether every
// rule holds, and the framing they declare.
struct FuzzHeadVerdict {
  // The request line and each field line end the judging at their first fault, so the other
  // members may be incomplete once this is set; they are relied on only while it is empty.
  std::optional<std::string> broken;  // the first rule a line breaks
  std::string method;
  bool http10 = false;
  bool coded = false;                   // a Transfer-Encoding line
  std::optional<std::uint64_t> length;  // the one Content-Length, when one is given
};

bool fuzzIsToken(std::string_view text) {
  constexpr std::string_view kSigns = "!#$%&'*+-.^_`|~";
  // Empty text is no token, which rules out a line that starts with its colon and a request line
  // that starts with a space.
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSigns.find(c) != std::string_view::npos;
  });
}

bool fuzzIsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view fuzzWithoutSpaces(std::string_view text) {
  while (!text.empty() && fuzzIsSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && fuzzIsSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

bool fuzzIsValueText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the comparison with
    // 0x20; as an unsigned byte it passes, as text past ASCII should.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

bool fuzzEqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// A Content-Length value: decimal digits, or a list of the same digits' number; none otherwise.
std::optional<std::uint64_t> fuzzLengthOf(std::string_view value) {
  std::optional<std::uint64_t> length;
  std::size_t start = 0;
  // The bound lets an empty last element be seen: "5," is read as "5" and then as nothing, which
  // gives no length. "5, 5" gives 5 and "5,6" gives none.
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view digits = fuzzWithoutSpaces(value.substr(start, comma - start));
    std::uint64_t number = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The end pointer rules out "12x", where from_chars stops early without an error, and the
    // error code rules out a number past 64 bits.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-' || parsed.ec != std::errc() ||
        parsed.ptr != digits.data() + digits.size() || (length && *length != number)) {
      return std::nullopt;
    }
    length = number;
    start = comma + 1;
  }
  return length;
}

// uri-host [ ":" port ] read by RFC 3986's grammar alone: a bracketed IPv6 address or IPvFuture,
// else a reg-name (unreserved, sub-delims, "%" HEXDIG HEXDIG), then ":" and digits or nothing.
bool fuzzIsHostValue(std::string_view value) {
  const auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  const auto isNameCharacter = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  };
  // Moves to the end of the host, after which only a port may follow. An empty value leaves it at
  // 0 and is accepted.
  std::size_t at = 0;
  if (!value.empty() && value[0] == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    const std::string literal(value.substr(1, close - 1));
    if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
      std::size_t i = 1;
      while (i < literal.size() && isHex(literal[i])) ++i;
      // At least one hex digit, a dot and one more character are needed: "v1.a" stops at index 2
      // and passes, while "v.a" has no version and "v1." no address.
      if (i == 1 || i >= literal.size() - 1 || literal[i] != '.') return false;
      for (++i; i < literal.size(); ++i) {
        if (literal[i] != ':' && !isNameCharacter(literal[i])) return false;
      }
    } else {
      unsigned char bytes[16];
      // inet_pton reads up to the first NUL, so without the search an address followed by NUL and
      // other bytes would pass on its first part.
      if (literal.find('\0') != std::string::npos || inet_pton(AF_INET6, literal.c_str(), bytes) != 1)
        return false;
    }
    at = close + 1;
  } else {
    while (at < value.size() && value[at] != ':') {
      if (value[at] == '%') {
        // Both digits must lie inside the value: "%41" is a whole escape, "%4" at the end is not.
        if (at + 2 >= value.size() || !isHex(value[at + 1]) || !isHex(value[at + 2])) return false;
        at += 3;
      } else if (isNameCharacter(value[at])) {
        ++at;
      } else {
        return false;
      }
    }
  }
  if (at == value.size()) return true;
  if (value[at] != ':') return false;
  // No digits at all also pass, so "a:" is a valid value; "a:80:1" fails at its second colon.
  return std::all_of(value.begin() + at + 1, value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// head: the bytes before CR LF CR LF.
FuzzHeadVerdict fuzzJudgeHead(std::string_view head) {
  FuzzHeadVerdict verdict;
  std::vector<std::string_view> lines;
  // Puts in at least one line, even for an empty head, so lines.front() below has something to
  // return. A lone CR or LF does not split; it stays in its line, where the checks of target,
  // version, name and value refuse it.
  for (std::size_t start = 0;;) {
    const std::size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  const std::string_view requestLine = lines.front();
  const std::size_t methodEnd = requestLine.find(' ');
  const std::size_t targetEnd =
      requestLine.find(' ', methodEnd == std::string_view::npos ? 0 : methodEnd + 1);
  if (methodEnd == std::string_view::npos || targetEnd == std::string_view::npos) {
    verdict.broken = "a request line without three parts";
    return verdict;
  }
  verdict.method = std::string(requestLine.substr(0, methodEnd));
  const std::string_view target = requestLine.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  // Takes everything after the second space, so a fourth part, as in "GET / HTTP/1.1 x", fails as
  // a wrong version.
  const std::string_view version = requestLine.substr(targetEnd + 1);
  if (!fuzzIsToken(verdict.method) || target.empty() ||
      !std::all_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) != 0x7F;
      })) {
    verdict.broken = "a request line with a wrong method or target";
    return verdict;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    verdict.broken = "a version other than HTTP/1.0 and HTTP/1.1";
    return verdict;
  }
  verdict.http10 = version == "HTTP/1.0";
  std::size_t hosts = 0;
  // Kept apart from verdict.length, which is also empty when a length line was given but could not
  // be read.
  bool lengthGiven = false;
  bool lengthsAgree = true;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      verdict.broken = "a field line without a colon";
      return verdict;
    }
    const std::string_view name = line.substr(0, colon);
    // A folded line begins with white space, so the part before its colon is no token; a fold
    // without a colon was refused just above.
    if (!fuzzIsToken(name)) {
      verdict.broken = "a field name that is no token (white space before the colon, a fold)";
      return verdict;
    }
    const std::string_view value = fuzzWithoutSpaces(line.substr(colon + 1));
    if (!fuzzIsValueText(value)) {
      verdict.broken = "a control character in a field value";
      return verdict;
    }
    if (fuzzEqualsIgnoringAsciiCase(name, "host")) {
      ++hosts;
      if (!fuzzIsHostValue(value)) {
        verdict.broken = "a Host that is not uri-host [ \":\" port ]";
        return verdict;
      }
    }
    // Only the presence of the line is noted, not whether its codings can be served. This is why
    // checkOutcome() never demands that a coded head be taken.
    if (fuzzEqualsIgnoringAsciiCase(name, "transfer-encoding")) verdict.coded = true;
    if (fuzzEqualsIgnoringAsciiCase(name, "content-length")) {
      const std::optional<std::uint64_t> length = fuzzLengthOf(value);
      // Lines are compared by number, not text: "5" and "5, 5" agree. Once two disagree or one
      // cannot be read, the flag stays false whatever follows.
      if (!length || (lengthGiven && length != verdict.length)) lengthsAgree = false;
      lengthGiven = true;
      verdict.length = length;
    }
  }
  // These rules need all field lines, so they wait until the loop is over. HTTP/1.0 may leave the
  // Host out, but may not repeat it either.
  if (hosts > 1 || (hosts == 0 && !verdict.http10)) {
    verdict.broken = "a missing or repeated Host";
  } else if (verdict.coded && (lengthGiven || verdict.http10)) {
    verdict.broken = "a transfer coding with a length or on HTTP/1.0";
  } else if (lengthGiven && !lengthsAgree) {
    verdict.broken = "a Content-Length that is not one decimal number";
  }
  return verdict;
}

// A head must hold its status line and one line per header, with no CR, LF or NUL inside a line.
std::optional<std::string> checkResponseHead(const std::string& bytes, std::size_t headerCount) {
  const std::size_t end = bytes.find(kFuzzHeadEnd);
  if (end == std::string::npos) return "a response head without its end";
  // Keeps the CR LF of the last line and drops the empty line's, so every line in the view has its
  // end and the search in the loop always finds one.
  const std::string_view head = std::string_view(bytes).substr(0, end + 2);
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < head.size()) {
    const std::size_t lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    // The length 3 is given because the NUL would otherwise end the set. The lines were split at
    // CR LF, so what turns up here is a CR or LF on its own, or a NUL.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return "a response header line holds CR, LF or NUL";
    }
    ++lines;
    start = lineEnd + 2;
  }
  // One line more than the headers, for the status line. A CR LF let through inside a header value
  // would show up here as an extra line.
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

  // The calls above read the request given; those below get the raw bytes, which need not form a
  // request at all. The results are dropped: the calls are only made to run on such text.
  const std::string prefix(raw.substr(0, kFuzzTextPrefix));
  (void)HTTPConnectionHandler::parseTarget(prefix);
  (void)WebServer::parseFormURLEncoded(prefix);
  HTTPRequest rawRequest;
  // The map is filled directly, so the names must already be in lower case for header() to find
  // them.
  rawRequest.headers["cookie"] = prefix;
  rawRequest.headers["authorization"] = prefix;
  (void)rawRequest.cookies();
  (void)rawRequest.bearerToken();

  // The path and header values come from the client's bytes, so the response written below carries
  // text that the client chose.
  HTTPResponse response = HTTPResponse::redirect(request.path);
  for (const auto& [name, value] : request.headers) response.headers[name] = value;
  // These three are counted below as added by the writer. Taking out any the response already
  // holds keeps the sum right: 5 headers left make 8 written, and 9 lines with the status line.
  response.headers.erase("Content-Length");
  response.headers.erase("Connection");
  response.headers.erase("X-Content-Type-Options");
  // With Content-Length, Connection and X-Content-Type-Options.
  const std::size_t written = response.headers.size() + 3;
  return checkResponseHead(HTTPConnectionHandler::completeResponseBytes(response), written);
}

// The parser's outcome for the stream cut into reads of the sizes given, in turn.
HTTPRequestParser::Outcome fuzzOutcomeOf(std::string_view stream, const std::vector<std::size_t>& sizes) {
  HTTPRequestParser parser;
  std::size_t readIndex = 0;
  for (std::size_t fed = 0; fed < stream.size();) {
    // The sizes are used in turn and then again from the start: 5 and 1 cut a stream of 13 bytes
    // into 5, 1, 5, 1 and 1, the last cut short by the stream's end.
    const std::string_view piece = stream.substr(fed, sizes[readIndex++ % sizes.size()]);
    fed += piece.size();
    HTTPRequestParser::Outcome outcome = parser.append(piece);
    // The first outcome that settles the request ends the feeding; bytes after it are never given
    // to the parser.
    if (!std::holds_alternative<HTTPRequestParser::NeedMore>(outcome)) return outcome;
  }
  return HTTPRequestParser::NeedMore{};
}

std::string fuzzOutcomeText(const HTTPRequestParser::Outcome& outcome) {
  if (const auto* answer = std::get_if<HTTPRequestParser::ErrorAnswer>(&outcome))
    return "the answer " + std::to_string(answer->statusCode);
  if (const auto* request = std::get_if<HTTPRequestParser::Request>(&outcome))
    return "a request of " + std::to_string(request->body.size()) + " body bytes";
  return "no outcome yet";
}

std::optional<std::string> checkOutcome(std::string_view stream, const std::vector<std::size_t>& sizes) {
  // After each read the parser must be in one of three states: waiting for more, refusing with an
  // error answer, or handing over a request. Waiting goes on with the loop; the other two end the
  // check.
  HTTPRequestParser parser;
  std::size_t fed = 0;
  std::size_t readIndex = 0;
  // Where the head ends in what was sent, looked for in the new bytes only (and the three before
  // them), so that many small reads cost no more than one large one.
  std::size_t headEnd = std::string_view::npos;
  std::optional<FuzzHeadVerdict> verdict;
  while (fed < stream.size()) {
    const std::size_t size = sizes[readIndex++ % sizes.size()];
    const std::string_view piece = stream.substr(fed, size);
    // With 10 bytes fed before, the search starts at 7, so a terminator with three bytes in the
    // old reads and one in the new is found.
    const std::size_t searchFrom = fed >= kFuzzHeadEnd.size() - 1 ? fed - (kFuzzHeadEnd.size() - 1) : 0;
    fed += piece.size();
    HTTPRequestParser::Outcome outcome = parser.append(piece);
    // Only what the parser has been given so far: a head end still to come must not count against
    // it.
    const std::string_view sent = stream.substr(0, fed);
    if (headEnd == std::string_view::npos) headEnd = sent.find(kFuzzHeadEnd, searchFrom);
    // Without a head end this 0 is a filler; the body's size is worked out from it only after a
    // head end has been found.
    const std::size_t bodyStart = headEnd == std::string_view::npos ? 0 : headEnd + kFuzzHeadEnd.size();
    // The terminator counts towards the limit: a head end at 32764 makes bodyStart 32768 and fits,
    // one at 32765 does not.
    const bool headFits = headEnd != std::string_view::npos && bodyStart <= HTTPRequestParser::maxHeaderBytes;
    // Judged once, because later reads add nothing to the head.
    if (headFits && !verdict) verdict = fuzzJudgeHead(sent.substr(0, headEnd));
    // A head every rule allows, framed by its length alone, that the parser must take.
    const bool plainHead = verdict && !verdict->broken && !verdict->coded &&
                           HTTPRequestParser::isImplementedMethod(verdict->method) &&
                           verdict->length.value_or(0) <= HTTPRequestParser::maxBodyBytes;

    if (std::holds_alternative<HTTPRequestParser::NeedMore>(outcome)) {
      if (parser.isFinished()) return "a finished parser before any answer";
      // The count must still include the head after the parser has cut it out of its buffer, so it
      // is held against all bytes fed.
      if (parser.bufferedByteCount() != fed) return "the buffer is not every byte received";
      if (headEnd == std::string_view::npos) {
        if (fed > HTTPRequestParser::maxHeaderBytes)
          return "more than 32768 bytes without a head end and no 431";
        continue;
      }
      if (!headFits) return "a head longer than 32768 bytes still read";
      // A head without a length needs no body bytes, so its request must come with the read that
      // completes the head.
      if (plainHead && fed - bodyStart >= verdict->length.value_or(0))
        return "a whole request still waited for";
      // A chunked body's sizes and line ends come on top of its bytes.
      const bool chunked = parser.hasHead() && parser.headRequest()->headers.contains("transfer-encoding");
      // With a body framed by length, this many bytes and still waiting would mean that a length
      // past the limit had been accepted.
      if (!chunked && fed - bodyStart >= HTTPRequestParser::maxBodyBytes)
        return "a body beyond 2 MiB still read";
      continue;
    }
    // Holds for refusals and requests alike: either one ends the parser, which must then have let
    // go of its bytes.
    if (!parser.isFinished() || parser.bufferedByteCount() != 0) return "an answer that left bytes buffered";

    if (const auto* answer = std::get_if<HTTPRequestParser::ErrorAnswer>(&outcome)) {
      if (plainHead) return "a head every rule allows refused with " + std::to_string(answer->statusCode);
      const std::size_t lineEnd = sent.find('\r');
      // The eight bytes before the first CR, such as "HTTP/2.0" in a request line ending with it;
      // empty when fewer come before it.
      const std::string_view version = lineEnd != std::string_view::npos && lineEnd >= 8
                                           ? sent.substr(lineEnd - 8, 8)
                                           : std::string_view();
      // Ties each status to what must have been sent by then: 431 to a head that did not end in
      // time, 501 to at least one complete line, 505 to a version of the right form but another
      // number, 413 to a head that fits. A 400 is accepted at any point, as long as the head was
      // not a plain one.
      const bool fits = (answer->statusCode == 431 && answer->text == "Request Header Fields Too Large" &&
                         !headFits && fed > HTTPRequestParser::maxHeaderBytes) ||
                        (answer->statusCode == 400 && answer->text == "Bad Request") ||
                        (answer->statusCode == 501 && answer->text == "Not Implemented" &&
                         sent.find("\r\n") != std::string_view::npos) ||
                        (answer->statusCode == 505 && answer->text == "HTTP Version Not Supported" &&
                         version.starts_with("HTTP/") && version != "HTTP/1.1" && version != "HTTP/1.0") ||
                        (answer->statusCode == 413 && answer->text == "Payload Too Large" && headFits);
      if (!fits) return "the answer " + std::to_string(answer->statusCode) + " where it does not belong";
      return std::nullopt;
    }

    auto& request = std::get<HTTPRequestParser::Request>(outcome);
    // From here on the verdict has a value, since it is made in the same round that finds a head
    // that fits; the lines below read it without asking.
    if (!headFits) return "a request without a head end within 32768 bytes";
    if (verdict->broken) return "a request taken with " + *verdict->broken;
    if (request.method.empty() || request.target.empty()) return "a request without method or target";
    if (!HTTPRequestParser::isImplementedMethod(request.method))
      return "a request with a method not implemented";
    for (const auto& [name, value] : request.headers) {
      if (!fuzzIsToken(name) || asciiLowercased(name) != name)
        return "a header name that is no lower-case token";
      // The parser turns ill-formed UTF-8 into U+FFFD, so a value must be valid here even when the
      // bytes sent were not.
      if (fuzzWithoutSpaces(value) != value || !fuzzIsValueText(value) || !isValidUtf8(value))
        return "a header value untrimmed, with a control character or not UTF-8";
    }
    if (verdict->coded) {
      if (request.headers.contains("content-length")) return "a request taken with both framings";
      // The body has been decoded from its chunks, so it is not compared with the bytes sent; only
      // its size is bounded.
      if (request.body.size() > HTTPRequestParser::maxBodyBytes) return "a chunked body beyond 2 MiB";
      return exerciseRequestHelpers(HTTPConnectionHandler::makeRequest(std::move(request)), stream);
    }
    // A length that could not be read has already ended the check as a broken head, so an empty
    // one here means that no such line was sent, and the body must be empty.
    const std::uint64_t length = verdict->length.value_or(0);
    if (length > HTTPRequestParser::maxBodyBytes) return "a request taken with an invalid Content-Length";
    // With a length of 3 and "abcdef" after the head, the body must be "abc"; the bytes after it
    // belong to no request here.
    if (request.body.size() != length) return "a body other than Content-Length bytes";
    if (request.body != sent.substr(bodyStart, request.body.size()))
      return "a body other than the bytes sent";
    return exerciseRequestHelpers(HTTPConnectionHandler::makeRequest(std::move(request)), stream);
  }
  // Reached when the stream runs out, or is empty, before the parser settles anything. The helpers
  // still get the raw bytes, beside a request with nothing in it.
  if (parser.isFinished()) return "a finished parser before any answer";
  HTTPRequest empty;
  return exerciseRequestHelpers(empty, stream);
}

}  // namespace

std::optional<std::string> checkHTTPRequestInput(std::string_view input) {
  const FuzzReads reads = fuzzReadsOf(input);
  // The promises at each read come first, so the comparison below runs only on streams that kept
  // them all.
  if (std::optional<std::string> broken = checkOutcome(reads.stream, reads.sizes)) return broken;
  // However the bytes were cut, the outcome is the one of the whole stream in the largest reads.
  const std::vector<std::size_t> largest = {HTTPRequestParser::maxReadBytes};
  // The stream was just read this way, so a comparison would set the same cut against itself.
  if (reads.sizes == largest) return std::nullopt;
  const HTTPRequestParser::Outcome cut = fuzzOutcomeOf(reads.stream, reads.sizes);
  const HTTPRequestParser::Outcome whole = fuzzOutcomeOf(reads.stream, largest);
  // Variants compare by kind and then by the value held, so two requests with different contents
  // differ too. A stream that stops halfway gives "need more" on both sides and counts as equal.
  if (cut != whole)
    return fuzzOutcomeText(cut) + " in the reads given, " + fuzzOutcomeText(whole) + " in one";
  return std::nullopt;
}

}  // namespace quorvel
