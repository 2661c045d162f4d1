/*
 * Escapes text for HTML and reads character references back, each in one pass from left to right
 * over the bytes. For decoding, the outer loop finds each ampersand and a helper decides whether a
 * reference starts there, returning its length and code point. A numeric reference is then mapped
 * by value, and a named one is looked up in a sorted table. Text that is no reference is copied
 * unchanged. Restoring angle brackets is a separate, narrower pass that does not use the table.
 */
#include "core/text/HtmlEscaping.h"

#include "core/text/TextUtils.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

namespace quorvel {

namespace {

// One table entry: the name without its ampersand and semicolon, case-sensitive, and the single
// code point it stands for.
struct NamedReference {
  std::string_view name;
  char32_t codePoint;
};

// The named references of HTML 4 and "apos", sorted by name (as bytes) for a binary search. These are
// the ones mail and feeds write; the longer HTML5 list adds mostly mathematical symbols.
constexpr NamedReference kNamedReferences[] = {
    {"AElig", 0xC6},     {"Aacute", 0xC1},   {"Acirc", 0xC2},    {"Agrave", 0xC0},   {"Alpha", 0x391},
    {"Aring", 0xC5},     {"Atilde", 0xC3},   {"Auml", 0xC4},     {"Beta", 0x392},    {"Ccedil", 0xC7},
    {"Chi", 0x3A7},      {"Dagger", 0x2021}, {"Delta", 0x394},   {"ETH", 0xD0},      {"Eacute", 0xC9},
    {"Ecirc", 0xCA},     {"Egrave", 0xC8},   {"Epsilon", 0x395}, {"Eta", 0x397},     {"Euml", 0xCB},
    {"Gamma", 0x393},    {"Iacute", 0xCD},   {"Icirc", 0xCE},    {"Igrave", 0xCC},   {"Iota", 0x399},
    {"Iuml", 0xCF},      {"Kappa", 0x39A},   {"Lambda", 0x39B},  {"Mu", 0x39C},      {"Ntilde", 0xD1},
    {"Nu", 0x39D},       {"OElig", 0x152},   {"Oacute", 0xD3},   {"Ocirc", 0xD4},    {"Ograve", 0xD2},
    {"Omega", 0x3A9},    {"Omicron", 0x39F}, {"Oslash", 0xD8},   {"Otilde", 0xD5},   {"Ouml", 0xD6},
    {"Phi", 0x3A6},      {"Pi", 0x3A0},      {"Prime", 0x2033},  {"Psi", 0x3A8},     {"Rho", 0x3A1},
    {"Scaron", 0x160},   {"Sigma", 0x3A3},   {"THORN", 0xDE},    {"Tau", 0x3A4},     {"Theta", 0x398},
    {"Uacute", 0xDA},    {"Ucirc", 0xDB},    {"Ugrave", 0xD9},   {"Upsilon", 0x3A5}, {"Uuml", 0xDC},
    {"Xi", 0x39E},       {"Yacute", 0xDD},   {"Yuml", 0x178},    {"Zeta", 0x396},    {"aacute", 0xE1},
    {"acirc", 0xE2},     {"acute", 0xB4},    {"aelig", 0xE6},    {"agrave", 0xE0},   {"alefsym", 0x2135},
    {"alpha", 0x3B1},    {"amp", 0x26},      {"and", 0x2227},    {"ang", 0x2220},    {"apos", 0x27},
    {"aring", 0xE5},     {"asymp", 0x2248},  {"atilde", 0xE3},   {"auml", 0xE4},     {"bdquo", 0x201E},
    {"beta", 0x3B2},     {"brvbar", 0xA6},   {"bull", 0x2022},   {"cap", 0x2229},    {"ccedil", 0xE7},
    {"cedil", 0xB8},     {"cent", 0xA2},     {"chi", 0x3C7},     {"circ", 0x2C6},    {"clubs", 0x2663},
    {"cong", 0x2245},    {"copy", 0xA9},     {"crarr", 0x21B5},  {"cup", 0x222A},    {"curren", 0xA4},
    {"dArr", 0x21D3},    {"dagger", 0x2020}, {"darr", 0x2193},   {"deg", 0xB0},      {"delta", 0x3B4},
    {"diams", 0x2666},   {"divide", 0xF7},   {"eacute", 0xE9},   {"ecirc", 0xEA},    {"egrave", 0xE8},
    {"empty", 0x2205},   {"emsp", 0x2003},   {"ensp", 0x2002},   {"epsilon", 0x3B5}, {"equiv", 0x2261},
    {"eta", 0x3B7},      {"eth", 0xF0},      {"euml", 0xEB},     {"euro", 0x20AC},   {"exist", 0x2203},
    {"fnof", 0x192},     {"forall", 0x2200}, {"frac12", 0xBD},   {"frac14", 0xBC},   {"frac34", 0xBE},
    {"frasl", 0x2044},   {"gamma", 0x3B3},   {"ge", 0x2265},     {"gt", 0x3E},       {"hArr", 0x21D4},
    {"harr", 0x2194},    {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0xED},   {"icirc", 0xEE},
    {"iexcl", 0xA1},     {"igrave", 0xEC},   {"image", 0x2111},  {"infin", 0x221E},  {"int", 0x222B},
    {"iota", 0x3B9},     {"iquest", 0xBF},   {"isin", 0x2208},   {"iuml", 0xEF},     {"kappa", 0x3BA},
    {"lArr", 0x21D0},    {"lambda", 0x3BB},  {"lang", 0x2329},   {"laquo", 0xAB},    {"larr", 0x2190},
    {"lceil", 0x2308},   {"ldquo", 0x201C},  {"le", 0x2264},     {"lfloor", 0x230A}, {"lowast", 0x2217},
    {"loz", 0x25CA},     {"lrm", 0x200E},    {"lsaquo", 0x2039}, {"lsquo", 0x2018},  {"lt", 0x3C},
    {"macr", 0xAF},      {"mdash", 0x2014},  {"micro", 0xB5},    {"middot", 0xB7},   {"minus", 0x2212},
    {"mu", 0x3BC},       {"nabla", 0x2207},  {"nbsp", 0xA0},     {"ndash", 0x2013},  {"ne", 0x2260},
    {"ni", 0x220B},      {"not", 0xAC},      {"notin", 0x2209},  {"nsub", 0x2284},   {"ntilde", 0xF1},
    {"nu", 0x3BD},       {"oacute", 0xF3},   {"ocirc", 0xF4},    {"oelig", 0x153},   {"ograve", 0xF2},
    {"oline", 0x203E},   {"omega", 0x3C9},   {"omicron", 0x3BF}, {"oplus", 0x2295},  {"or", 0x2228},
    {"ordf", 0xAA},      {"ordm", 0xBA},     {"oslash", 0xF8},   {"otilde", 0xF5},   {"otimes", 0x2297},
    {"ouml", 0xF6},      {"para", 0xB6},     {"part", 0x2202},   {"permil", 0x2030}, {"perp", 0x22A5},
    {"phi", 0x3C6},      {"pi", 0x3C0},      {"piv", 0x3D6},     {"plusmn", 0xB1},   {"pound", 0xA3},
    {"prime", 0x2032},   {"prod", 0x220F},   {"prop", 0x221D},   {"psi", 0x3C8},     {"quot", 0x22},
    {"rArr", 0x21D2},    {"radic", 0x221A},  {"rang", 0x232A},   {"raquo", 0xBB},    {"rarr", 0x2192},
    {"rceil", 0x2309},   {"rdquo", 0x201D},  {"real", 0x211C},   {"reg", 0xAE},      {"rfloor", 0x230B},
    {"rho", 0x3C1},      {"rlm", 0x200F},    {"rsaquo", 0x203A}, {"rsquo", 0x2019},  {"sbquo", 0x201A},
    {"scaron", 0x161},   {"sdot", 0x22C5},   {"sect", 0xA7},     {"shy", 0xAD},      {"sigma", 0x3C3},
    {"sigmaf", 0x3C2},   {"sim", 0x223C},    {"spades", 0x2660}, {"sub", 0x2282},    {"sube", 0x2286},
    {"sum", 0x2211},     {"sup", 0x2283},    {"sup1", 0xB9},     {"sup2", 0xB2},     {"sup3", 0xB3},
    {"supe", 0x2287},    {"szlig", 0xDF},    {"tau", 0x3C4},     {"there4", 0x2234}, {"theta", 0x3B8},
    {"thetasym", 0x3D1}, {"thinsp", 0x2009}, {"thorn", 0xFE},    {"tilde", 0x2DC},   {"times", 0xD7},
    {"trade", 0x2122},   {"uArr", 0x21D1},   {"uacute", 0xFA},   {"uarr", 0x2191},   {"ucirc", 0xFB},
    {"ugrave", 0xF9},    {"uml", 0xA8},      {"upsih", 0x3D2},   {"upsilon", 0x3C5}, {"uuml", 0xFC},
    {"weierp", 0x2118},  {"xi", 0x3BE},      {"yacute", 0xFD},   {"yen", 0xA5},      {"yuml", 0xFF},
    {"zeta", 0x3B6},     {"zwj", 0x200D},    {"zwnj", 0x200C},
};

// What HTML makes of a numeric reference: the Windows-1252 reading of 0x80 to 0x9F (what such
// pages meant), U+FFFD for zero, surrogates and anything past U+10FFFF.
char32_t numericReferenceCodePoint(std::uint32_t value) {
  // Indexed by value minus 0x80. "&#150;" is 0x96, so entry 22 gives U+2013, the en dash. The five
  // positions Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to themselves.
  static constexpr char16_t kWindows1252[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
  return static_cast<char32_t>(value);
}

// Plain range tests, not the <cctype> functions: these ignore the locale and accept a negative
// char, which bytes of UTF-8 text can be.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAsciiAlphanumeric(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The reference starting at text[at] == '&': its text's length and what it stands for, or nothing
// when it is none.
std::optional<std::pair<std::size_t, char32_t>> referenceAt(std::string_view text, std::size_t at) {
  // Only reads ahead; every length returned counts from the ampersand, so the caller can skip the
  // whole reference by adding it to its own position.
  std::size_t position = at + 1;
  if (position < text.size() && text[position] == '#') {
    ++position;
    const bool hex = position < text.size() && (text[position] == 'x' || text[position] == 'X');
    if (hex) ++position;
    const std::size_t digitsStart = position;
    // Cannot overflow: a digit is added only while the value is at most 0x10FFFF, so the largest
    // result is 0x10FFFF * 16 + 15 = 0x10FFFFFF, well inside 32 bits. Later digits are still
    // consumed, so they do not show up as text after the replacement.
    std::uint32_t value = 0;
    while (position < text.size() && (hex ? isAsciiHexDigit(text[position]) : isAsciiDigit(text[position]))) {
      const char c = text[position];
      // Setting bit 0x20 folds an upper-case hex letter to lower case, so "F" and "f" both give
      // 15.
      const std::uint32_t digit = isAsciiDigit(c) ? static_cast<std::uint32_t>(c - '0')
                                                  : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
      // Past U+10FFFF it stays past it, however many digits follow.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + digit;
      ++position;
    }
    // "&#" or "&#x" with no digit after it is ordinary text.
    if (position == digitsStart) return std::nullopt;
    // The semicolon is part of the length only when present: "&#233;" takes 6 characters and
    // "&#233" takes 5.
    if (position < text.size() && text[position] == ';') ++position;
    return std::pair{position - at, numericReferenceCodePoint(value)};
  }
  const std::size_t nameStart = position;
  // The cap of 16 bounds the work for each ampersand, which keeps decoding linear. The longest
  // name in the table, "thetasym", has 8 characters, so a longer table name is the only reason to
  // look at this limit.
  while (position < text.size() && position - nameStart < 16 && isAsciiAlphanumeric(text[position]))
    ++position;
  // Named references need their semicolon: "&copy=2" in an address is no copyright sign.
  if (position == nameStart || position >= text.size() || text[position] != ';') return std::nullopt;
  const std::string_view name = text.substr(nameStart, position - nameStart);
  // The binary search relies on the table's byte order, in which upper case sorts before lower
  // case. An entry added out of place may not be found, and can hide others.
  const auto found = std::lower_bound(
      std::begin(kNamedReferences), std::end(kNamedReferences), name,
      [](const NamedReference& entry, std::string_view wanted) { return entry.name < wanted; });
  // lower_bound gives the first name not less than the wanted one, which may be a different name,
  // so equality is checked separately.
  if (found == std::end(kNamedReferences) || found->name != name) return std::nullopt;
  // The added 1 counts the semicolon: for "&lt;" the position is 3 past the ampersand and the
  // length is 4.
  return std::pair{position + 1 - at, found->codePoint};
}

}  // namespace

std::string decodeHtmlCharacterReferences(std::string_view text) {
  std::size_t next = text.find('&');
  if (next == std::string_view::npos) return std::string(text);
  std::string out;
  // Enough for the whole result, since no reference is shorter than the UTF-8 form of what it
  // stands for; "&#0" and U+FFFD tie at 3 bytes.
  out.reserve(text.size());
  // Everything before this index has been written to the output or replaced.
  std::size_t copied = 0;
  for (; next != std::string_view::npos; next = text.find('&', next + 1)) {
    const std::optional<std::pair<std::size_t, char32_t>> reference = referenceAt(text, next);
    // The index of copied text stays where it is, so this ampersand goes out later with the plain
    // text around it.
    if (!reference) continue;
    out.append(text, copied, next - copied);
    appendUtf8(out, reference->second);
    copied = next + reference->first;
    // The loop searches from next + 1, so stepping back by one makes it start right after the
    // reference and find one that follows directly. In "&amp;lt;" the reference is 5 long, the
    // search resumes at "lt;", and the ampersand just written is never read again.
    next = copied - 1;
  }
  out.append(text.substr(copied));
  return out;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  // Going byte by byte is sound for UTF-8, because the bytes of a multi-byte character are all
  // 0x80 or above and match none of the cases. Ampersands added by the replacements go to the
  // output only, so they are not escaped twice.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        // The numeric form is used because "&apos;" is not among the named references of HTML 4.
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string htmlEscaped(std::string_view text) {
  std::string out;
  // Only a starting size; the string grows when characters are replaced by longer references.
  out.reserve(text.size());
  appendHtmlEscaped(out, text);
  return out;
}

std::string restoreAngleBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Near the end of the text compare sees fewer than 4 characters and reports a difference, so a
    // cut-off "&lt" is copied as it stands.
    if (text.compare(i, 4, "&lt;") == 0) {
      out.push_back('<');
      // Together with the loop's own step this skips the 4 characters of the reference. "&amp;lt;"
      // passes through unchanged, as "&amp;" is not read here.
      i += 3;
    } else if (text.compare(i, 4, "&gt;") == 0) {
      out.push_back('>');
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace quorvel
