/*
 * Maps each transfer error code to two fixed texts, a sentence for people and the bare case name.
 * Both functions return views of string literals, so the result stays valid for the whole program
 * and nobody frees it.
 */
#include "platform/UrlError.h"

namespace quorvel::platform {

// The UrlError constructor calls this while building its base class, before code_ is set, which
// works because it is static and depends on its argument alone.
std::string_view UrlError::description(Code code) {
  // There is no default case, so a compiler that checks enum switches can point out a code added
  // to the header but not here.
  switch (code) {
    case Code::unknown:
      return "An unknown error occurred.";
    case Code::cancelled:
      return "The request was cancelled.";
    case Code::badURL:
      return "The request could not be made from the given URL or headers.";
    case Code::timedOut:
      return "The request timed out.";
    case Code::unsupportedURL:
      return "The URL uses a scheme that is not supported.";
    case Code::cannotFindHost:
      return "A server with the specified host name could not be found.";
    case Code::cannotConnectToHost:
      return "Could not connect to the server.";
    case Code::networkConnectionLost:
      return "The network connection was lost.";
    case Code::httpTooManyRedirects:
      return "There were too many redirects.";
    case Code::notConnectedToInternet:
      return "The Internet connection appears to be offline.";
    case Code::badServerResponse:
      return "The server sent a response that could not be read.";
    case Code::cannotDecodeContentData:
      return "The content the server sent could not be decoded.";
    case Code::secureConnectionFailed:
      return "A secure connection to the server could not be made.";
    case Code::serverCertificateUntrusted:
      return "The certificate of the server is not trusted.";
    case Code::serverCertificateHostMismatch:
      return "The certificate of the server is made out to another host.";
  }
  // Reached only by a number that is no enumerator, since an int can be cast to Code:
  // static_cast<Code>(-5) matches no case and reads like unknown.
  return "An unknown error occurred.";
}

// The texts repeat the enumerator names exactly, so renaming a code means changing its text here
// too; a new code needs a case in both switches.
std::string_view toString(UrlError::Code code) {
  switch (code) {
    case UrlError::Code::unknown:
      return "unknown";
    case UrlError::Code::cancelled:
      return "cancelled";
    case UrlError::Code::badURL:
      return "badURL";
    case UrlError::Code::timedOut:
      return "timedOut";
    case UrlError::Code::unsupportedURL:
      return "unsupportedURL";
    case UrlError::Code::cannotFindHost:
      return "cannotFindHost";
    case UrlError::Code::cannotConnectToHost:
      return "cannotConnectToHost";
    case UrlError::Code::networkConnectionLost:
      return "networkConnectionLost";
    case UrlError::Code::httpTooManyRedirects:
      return "httpTooManyRedirects";
    case UrlError::Code::notConnectedToInternet:
      return "notConnectedToInternet";
    case UrlError::Code::badServerResponse:
      return "badServerResponse";
    case UrlError::Code::cannotDecodeContentData:
      return "cannotDecodeContentData";
    case UrlError::Code::secureConnectionFailed:
      return "secureConnectionFailed";
    case UrlError::Code::serverCertificateUntrusted:
      return "serverCertificateUntrusted";
    case UrlError::Code::serverCertificateHostMismatch:
      return "serverCertificateHostMismatch";
  }
  // Same fallback as in description(): a value outside the list gives "unknown", not an empty
  // view.
  return "unknown";
}

}  // namespace quorvel::platform
