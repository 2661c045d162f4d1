#include "core/net/WebAnswerText.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// What the MIME sniffing standard's "resource header" is: the bytes it judges a resource by.
constexpr std::size_t kSniffedBytes = 512;
// How far browsers look for a page's <meta> before they parse it.
constexpr std::size_t kPrescanBytes = 1024;

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view lowerPrefix) {
  if (text.size() - std::min(at, text.size()) < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

std::string_view unquoted(std::string_view value) {
  value = asciiTrimmedView(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return asciiTrimmedView(value);
}

// The labels browsers read as windows-1252, which pages declaring ISO Latin-1 or ASCII mean.
constexpr std::array<std::string_view, 17> kWindows1252Labels = {
    "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
    "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
    "us-ascii",       "windows-1252", "x-cp1252",
};

// What windows-1252 gives for 0x80 to 0x9F; the five bytes it leaves unassigned read as the C1
// controls of the same number, as browsers read them.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Single-byte text, each byte one code point: ISO Latin-1, or windows-1252 with its own 0x80-0x9F.
std::string singleByteText(std::string_view bytes, bool windows1252) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 4);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool remapped = windows1252 && byte >= 0x80 && byte <= 0x9F;
    appendUtf8(text, remapped ? kWindows1252High[byte - 0x80] : static_cast<char32_t>(byte));
  }
  return text;
}

enum class Charset { unknown, windows1252, icu };

// How a label is read: the windows-1252 family, one ICU knows, or none (a label browsers would
// ignore too).
Charset charsetOf(const std::string& label) {
  if (label.empty() || label.size() > 64 ||
      std::any_of(label.begin(), label.end(), [](char c) { return c <= ' ' || c > '~'; }))
    return Charset::unknown;
  if (std::find(kWindows1252Labels.begin(), kWindows1252Labels.end(), label) != kWindows1252Labels.end())
    return Charset::windows1252;
  UErrorCode status = U_ZERO_ERROR;
  const std::uint16_t aliases = ucnv_countAliases(label.c_str(), &status);
  return U_SUCCESS(status) && aliases > 0 ? Charset::icu : Charset::unknown;
}

// One attribute of a tag from `at`, as the prescan of the HTML standard reads it: its name in
// lower case and its value; nothing at the tag's end. `at` moves past it.
struct Attribute {
  std::string name;
  std::string_view value;
};

std::optional<Attribute> nextAttribute(std::string_view text, std::size_t& at) {
  while (at < text.size() && (isAsciiSpace(text[at]) || text[at] == '/')) ++at;
  if (at >= text.size() || text[at] == '>') return std::nullopt;
  Attribute attribute;
  while (at < text.size()) {
    const char c = text[at];
    if ((c == '=' && !attribute.name.empty()) || isAsciiSpace(c) || c == '/' || c == '>') break;
    attribute.name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    ++at;
  }
  while (at < text.size() && isAsciiSpace(text[at])) ++at;
  if (at >= text.size() || text[at] != '=') return attribute;
  ++at;
  while (at < text.size() && isAsciiSpace(text[at])) ++at;
  if (at >= text.size()) return attribute;
  const char quote = text[at];
  if (quote == '"' || quote == '\'') {
    const std::size_t end = text.find(quote, at + 1);
    if (end == std::string_view::npos) {
      at = text.size();
      return std::nullopt;
    }
    attribute.value = text.substr(at + 1, end - at - 1);
    at = end + 1;
    return attribute;
  }
  const std::size_t start = at;
  while (at < text.size() && !isAsciiSpace(text[at]) && text[at] != '>') ++at;
  attribute.value = text.substr(start, at - start);
  return attribute;
}

// The charset a meta element's content attribute names ("text/html; charset=euc-jp").
std::optional<std::string> charsetInContent(std::string_view content) {
  std::size_t at = 0;
  while (true) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = at; i + 7 <= content.size(); ++i) {
      if (startsWithIgnoringCase(content, i, "charset")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) return std::nullopt;
    at = found + 7;
    while (at < content.size() && isAsciiSpace(content[at])) ++at;
    if (at < content.size() && content[at] == '=') break;
  }
  ++at;
  while (at < content.size() && isAsciiSpace(content[at])) ++at;
  if (at >= content.size()) return std::nullopt;
  const char quote = content[at];
  if (quote == '"' || quote == '\'') {
    const std::size_t end = content.find(quote, at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(content.substr(at + 1, end - at - 1));
  }
  const std::size_t start = at;
  while (at < content.size() && !isAsciiSpace(content[at]) && content[at] != ';') ++at;
  if (at == start) return std::nullopt;
  return std::string(content.substr(start, at - start));
}

