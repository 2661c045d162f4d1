// One HTTP/1.1 request read from a connection's bytes as they arrive, within the server's limits.
// The connection handler feeds it every read and learns whether to read on, to hand a complete
// request to its route table, or to answer an error and close. Pure: no sockets, no clock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel {

class HTTPRequestParser {
 public:
  // The longest head, its CR LF CR LF included; a longer one is refused with 431 once more bytes
  // than this are in, however they were cut into reads.
  static constexpr std::size_t maxHeaderBytes = 32768;
  // The largest body of any request; a route may allow less (see BodyLimit).
  static constexpr std::size_t maxBodyBytes = 2097152;
  // The most one read hands over.
  static constexpr std::size_t maxReadBytes = 65536;
  // The longest chunk-size line of a chunked body (its extensions included).
  static constexpr std::size_t maxChunkLineBytes = 1024;

  struct NeedMore {
    bool operator==(const NeedMore&) const = default;
  };
  // The request as sent: the target still to be split into path and query.
  struct Request {
    std::string method;
    std::string target;
    // Names lower-cased (ASCII letters only), values without the spaces and tabs around them and
    // with ill-formed UTF-8 replaced; a later header replaces an earlier one, except Cookie lines,
    // which are joined in order with "; ".
    std::map<std::string, std::string> headers;
    // Exactly Content-Length bytes, or the decoded chunks of a chunked body; empty without either.
    std::string body;

    bool operator==(const Request&) const = default;
  };
  // The plain-text answer to give before closing: 431, 400, 413, 501 or 505.
  struct ErrorAnswer {
    int statusCode = 0;
    std::string text;

    bool operator==(const ErrorAnswer&) const = default;
  };
  using Outcome = std::variant<NeedMore, Request, ErrorAnswer>;

  static constexpr std::string_view headerFieldsTooLargeText = "Request Header Fields Too Large";
  static constexpr std::string_view badRequestText = "Bad Request";
  static constexpr std::string_view payloadTooLargeText = "Payload Too Large";
  static constexpr std::string_view notImplementedText = "Not Implemented";
  static constexpr std::string_view versionNotSupportedText = "HTTP Version Not Supported";

  // The most body bytes the request of a whole head may bring (its body still empty); at most
  // maxBodyBytes counts.
  using BodyLimit = std::function<std::size_t(const Request& head)>;

  // Every request may carry maxBodyBytes.
  HTTPRequestParser() = default;
  explicit HTTPRequestParser(BodyLimit bodyLimit) : bodyLimit_(std::move(bodyLimit)) {}

  // The methods this server answers; any other token (methods are case-sensitive) gets 501.
  static bool isImplementedMethod(std::string_view method);

  // Takes one read's bytes (at most maxReadBytes) and judges everything buffered. The request
  // line is judged as its bytes arrive, so what cannot start an HTTP request line (an HTTP/0.9
  // request, a TLS hello, noise) is answered 400 at its first wrong byte, and a version other than
  // HTTP/1.0 and HTTP/1.1 505 at its end. The header lines are judged once the head is whole, by
  // HTTP/1.1's field rules: a name is a token directly followed by its colon, a value holds no
  // control character, a line starting with white space (a folded one) or without a colon is
  // refused, and so are a missing Host on HTTP/1.1, a second Host, a Host whose value is not
  // uri-host [ ":" port ] (an empty one is), a Content-Length other than one decimal number (or a
  // list of one number repeated), and a transfer coding on HTTP/1.0; each 400.
  // How the bytes were cut into reads never changes the outcome. After a Request or an
  // ErrorAnswer the parser is finished: it keeps nothing (bytes after the body, a pipelined second
  // request, are dropped) and takes no more, answering NeedMore.
  Outcome append(std::string_view bytes);

  bool isFinished() const { return finished_; }
  // Every byte taken so far, until the parser finishes; then 0.
  std::size_t bufferedByteCount() const { return finished_ ? 0 : taken_; }

  // Whether the head has been read whole (and the parser waits for the body).
  bool hasHead() const { return head_.has_value(); }
  // The request of the head read so far with an empty body; nothing before the head is whole.
  std::optional<Request> headRequest() const;
  // Once the head is whole: the most body bytes still to come, its Content-Length or, for a
  // chunked body, the route's limit.
  std::size_t bodyBytesAllowed() const;

 private:
  struct Head {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::size_t contentLength = 0;
    bool chunked = false;
  };
  // How far the request line has been judged, so each read judges its own bytes only.
  struct RequestLineScan {
    enum class Phase { method, target, version, lineFeed, done };
    Phase phase = Phase::method;
    std::size_t position = 0;
    std::size_t tokenLength = 0;
  };
  enum class ChunkPhase { size, data, dataEnd, trailer };

  // The head's bytes before CR LF CR LF: the request line, the headers and the body's framing.
  static std::variant<Head, ErrorAnswer> parseHead(std::string_view bytes);
  // Judges the request line's bytes received since the last call; an answer for a line that
  // cannot be one (400), names a version not supported (505) or a method not implemented (501).
  std::optional<ErrorAnswer> scanRequestLine();
  // Decodes what the buffer holds of a chunked body; the request once its last chunk and trailer
  // are in.
  Outcome decodeChunks();
  Outcome finish(Outcome outcome);

  BodyLimit bodyLimit_;
  // The head's bytes until it is whole, then the body's alone: a body with a length is kept in the
  // buffer it arrives in, grown once to its declared length and handed over without a copy; a
  // chunked body's bytes wait here until they are decoded.
  std::string buffer_;
  // How far the terminator has been looked for, so each read searches only its own bytes.
  std::size_t searched_ = 0;
  RequestLineScan line_;
  std::optional<Head> head_;
  std::size_t bodyLimitBytes_ = maxBodyBytes;
  std::size_t taken_ = 0;
  // A chunked body: where its decoding stands and what it decoded.
  ChunkPhase chunkPhase_ = ChunkPhase::size;
  std::size_t chunkRemaining_ = 0;
  std::size_t trailerBytes_ = 0;
  std::string decoded_;
  bool finished_ = false;
};

}  // namespace quorvel
