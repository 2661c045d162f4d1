// The error of an HTTP transfer: a code from a fixed list (the numbers callers and logs compare)
// and a fixed English description as what(). HttpClient throws it; callers show the description.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::platform {

class UrlError : public std::runtime_error {
 public:
  enum class Code : int {
    unknown = -1,
    cancelled = -999,
    // Also a request that cannot be sent as given (a header value holding CR, LF or NUL).
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    // Also a server that closed the connection without answering.
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    // A body in a content coding that is not undone, or whose bytes that coding does not read.
    cannotDecodeContentData = -1016,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
    // A certificate that a trusted authority signed, made out to another host than the one asked.
    serverCertificateHostMismatch = -1207,
  };

  explicit UrlError(Code code) : std::runtime_error(std::string(description(code))), code_(code) {}

  Code code() const { return code_; }

  static std::string_view description(Code code);

 private:
  Code code_;
};

// The case name ("timedOut").
std::string_view toString(UrlError::Code code);

}  // namespace quorvel::platform
