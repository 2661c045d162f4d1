// Folder web/http/: the HTTP core: requests and their parser, responses, streamed responses, the connection
// handler, the readers of bodies and forms, JSON answers. It includes core/ and platform/; the connection
// handler also reads the server's policies and the streams it serves.
//
// One parsed HTTP request as the connection handler hands it to a route table: the method as sent,
// the decoded path and query, the headers with lower-case names, and the body bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/IPAddress.h"

namespace quorvel {

struct HTTPRequest {
  std::string method;                          // as sent; route tables upper-case it to compare
  std::string path;                            // decoded; "/" at least for a target that parses
  std::map<std::string, std::string> query;    // one value per name, the last one sent
  std::map<std::string, std::string> headers;  // names lower case (ASCII), values trimmed
  std::string body;                            // bytes; empty when there is none
  // Ends the request from any thread, as the end of its session does: a streamed answer under way
  // stops as its body's return would, its last chunk written; any other answer is not written, and
  // the connection closes as its client's going would. Empty for a request that came on no
  // connection.
  std::function<void()> endRequest;
  // The connection's own end, the address and port the request came in on: nothing and 0 for a
  // request that came on no connection.
  std::optional<IPAddress> localAddress;
  std::uint16_t localPort = 0;

  // The value of the header, whatever the letter case of name: every header read goes through
  // here, so clients may write names as they like.
  std::optional<std::string> header(std::string_view name) const;

  // The token of an "authorization: bearer <token>" header (the scheme word in any case), trimmed
  // of ASCII white space (any other space is part of the token); nothing when there is no such
  // header or its token is empty.
  std::optional<std::string> bearerToken() const;

  // The "cookie" header as name → value: pieces at ";", each split at its first "=" and trimmed
  // of ASCII white space (any other space belongs to the name or value); pieces without "=" or
  // with an empty name skipped; a later name replaces an earlier one. Names keep their case and
  // values are taken as sent (no decoding, quotes kept).
  std::map<std::string, std::string> cookies() const;
};

}  // namespace quorvel
