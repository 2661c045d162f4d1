#include "sources/mail/MailTextDecoding.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/text/HtmlEscaping.h"
#include "core/text/IcuText.h"
#include "core/text/MarkupScan.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded Base64 of alphabet characters and "=" only: the length a multiple of four, at most two
// "=" and only at the very end.
std::optional<std::string> decodeStrictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64Value(text[i]);
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> decodeLenientBase64(std::string_view bytes) {
  std::string filtered;
  filtered.reserve(bytes.size());
  for (const char c : bytes) {
    if (c == '=' || kBase64Alphabet.find(c) != std::string_view::npos) filtered.push_back(c);
  }
  return decodeStrictBase64(filtered);
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string lowercasedTrimmed(std::string_view name) {
  return asciiLowercased(trimWhitespaceAndNewlines(name));
}

// The ICU converter name for a charset of the table, or nothing for a name outside it.
std::optional<const char*> tableConverter(std::string_view name) {
  struct Entry {
    std::string_view name;
    const char* converter;
  };
  static constexpr std::array<Entry, 20> kTable{{
      {"utf-8", "UTF-8"},
      {"utf8", "UTF-8"},
      {"us-ascii", "US-ASCII"},
      {"ascii", "US-ASCII"},
      // ISO-8859-1 is read as Windows-1252, the way senders who label it so actually write it.
      {"iso-8859-1", "windows-1252"},
      {"iso8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"latin-1", "windows-1252"},
      {"windows-1252", "windows-1252"},
      {"cp1252", "windows-1252"},
      {"shift_jis", "Shift_JIS"},
      {"shift-jis", "Shift_JIS"},
      {"ms_kanji", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"iso2022-jp", "ISO-2022-JP"},
      {"iso-2022-jp-2", "ISO-2022-JP"},
      {"euc-jp", "EUC-JP"},
      {"eucjp", "EUC-JP"},
      {"gb18030", "GB18030"},
  }};
  for (const Entry& entry : kTable) {
    if (entry.name == name) return entry.converter;
  }
  return std::nullopt;
}

const Regex& encodedWordPattern() {
  static const Regex pattern(R"(=\?([^?]+)\?([bBqQ])\?([^?]*)\?=)");
  return pattern;
}

const Regex& bareLinkPattern() {
  static const Regex pattern(R"(https?://\S+)");
  return pattern;
}

const Regex& repeatedSpacePattern() {
  static const Regex pattern(R"(\s{2,})");
  return pattern;
}

// Trimmed of white space that is not a line break: space separators and tabs.
std::string trimSpaces(std::string_view text) {
  const icu::UnicodeString unicode = toUnicode(text);
  auto isSpace = [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; };
  std::int32_t start = 0;
  std::int32_t end = unicode.length();
  while (start < end && isSpace(unicode.char32At(start))) start = unicode.moveIndex32(start, 1);
  while (end > start) {
    const std::int32_t previous = unicode.moveIndex32(end, -1);
    if (!isSpace(unicode.char32At(previous))) break;
    end = previous;
  }
  return toUtf8(unicode.tempSubStringBetween(start, end));
}

// The end of the tag "<br\s*/?>" at `at`, which ends a line.
std::optional<std::size_t> lineBreakTagEnd(std::string_view text, std::size_t at) {
  const std::optional<std::size_t> name = foldedLiteralEnd(text, at, "<br");
  if (!name) return std::nullopt;
  std::size_t end = whiteSpaceRunEnd(text, *name);
  if (end < text.size() && text[end] == '/') ++end;
  if (end < text.size() && text[end] == '>') return end + 1;
  return std::nullopt;
}

// The end of "</h[1-6]>" at `at`.
std::optional<std::size_t> headingEndTagEnd(std::string_view text, std::size_t at) {
  const std::optional<std::size_t> name = foldedLiteralEnd(text, at, "</h");
  if (!name || *name + 1 >= text.size()) return std::nullopt;
  if (text[*name] < '1' || text[*name] > '6' || text[*name + 1] != '>') return std::nullopt;
  return *name + 2;
}

std::optional<std::size_t> firstLiteralEnd(std::string_view text, std::size_t at,
                                           std::initializer_list<std::string_view> literals) {
  for (const std::string_view literal : literals) {
    if (const std::optional<std::size_t> end = foldedLiteralEnd(text, at, literal)) return end;
  }
  return std::nullopt;
}

// The block rules before the list item's: a line break, and the ends of paragraphs, divisions,
// sections, articles, headers, footers, headings and list items. Each is a "<" with neither "<"
// nor ">" inside up to its ">", so no two of them overlap and no replacement makes another: one
// pass gives what applying them one after another gives. Nothing folds to "/" or "b" but
// themselves, so the byte after the "<" tells which of them can apply.
std::optional<std::size_t> leadingBlockTagEnd(std::string_view text, std::size_t at) {
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  if (next == 'b' || next == 'B') return lineBreakTagEnd(text, at);
  if (next != '/') return std::nullopt;
  if (const std::optional<std::size_t> end = firstLiteralEnd(
          text, at, {"</p>", "</div>", "</section>", "</article>", "</header>", "</footer>", "</li>"}))
    return end;
  return headingEndTagEnd(text, at);
}

// The block rules after the list item's: the ends of table rows, cells, tables and lists.
std::optional<std::size_t> trailingBlockTagEnd(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at + 1] != '/') return std::nullopt;
  return firstLiteralEnd(text, at, {"</tr>", "</td>", "</table>", "</ul>", "</ol>"});
}

