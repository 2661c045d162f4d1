// The text toolkit of the Mail message parser: transfer decodings, charset decoding with a fixed
// fallback order, encoded words in header values, and the cleanup that turns plain text and HTML
// bodies into tidy lines for embedding and summaries. Every function is pure and never throws: a
// malformed input degrades (a broken Base64 body stays as it arrived, undecodable bytes become
// U+FFFD) because one odd message must never stop a Mail index run.
// Byte buffers are std::string; texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class MailTextDecoding {
 public:
  MailTextDecoding() = delete;

  // Transfer decoding, then charset decoding.
  static std::string decodeTextBody(std::string_view bytes, const std::optional<std::string>& charset,
                                    const std::optional<std::string>& transferEncoding);
  // Undoes "base64" (lenient: characters outside the alphabet are skipped; input that still does
  // not decode is returned as it is) and "quoted-printable"; every other name leaves the bytes.
  static std::string decodeContentTransferEncoding(std::string_view bytes,
                                                   const std::optional<std::string>& transferEncoding);
  // A stray "=" (no line break and no two hex digits after it) is kept as written.
  static std::string decodeQuotedPrintable(std::string_view bytes);
  // Bytes to text by charset name; falls back to UTF-8, Windows-1252, Shift JIS, ISO-2022-JP and
  // finally UTF-8 with replacement characters.
  static std::string decodeTextData(std::string_view bytes, const std::optional<std::string>& charset);

  // Encoded words decoded and the result trimmed; nothing for an absent or blank value.
  static std::optional<std::string> decodeHeaderValue(const std::optional<std::string>& value);
  // Undecodable encoded words stay as written; white space between two encoded words goes.
  static std::string decodeRFC2047Value(std::string_view value);
  static std::optional<std::string> decodeEncodedWord(std::string_view charset, std::string_view encoding,
                                                      std::string_view text);

  // Plain text bodies: the same as normalizePlaintext.
  static std::string cleanPlaintext(std::string_view text);
  // Line breaks unified, lines trimmed and freed of links and repeated spaces, link-bearing footer
  // lines dropped, runs of blank lines reduced to one, no blank lines at the ends.
  static std::string normalizePlaintext(std::string_view text);
  static std::string dropInlineURLs(std::string_view line);
  static std::string collapseSpaces(std::string_view line);
  static bool isFooterNoise(std::string_view line);
  // Scripts and styles removed, block ends turned into line breaks, other tags into spaces, then
  // character references decoded and normalizePlaintext.
  static std::string stripHTML(std::string_view html);
};

}  // namespace quorvel
