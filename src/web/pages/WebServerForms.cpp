/*
 * Parses URL-encoded form bodies into a map of names to values. The body is split at "&" and then
 * at the first "=", and only then decoded, so an encoded separator stays part of its value. A
 * component with a broken escape, or one that decodes to invalid UTF-8, keeps its escapes as
 * typed.
 */
#include "web/server/WebServer.h"

#include "core/net/Url.h"
#include "core/text/TextUtils.h"

#include <algorithm>
#include <cctype>

namespace quorvel {

namespace {

bool formEscapesAreWellFormed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

std::string decodedFormComponent(std::string_view component) {
  std::string spaced(component);
  // Must come before percent-decoding, so that "a%2Bb+c" becomes "a+b c" with its encoded plus
  // kept.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  if (!formEscapesAreWellFormed(spaced)) return spaced;
  std::string decoded = percentDecoded(spaced);
  if (!isValidUtf8(decoded)) return spaced;
  return decoded;
}

}  // namespace

std::map<std::string, std::string> WebRequestReaders::parseFormURLEncoded(std::string_view bytes) {
  std::map<std::string, std::string> result;
  if (bytes.empty() || !isValidUtf8(bytes)) return result;
  for (const std::string& piece : splitOmittingEmpty(bytes, '&')) {
    const std::size_t equals = piece.find('=');
    std::string name = decodedFormComponent(std::string_view(piece).substr(0, equals));
    if (name.empty()) continue;
    std::string value = equals == std::string::npos
                            ? std::string()
                            : decodedFormComponent(std::string_view(piece).substr(equals + 1));
    // A repeated name keeps its last value: "a=1&a=2&b" gives a as "2" and b as empty.
    result[std::move(name)] = std::move(value);
  }
  return result;
}

}  // namespace quorvel
