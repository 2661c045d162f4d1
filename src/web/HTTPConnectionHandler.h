// Reads one HTTP/1.1 request from a connection and writes its answer. The request target's split
// into path and query and the status line's reason phrase are shared with the tests and the
// route tables.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

class HTTPConnectionHandler {
 public:
  // (decoded path, query map). The target is read after a fixed loopback origin, so only
  // origin-form targets make sense; one that does not parse, or whose path does not decode to
  // UTF-8, is answered whole as the path with no query. Dot segments are kept as sent: the
  // handlers refuse them. A target starting with "?" has the path "/".
  static std::pair<std::string, std::map<std::string, std::string>> parseTarget(std::string_view target);

  // The phrase after the status code in the status line; "OK" for codes without one of their own.
  static std::string_view reasonPhrase(int statusCode);
};

}  // namespace quorvel