// The charset of one meta element whose attributes begin at `at`, which moves past them.
std::optional<std::string> metaElementCharset(std::string_view head, std::size_t& at) {
  bool gotPragma = false;
  bool needPragma = false;
  std::optional<std::string> charset;
  while (const std::optional<Attribute> attribute = nextAttribute(head, at)) {
    if (attribute->name == "http-equiv") {
      gotPragma = gotPragma || asciiLowercased(attribute->value) == "content-type";
    } else if (attribute->name == "content" && !charset) {
      if ((charset = charsetInContent(attribute->value))) needPragma = true;
    } else if (attribute->name == "charset" && !(charset && !needPragma)) {
      charset = std::string(attribute->value);
      needPragma = false;
    }
  }
  if (!charset || (needPragma && !gotPragma)) return std::nullopt;
  const std::string label = asciiLowercased(asciiTrimmedView(*charset));
  if (label.empty()) return std::nullopt;
  return label;
}

}  // namespace

std::optional<std::string> WebAnswerText::declaredCharset(std::string_view contentType) {
  std::size_t at = contentType.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = contentType.find(';', at + 1);
    const std::string_view parameter =
        contentType.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    at = next;
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (asciiLowercased(asciiTrimmedView(parameter.substr(0, equals))) != "charset") continue;
    const std::string_view value = unquoted(parameter.substr(equals + 1));
    if (value.empty()) return std::nullopt;
    return asciiLowercased(value);
  }
  return std::nullopt;
}

std::optional<std::string> WebAnswerText::metaCharset(std::string_view page) {
  const std::string_view head = page.substr(0, std::min(page.size(), kPrescanBytes));
  std::size_t at = 0;
  while (at < head.size()) {
    if (head.compare(at, 4, "<!--") == 0) {
      const std::size_t end = head.find("-->", at + 2);
      if (end == std::string_view::npos) return std::nullopt;
      at = end + 3;
      continue;
    }
    if (startsWithIgnoringCase(head, at, "<meta") && at + 5 < head.size() &&
        (isAsciiSpace(head[at + 5]) || head[at + 5] == '/')) {
      at += 5;
      // A label no reader knows is passed over, as browsers pass it over.
      std::optional<std::string> charset = metaElementCharset(head, at);
      if (charset && charsetOf(*charset) != Charset::unknown) return charset;
      continue;
    }
    const bool letterFollows =
        at + 1 < head.size() && ((head[at + 1] | 0x20) >= 'a' && (head[at + 1] | 0x20) <= 'z');
    const bool endTagFollows = at + 2 < head.size() && head[at + 1] == '/' &&
                               ((head[at + 2] | 0x20) >= 'a' && (head[at + 2] | 0x20) <= 'z');
    if (head[at] == '<' && (letterFollows || endTagFollows)) {
      // Another tag: its name, then its attributes, whose quoted values may hold a ">".
      at += endTagFollows ? 2 : 1;
      while (at < head.size() && !isAsciiSpace(head[at]) && head[at] != '>') ++at;
      while (nextAttribute(head, at)) {
      }
      continue;
    }
    if (head[at] == '<' && at + 1 < head.size() &&
        (head[at + 1] == '!' || head[at + 1] == '/' || head[at + 1] == '?')) {
      const std::size_t end = head.find('>', at + 1);
      if (end == std::string_view::npos) return std::nullopt;
      at = end + 1;
      continue;
    }
    ++at;
  }
  return std::nullopt;
}

namespace {

bool isBinaryByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) || (byte >= 0x1C && byte <= 0x1F);
}

}  // namespace

bool WebAnswerText::holdsBinaryBytes(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return true;
  const std::string_view header = text.substr(0, std::min(text.size(), kSniffedBytes));
  return std::any_of(header.begin(), header.end(), isBinaryByte);
}

bool WebAnswerText::holdsControlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\x1B' || isBinaryByte(c); });
}

std::optional<std::string> WebAnswerText::text(std::string_view body,
                                               const std::optional<std::string>& contentType,
                                               Undeclared undeclared) {
  const auto textual = [](std::optional<std::string> text) {
    return text && !holdsBinaryBytes(*text) ? std::move(text) : std::nullopt;
  };
  const auto marked = [&body](std::string_view mark) { return body.substr(0, mark.size()) == mark; };
  // A byte order mark names the character set whatever is declared. The UTF-8 one stays, as the
  // HTML parser reads it; the UTF-16 converter reads its mark for the byte order and drops it.
  if (marked("\xEF\xBB\xBF"))
    return textual(isValidUtf8(body) ? std::optional<std::string>(body) : std::nullopt);
  if (marked("\xFE\xFF") || marked("\xFF\xFE")) return textual(decodedStrictly(body, "UTF-16"));
  // UTF-8 that is text is hardly ever anything else, whatever a server declares.
  if (isValidUtf8(body) && !holdsBinaryBytes(body)) return std::string(body);
  bool named = false;
  for (const std::optional<std::string>& label :
       {contentType ? declaredCharset(*contentType) : std::nullopt, metaCharset(body)}) {
    if (!label) continue;
    const Charset charset = charsetOf(*label);
    if (charset == Charset::unknown) continue;
    named = true;
    std::optional<std::string> text =
        charset == Charset::windows1252 ? singleByteText(body, true) : decodedStrictly(body, label->c_str());
    if ((text = textual(std::move(text)))) return text;
  }
  if (!named && undeclared == Undeclared::latin1) return textual(singleByteText(body, false));
  return std::nullopt;
}

}  // namespace quorvel
