// One HTTP/1.1 request read from a connection's bytes as they arrive, within the server's limits.
// The connection handler feeds it every read and learns whether to read on, to hand a complete
// request to its route table, or to answer an error and close. Pure: no sockets, no clock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel {

class HTTPRequestParser {
 public:
  // While no CR LF CR LF has been seen, more buffered bytes than this are refused with 431; a head
  // that arrives whole in the read that brings its terminator is taken whatever its length.
  static constexpr std::size_t maxHeaderBytes = 32768;
  static constexpr std::size_t maxBodyBytes = 2097152;
  // The most one read hands over, so a head never exceeds maxHeaderBytes + maxReadBytes.
  static constexpr std::size_t maxReadBytes = 65536;

  struct NeedMore {
    bool operator==(const NeedMore&) const = default;
  };
  // The request as sent: the target still to be split into path and query.
  struct Request {
    std::string method;
    std::string target;
    // Names trimmed and lower-cased, values trimmed; a later header replaces an earlier one.
    std::map<std::string, std::string> headers;
    // Exactly Content-Length bytes; empty without that header.
    std::string body;

    bool operator==(const Request&) const = default;
  };
  // The plain-text answer to give before closing: 431, 400 or 413.
  struct ErrorAnswer {
    int statusCode = 0;
    std::string text;

    bool operator==(const ErrorAnswer&) const = default;
  };
  using Outcome = std::variant<NeedMore, Request, ErrorAnswer>;

  static constexpr std::string_view headerFieldsTooLargeText = "Request Header Fields Too Large";
  static constexpr std::string_view badRequestText = "Bad Request";
  static constexpr std::string_view payloadTooLargeText = "Payload Too Large";

  // Takes one read's bytes (at most maxReadBytes) and judges everything buffered. After a Request
  // or an ErrorAnswer the parser is finished: it keeps nothing (bytes after the body, a pipelined
  // second request, are dropped) and takes no more, answering NeedMore.
  Outcome append(std::string_view bytes);

  bool isFinished() const { return finished_; }
  std::size_t bufferedByteCount() const { return headByteCount_ + buffer_.size(); }

  // Whether the head has been read whole (and the parser waits for the body).
  bool hasHead() const { return head_.has_value(); }
  // The request of the head read so far with an empty body; nothing before the head is whole.
  std::optional<Request> headRequest() const;

 private:
  struct Head {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::size_t contentLength = 0;
  };

  // The head's bytes before CR LF CR LF: the request line, the headers and the declared length.
  static std::variant<Head, ErrorAnswer> parseHead(std::string_view bytes);
  Outcome finish(Outcome outcome);

  // The head's bytes until it is whole, then the body's alone: a body is kept in the buffer it
  // arrives in, grown once to its declared length and handed over without a copy.
  std::string buffer_;
  // How far the terminator has been looked for, so each read searches only its own bytes.
  std::size_t searched_ = 0;
  std::optional<Head> head_;
  // The head's length with its terminator, once the head is whole.
  std::size_t headByteCount_ = 0;
  bool finished_ = false;
};

}  // namespace quorvel