// Every tag `tagEnd` finds at a "<" replaced by `replacement`.
std::string replaceHtmlTags(std::string_view text, std::string_view replacement,
                            std::optional<std::size_t> (*tagEnd)(std::string_view, std::size_t)) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos;) {
    if (const std::optional<std::size_t> end = tagEnd(text, at)) {
      out.append(text, copied, at - copied);
      out.append(replacement);
      copied = *end;
      at = text.find('<', copied);
    } else {
      at = text.find('<', at + 1);
    }
  }
  out.append(text.substr(copied));
  return out;
}

// "(?is)<name.*?>.*?</name>" removed: an opening, up to the first ">" after it, up to the first
// closing tag after that. With no ">" or no closing tag after an opening there is none after any
// later opening either, so the rest stays as it is.
std::string withoutHtmlElements(std::string_view text, std::string_view opening, std::string_view closing) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos;) {
    const std::optional<std::size_t> openingEnd = foldedLiteralEnd(text, at, opening);
    if (!openingEnd) {
      at = text.find('<', at + 1);
      continue;
    }
    const std::size_t openingClose = text.find('>', *openingEnd);
    if (openingClose == std::string_view::npos) break;
    std::optional<std::size_t> closingEnd;
    for (std::size_t lt = text.find('<', openingClose + 1); lt != std::string_view::npos;
         lt = text.find('<', lt + 1)) {
      if ((closingEnd = foldedLiteralEnd(text, lt, closing))) break;
    }
    if (!closingEnd) break;
    out.append(text, copied, at - copied);
    copied = *closingEnd;
    at = text.find('<', copied);
  }
  out.append(text.substr(copied));
  return out;
}

// Whether ICU's "\b" holds right after a letter: not before a word character, nor before a
// combining mark or a format character, before which ICU never finds a boundary.
bool wordBoundaryAfterLetter(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  auto offset = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(text.data(), offset, static_cast<std::int32_t>(text.size()), c);
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR) return false;
  const bool word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                    (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 || c == 0x200C ||
                    c == 0x200D;
  return !word;
}

// "(?i)<li\b[^>]*>" replaced by an item marker: the tag runs to the first ">" after its name; with
// none there, no later item tag has one either.
std::string withListItemMarkers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos;) {
    const std::optional<std::size_t> name = foldedLiteralEnd(text, at, "<li");
    if (!name || !wordBoundaryAfterLetter(text, *name)) {
      at = text.find('<', at + 1);
      continue;
    }
    const std::size_t close = text.find('>', *name);
    if (close == std::string_view::npos) break;
    out.append(text, copied, at - copied);
    out.append("\n- ");
    copied = close + 1;
    at = text.find('<', copied);
  }
  out.append(text.substr(copied));
  return out;
}

