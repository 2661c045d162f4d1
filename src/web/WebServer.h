#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorvel {

// The web server: the records it answers and the helpers its handlers share.
class WebServer {
 public:
  // ---- form and query decoding ----
  // URL-encoded form bytes (a query text or a form body) as name → value: pieces at "&", each
  // split at its first "="; "+" read as a space, then escapes decoded (a piece whose escapes are
  // broken or not UTF-8 keeps them as written); empty names skipped; the last value of a name wins.
  // Bytes that are empty or not UTF-8 give an empty map.
  static std::map<std::string, std::string> parseFormURLEncoded(std::string_view bytes);
  // ---- end form and query decoding ----
};

}  // namespace quorvel
