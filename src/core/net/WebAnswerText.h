// The text of a web answer's bytes (a clipped page, a feed entry's article), as UTF-8, read in the
// character set they are in: the one their byte order mark names, UTF-8 when they are that, else
// the one the answer's Content-Type declares or the page's own <meta> names, else (where the
// caller allows it) ISO Latin-1. Bytes that are no text of that character set, or that hold what
// no text holds (a NUL, or the other control bytes by which the MIME sniffing standard tells a
// binary resource, in the first 512 bytes), give nothing: they are never stored as an item's text.
// The web clipper and the Feedbin client read their pages through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class WebAnswerText {
 public:
  // What bytes in no declared or named character set that are not UTF-8 are taken for.
  enum class Undeclared {
    // ISO Latin-1, which reads any byte (the web clipper's reading).
    latin1,
    // No text (the Feedbin client's reading).
    refused,
  };

  WebAnswerText() = delete;

  static std::optional<std::string> text(std::string_view body, const std::optional<std::string>& contentType,
                                         Undeclared undeclared);

  // The charset parameter of a Content-Type value ("text/html; charset=Shift_JIS"), its quotes
  // taken off; nothing when there is none.
  static std::optional<std::string> declaredCharset(std::string_view contentType);
  // The character set a page's <meta charset> or <meta http-equiv="Content-Type" content="...;
  // charset=..."> names within its first 1024 bytes, as browsers look for it before they parse.
  static std::optional<std::string> metaCharset(std::string_view page);
  // Whether the text, as UTF-8, holds a byte no text holds (see above).
  static bool holdsBinaryBytes(std::string_view text);
  // Whether text already decoded (a JSON string's value) holds, anywhere, a NUL or a control
  // character no text holds: those above, and ESC, which only the bytes of an ISO-2022 character
  // set carry, never the text they decode to.
  static bool holdsControlCharacters(std::string_view text);
};

}  // namespace quorvel