// Runs of "\[https?://[^\s\]]+\]" removed. A link's run stops at the first white space or "]";
// when that is not a "]", every opening inside the run stops there too and fails, so the search
// goes on after it.
std::string withoutBracketedLinks(std::string_view original) {
  std::string converted;
  const std::string_view text = wellFormedUtf8(original, converted);
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (std::size_t open = text.find('['); open != std::string_view::npos;) {
    std::size_t runStart = open + 1;
    if (text.substr(runStart).starts_with("http")) {
      runStart += 4;
      if (runStart < text.size() && text[runStart] == 's') ++runStart;
      if (!text.substr(runStart).starts_with("://")) runStart = std::string_view::npos;
    } else {
      runStart = std::string_view::npos;
    }
    if (runStart == std::string_view::npos) {
      open = text.find('[', open + 1);
      continue;
    }
    runStart += 3;
    std::size_t runEnd = runStart;
    while (runEnd < text.size() && text[runEnd] != ']' && whiteSpaceRunEnd(text, runEnd) == runEnd) {
      runEnd +=
          static_cast<std::size_t>(U8_COUNT_TRAIL_BYTES_UNSAFE(static_cast<std::uint8_t>(text[runEnd]))) + 1;
    }
    if (runEnd == runStart) {
      open = text.find('[', open + 1);
    } else if (runEnd < text.size() && text[runEnd] == ']') {
      out.append(text, copied, open - copied);
      copied = runEnd + 1;
      changed = true;
      open = text.find('[', copied);
    } else {
      open = text.find('[', runEnd);
    }
  }
  if (!changed) return std::string(original);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string MailTextDecoding::decodeTextBody(std::string_view bytes,
                                             const std::optional<std::string>& charset,
                                             const std::optional<std::string>& transferEncoding) {
  return decodeTextData(decodeContentTransferEncoding(bytes, transferEncoding), charset);
}

std::string MailTextDecoding::decodeContentTransferEncoding(
    std::string_view bytes, const std::optional<std::string>& transferEncoding) {
  if (!transferEncoding) return std::string(bytes);
  const std::string name = lowercasedTrimmed(*transferEncoding);
  if (name == "base64") {
    if (auto decoded = decodeLenientBase64(bytes)) return std::move(*decoded);
    return std::string(bytes);
  }
  if (name == "quoted-printable") return decodeQuotedPrintable(bytes);
  return std::string(bytes);
}

std::string MailTextDecoding::decodeQuotedPrintable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c != '=') {
      out.push_back(c);
      i += 1;
      continue;
    }
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
      i += 3;
      continue;
    }
    if (i + 2 < bytes.size()) {
      const int high = hexValue(static_cast<unsigned char>(bytes[i + 1]));
      const int low = hexValue(static_cast<unsigned char>(bytes[i + 2]));
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 3;
        continue;
      }
    }
    out.push_back('=');
    i += 1;
  }
  return out;
}

std::string MailTextDecoding::decodeTextData(std::string_view bytes,
                                             const std::optional<std::string>& charset) {
  if (charset) {
    const std::string name = lowercasedTrimmed(*charset);
    if (auto converter = tableConverter(name)) {
      if (auto text = decodedStrictly(bytes, *converter)) return std::move(*text);
    } else if (!name.empty()) {
      // A charset the table does not list but ICU knows (koi8-r, iso-8859-5, …) reads better
      // through its own converter than through the Western fallbacks.
      if (auto text = decodedStrictly(bytes, name.c_str())) return std::move(*text);
    }
  }
  for (const char* fallback : {"UTF-8", "windows-1252", "Shift_JIS", "ISO-2022-JP"}) {
    if (auto text = decodedStrictly(bytes, fallback)) return std::move(*text);
  }
  return toUtf8(toUnicode(bytes));
}

std::optional<std::string> MailTextDecoding::decodeHeaderValue(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string decoded = trimWhitespaceAndNewlines(decodeRFC2047Value(*value));
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

std::string MailTextDecoding::decodeRFC2047Value(std::string_view value) {
  const std::vector<Regex::Match> matches = encodedWordPattern().allMatches(value);
  if (matches.empty()) return std::string(value);
  // Match offsets count UTF-16 units, so the value is walked in that form.
  const icu::UnicodeString unicode = toUnicode(value);
  std::string out;
  std::int32_t cursor = 0;
  bool previousWasEncodedWord = false;
  for (const Regex::Match& match : matches) {
    const std::string between = toUtf8(unicode.tempSubStringBetween(cursor, match.utf16Start));
    if (!(previousWasEncodedWord && isBlank(between))) out += between;
    const std::optional<std::string> decoded =
        decodeEncodedWord(match.groups[0].value_or(""), asciiLowercased(match.groups[1].value_or("")),
                          match.groups[2].value_or(""));
    out += decoded ? *decoded : match.text;
    cursor = match.utf16Start + match.utf16Length;
    previousWasEncodedWord = true;
  }
  out += toUtf8(unicode.tempSubString(cursor));
  return out;
}

std::optional<std::string> MailTextDecoding::decodeEncodedWord(std::string_view charset,
                                                               std::string_view encoding,
                                                               std::string_view text) {
  std::optional<std::string> bytes;
  if (encoding == "b") {
    bytes = decodeStrictBase64(text);
  } else if (encoding == "q") {
    std::string spaced(text);
    for (char& c : spaced) {
      if (c == '_') c = ' ';
    }
    bytes = decodeQuotedPrintable(spaced);
  }
  if (!bytes) return std::nullopt;
  return decodeTextData(*bytes, std::string(charset));
}

std::string MailTextDecoding::cleanPlaintext(std::string_view text) { return normalizePlaintext(text); }

std::string MailTextDecoding::normalizePlaintext(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified.push_back(text[i]);
    }
  }

  std::vector<std::string> lines;
  bool previousBlank = false;
  std::size_t start = 0;
  while (start <= unified.size()) {
    std::size_t end = unified.find('\n', start);
    if (end == std::string::npos) end = unified.size();
    const std::string trimmed =
        trimWhitespaceAndNewlines(std::string_view(unified).substr(start, end - start));
    std::string cleaned;
    if (!trimmed.empty()) cleaned = collapseSpaces(dropInlineURLs(trimmed));
    if (cleaned.empty()) {
      if (!previousBlank && !lines.empty()) lines.emplace_back();
      previousBlank = true;
    } else if (!isFooterNoise(trimmed)) {
      lines.push_back(std::move(cleaned));
      previousBlank = false;
    }
    start = end + 1;
  }

  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  while (last > first && lines[last - 1].empty()) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string MailTextDecoding::dropInlineURLs(std::string_view line) {
  const std::string withoutBracketed = withoutBracketedLinks(line);
  return trimSpaces(bareLinkPattern().replaceAll(withoutBracketed, ""));
}

std::string MailTextDecoding::collapseSpaces(std::string_view line) {
  return repeatedSpacePattern().replaceAll(line, " ");
}

bool MailTextDecoding::isFooterNoise(std::string_view line) {
  static constexpr std::array<std::string_view, 10> kFooterPhrases{
      "unsubscribe",   "manage preferences", "manage subscription", "view in browser",   "privacy policy",
      "terms of sale", "report a problem",   "turn off renewal",    "view your account", "support"};
  if (!bareLinkPattern().containsMatch(line)) return false;
  icu::UnicodeString unicode = toUnicode(line);
  unicode.toLower(icu::Locale::getRoot());
  const std::string lowered = toUtf8(unicode);
  for (const std::string_view phrase : kFooterPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string MailTextDecoding::stripHTML(std::string_view html) {
  // Each step reads what the one before left (a removed script can join the text around it into a
  // tag), so they stay separate passes, each linear.
  std::string converted;
  const std::string_view text = wellFormedUtf8(html, converted);
  std::string stripped =
      withoutHtmlElements(withoutHtmlElements(text, "<script", "</script>"), "<style", "</style>");
  stripped = replaceHtmlTags(stripped, "\n", leadingBlockTagEnd);
  stripped = withListItemMarkers(stripped);
  stripped = replaceHtmlTags(stripped, "\n", trailingBlockTagEnd);
  // References are read only once the tags are gone: "&lt;b&gt;" is text about a tag, not one.
  return normalizePlaintext(decodeHtmlCharacterReferences(replaceAngleTags(stripped, " ")));
}

}  // namespace quorvel
