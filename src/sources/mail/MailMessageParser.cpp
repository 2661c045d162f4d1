#include "sources/mail/MailMessageParser.h"

#include <functional>

#include <gmime/gmime.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/text/IcuText.h"
#include "core/text/MarkupScan.h"
#include "core/text/TextUtils.h"
#include "platform/WholeFile.h"
#include "sources/mail/EnvelopeIndexReader.h"
#include "sources/mail/MailTextDecoding.h"
#include "sources/mail/PropertyList.h"

namespace quorvel {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

struct BodyCandidate {
  std::string text;
  bool isHTML = false;
};

constexpr const char* kNoSubject = "(No Subject)";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Lower-cased as the Unicode rules say; header names and types are nearly always ASCII, which
// needs no ICU round trip.
std::string lowercased(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      icu::UnicodeString unicode = toUnicode(text);
      unicode.toLower(icu::Locale::getRoot());
      return toUtf8(unicode);
    }
  }
  return asciiLowercased(text);
}

std::string_view trimmedOf(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// Seconds since 1970 as a time the clock can hold: a number outside its range (a year beyond 2262
// in nanoseconds) or not finite names no time rather than an overflowed one.
std::optional<system_clock::time_point> timeFromSeconds(double seconds) {
  constexpr double kLimit = static_cast<double>(std::numeric_limits<system_clock::rep>::max()) /
                            static_cast<double>(system_clock::period::den) * system_clock::period::num;
  if (!std::isfinite(seconds) || std::abs(seconds) >= kLimit) return std::nullopt;
  return system_clock::time_point(
      std::chrono::round<system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// The byte count of the first line: an optional sign and decimal digits. A count too large for 64
// bits is larger than any file, a negative one counts as none.
std::optional<std::uint64_t> byteCount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else if (!overflow) {
      value = value * 10 + digit;
    }
  }
  if (negative) return 0;
  return overflow ? std::numeric_limits<std::uint64_t>::max() : value;
}

// Where the header block ends and the body begins; the whole text is headers without a blank line.
std::pair<std::size_t, std::size_t> headerSplit(std::string_view message) {
  if (const auto at = message.find("\r\n\r\n"); at != std::string_view::npos) return {at, at + 4};
  if (const auto at = message.find("\n\n"); at != std::string_view::npos) return {at, at + 2};
  return {message.size(), message.size()};
}

// The length of the line break starting at `at`, or 0: LF, CR, CR LF, VT, FF, NEL, LS, PS.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C) return 1;
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) return 2;
  if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
       static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

std::optional<std::string> header(const MailMessageParser::Headers& headers, const std::string& name) {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

// --- The MIME walk. GMime splits multipart bodies (delimiters only at line starts, nested parts
// with their own boundaries); everything a part's text depends on is read from its own header
// block by our rules, and its bytes stay as they arrived until the text toolkit decodes them.

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GOwned = std::unique_ptr<T, GObjectUnref>;

void initializeGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

MailMessageParser::Headers headersOf(GMimeObject* object) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr) return {};
  std::string block;
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* entry = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(entry);
    const char* raw = g_mime_header_get_raw_value(entry);
    block += name != nullptr ? name : "";
    block += ':';
    block += raw != nullptr ? raw : "";
    block += '\n';
  }
  return MailMessageParser::parseHeaders(block);
}

// The part's body as it stands in the message, transfer encoding and all; none for a part whose
// header block never ended (GMime keeps no content for it), which is skipped like a part without
// any type.
std::optional<std::string> contentBytes(GMimeObject* object) {
  if (!GMIME_IS_PART(object)) return std::nullopt;
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
  if (wrapper == nullptr) return std::nullopt;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(wrapper);
  if (stream == nullptr) return std::nullopt;
  std::string bytes;
  g_mime_stream_reset(stream);
  char buffer[16384];
  for (;;) {
    const gssize read = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (read <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(read));
  }
  return bytes;
}

BodyCandidate plainCandidate(std::string_view bytes, const std::optional<std::string>& charset,
                             const std::optional<std::string>& transferEncoding) {
  return {
      MailTextDecoding::cleanPlaintext(MailTextDecoding::decodeTextBody(bytes, charset, transferEncoding)),
      false};
}

BodyCandidate htmlCandidate(std::string_view bytes, const std::optional<std::string>& charset,
                            const std::optional<std::string>& transferEncoding) {
  return {MailTextDecoding::stripHTML(MailTextDecoding::decodeTextBody(bytes, charset, transferEncoding)),
          true};
}

// A body that is not split into parts.
std::optional<BodyCandidate> singlePartCandidate(std::string_view bytes, std::string_view lowered,
                                                 const std::optional<std::string>& charset,
                                                 const std::optional<std::string>& transferEncoding) {
  if (contains(lowered, "text/plain")) return plainCandidate(bytes, charset, transferEncoding);
  if (contains(lowered, "text/html")) return htmlCandidate(bytes, charset, transferEncoding);
  return std::nullopt;
}

// The first text/plain part with text, depth first; else the first text/html part; else the first
// empty text/plain part.
std::optional<BodyCandidate> walkMultipart(GMimeMultipart* multipart) {
  std::optional<BodyCandidate> plain;
  std::optional<BodyCandidate> html;
  const int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) {
    GMimeObject* child = g_mime_multipart_get_part(multipart, i);
    const MailMessageParser::Headers headers = headersOf(child);
    const std::string type = header(headers, "content-type").value_or("");
    const std::string partLowered = lowercased(type);
    if (MailMessageParser::isSignaturePart(partLowered)) continue;
    const std::optional<std::string> charset = MailMessageParser::charsetValue(type);
    const std::optional<std::string> transferEncoding = header(headers, "content-transfer-encoding");

    if (contains(partLowered, "multipart")) {
      std::optional<BodyCandidate> nested;
      if (GMIME_IS_MULTIPART(child)) {
        nested = walkMultipart(GMIME_MULTIPART(child));
      } else if (const std::optional<std::string> bytes = contentBytes(child)) {
        nested = singlePartCandidate(*bytes, partLowered, charset, transferEncoding);
      }
      if (!nested) continue;
      if (nested->isHTML) {
        if (!html) html = std::move(nested);
      } else if (!isBlank(nested->text)) {
        return nested;
      } else if (!plain) {
        plain = std::move(nested);
      }
    } else if (contains(partLowered, "text/plain")) {
      const std::optional<std::string> bytes = contentBytes(child);
      if (!bytes) continue;
      BodyCandidate candidate = plainCandidate(*bytes, charset, transferEncoding);
      if (!isBlank(candidate.text)) return candidate;
      if (!plain) plain = std::move(candidate);
    } else if (contains(partLowered, "text/html")) {
      if (html) continue;
      if (const std::optional<std::string> bytes = contentBytes(child))
        html = htmlCandidate(*bytes, charset, transferEncoding);
    }
  }
  if (html) return html;
  return plain;
}

// The body split under the boundary the top-level header names (read by our rules, so GMime gets
// it as a quoted parameter of a plain multipart type).
std::optional<BodyCandidate> multipartCandidate(std::string_view body, const std::string& boundary) {
  initializeGMime();
  std::string escaped;
  for (const char c : boundary) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string document = "Content-Type: multipart/mixed; boundary=\"" + escaped + "\"\r\n\r\n";
  document.append(body);
  GOwned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(document.data(), document.size()));
  GOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GOwned<GMimeObject> root(g_mime_parser_construct_part(parser.get(), nullptr));
  if (!root || !GMIME_IS_MULTIPART(root.get())) return std::nullopt;
  return walkMultipart(GMIME_MULTIPART(root.get()));
}

std::optional<BodyCandidate> extractBodyCandidate(std::string_view bodyData, std::string_view mimeType,
                                                  const std::optional<std::string>& boundary,
                                                  const std::optional<std::string>& charset,
                                                  const std::optional<std::string>& transferEncoding) {
  const std::string lowered = lowercased(mimeType);
  // An empty boundary delimits nothing: such a body is read whole.
  if (contains(lowered, "multipart") && boundary && !boundary->empty())
    return multipartCandidate(bodyData, *boundary);
  return singlePartCandidate(bodyData, lowered, charset, transferEncoding);
}

// --- Metadata.

bool isDictionary(const std::optional<PropertyList>& list) { return list && list->dictionary() != nullptr; }

// What may follow a message whose byte count is right: nothing, or (after white space) the start
// of an XML or binary property list.
bool beginsAsPropertyList(std::string_view metadata) {
  const auto start = metadata.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos) return true;
  metadata.remove_prefix(start);
  for (const std::string_view opening : {std::string_view("<?xml"), std::string_view("<!DOCTYPE"),
                                         std::string_view("<plist"), std::string_view("bplist")}) {
    if (metadata.starts_with(opening)) return true;
  }
  return false;
}

// Where the property list that ends the file begins, at or after `from`: the later of the last
// "<?xml" and the last "bplist" from which a dictionary reads; npos when neither gives one.
std::size_t trailingPropertyListStart(std::string_view all, std::size_t from) {
  std::size_t candidates[] = {all.rfind("<?xml"), all.rfind("bplist")};
  if (candidates[0] != std::string_view::npos && candidates[1] != std::string_view::npos &&
      candidates[1] > candidates[0]) {
    std::swap(candidates[0], candidates[1]);
  }
  for (const std::size_t at : candidates) {
    if (at == std::string_view::npos || at < from) continue;
    if (isDictionary(PropertyList::parse(all.substr(at)))) return at;
  }
  return std::string_view::npos;
}

// How many bytes after the first line are the message. The count decides, unless it plainly does
// not fit: one that reaches into the property list would make its XML message text, and one that
// ends before a line break the message still has would read part of the message as metadata (a
// shortened header block loses the message's id, and its item would be a second one, keyed by the
// file). Then the message runs to where the property list begins, which is what the count should
// have said. Other bytes between the message and the property list are noise, and without any
// property list a count past the end runs to the end.
std::size_t messageLength(std::string_view all, std::size_t start, std::uint64_t count,
                          std::string_view fileName) {
  const std::size_t available = all.size() - start;
  if (count <= available && beginsAsPropertyList(all.substr(start + static_cast<std::size_t>(count)))) {
    return static_cast<std::size_t>(count);
  }
  const std::size_t plist = trailingPropertyListStart(all, start);
  if (plist == std::string_view::npos) return count < available ? static_cast<std::size_t>(count) : available;
  // A property list and no message before it: nothing the count could stand for.
  if (plist == start) throw MailParserError(MailParserError::Kind::malformed);
  const std::size_t before = plist - start;
  if (count <= before) {
    const std::string_view gap = all.substr(start + static_cast<std::size_t>(count), before - count);
    if (gap.find_first_of("\r\n") == std::string_view::npos) return static_cast<std::size_t>(count);
  }
  LogWarning("MailMessageParser: the byte count " + std::to_string(count) + (fileName.empty() ? "" : " of ") +
                 std::string(fileName) + " does not fit its message; read up to the property list (" +
                 std::to_string(before) + " bytes)",
             LogCategory::mail);
  return before;
}

std::optional<PropertyList> parsePlistMetadata(std::string_view bytes) {
  const auto start = bytes.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos) return std::nullopt;
  bytes.remove_prefix(start);
  if (std::optional<PropertyList> list = PropertyList::parse(bytes); isDictionary(list)) return list;
  for (const std::string_view marker : {std::string_view("<?xml"), std::string_view("bplist")}) {
    if (const auto at = bytes.find(marker); at != std::string_view::npos) {
      if (std::optional<PropertyList> list = PropertyList::parse(bytes.substr(at)); isDictionary(list))
        return list;
    }
  }
  return std::nullopt;
}

// --- Header dates.

constexpr const char* kDatePatterns[] = {
    "EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm Z",  "EEE, dd MMM yyyy HH:mm:ss zzz",
    "EEE, dd MMM yyyy HH:mm zzz",  "EEE, dd MMM yyyy HH:mm:ss", "EEE, dd MMM yyyy HH:mm",
    "dd MMM yyyy HH:mm:ss Z",      "dd MMM yyyy HH:mm Z",       "dd MMM yyyy HH:mm:ss",
    "dd MMM yyyy HH:mm",           "EEE MMM dd HH:mm:ss yyyy",  "EEE MMM d HH:mm:ss yyyy",
    "yyyy-MM-dd HH:mm:ss Z",       "yyyy-MM-dd HH:mm Z",        "yyyy/MM/dd HH:mm:ss Z",
    "yyyy/MM/dd HH:mm Z",          "MM/dd/yyyy HH:mm:ss Z",     "MM/dd/yyyy HH:mm Z",
};
// Date and time with a space between them, fractional seconds and a zone of "Z" or "+HH:MM".
constexpr const char* kIsoPattern = "yyyy-MM-dd HH:mm:ss.SSSXXX";

// A non-lenient ICU formatter wants both digits of "dd", yet Internet dates write days below ten
// with one ("Sat, 4 Nov 2023"); "d" reads one or two and is as strict otherwise.
std::string withOneOrTwoDigitDays(std::string pattern) {
  for (auto at = pattern.find("dd"); at != std::string::npos; at = pattern.find("dd", at + 1))
    pattern.erase(at, 1);
  return pattern;
}

// Formatters are costly to build and not safe to share, so each thread keeps its own: the ISO form
// first, then the Internet and Unix forms in their order.
const std::vector<std::unique_ptr<icu::SimpleDateFormat>>& dateFormatters() {
  thread_local const std::vector<std::unique_ptr<icu::SimpleDateFormat>> formatters = [] {
    std::vector<std::unique_ptr<icu::SimpleDateFormat>> made;
    const icu::Locale posix("en_US_POSIX");
    std::vector<std::string> patterns{kIsoPattern};
    for (const char* pattern : kDatePatterns) patterns.push_back(withOneOrTwoDigitDays(pattern));
    for (const std::string& pattern : patterns) {
      UErrorCode status = U_ZERO_ERROR;
      auto formatter =
          std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), posix, status);
      if (U_FAILURE(status)) continue;
      formatter->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
      formatter->setLenient(false);
      made.push_back(std::move(formatter));
    }
    return made;
  }();
  return formatters;
}

std::optional<system_clock::time_point> parseWholly(const icu::SimpleDateFormat& formatter,
                                                    const icu::UnicodeString& text) {
  icu::ParsePosition position(0);
  const UDate date = formatter.parse(text, position);
  if (position.getErrorIndex() >= 0 || position.getIndex() != text.length()) return std::nullopt;
  return timeFromSeconds(date / 1000.0);
}

}  // namespace

MailParserError::MailParserError(Kind kind)
    : std::runtime_error(kind == Kind::malformed ? "malformed" : "unreadable"), kind_(kind) {}

const MailMessageParser& MailMessageParser::shared() {
  static const MailMessageParser* const parser = new MailMessageParser();
  return *parser;
}

void MailMessageParser::clearCaches() { EnvelopeIndexReader::shared().clearCaches(); }

std::optional<EnvelopeIndexMessageStatus> MailMessageParser::envelopeIndexMessageStatus(
    const fs::path& messageFile) const {
  return EnvelopeIndexReader::shared().envelopeIndexMessageStatus(messageFile);
}

EnvelopeIndexLookup MailMessageParser::lookUpEnvelopeIndexStatus(const fs::path& messageFile) const {
  return EnvelopeIndexReader::shared().lookUpMessageStatus(messageFile);
}

ParsedMailMessage MailMessageParser::parseEmlx(const fs::path& at,
                                               const std::optional<std::string>& mailbox) const {
  const std::string bytes = platform::readWholeFile(at);
  return parseEmlxBytes(
      bytes, mailbox, [&] { return EnvelopeIndexReader::shared().envelopeIndexDates(at); }, at.string());
}

ParsedMailMessage MailMessageParser::parseEmlxBytes(
    std::string_view all, const std::optional<std::string>& mailbox,
    const std::function<EnvelopeIndexReader::EnvelopeDates()>& envelopeDates, std::string_view fileName) {
  const auto lineFeed = all.find('\n');
  if (lineFeed == std::string_view::npos) throw MailParserError(MailParserError::Kind::malformed);
  const std::string_view firstLine = all.substr(0, lineFeed);
  if (!isValidUtf8(firstLine)) throw MailParserError(MailParserError::Kind::malformed);
  const std::optional<std::uint64_t> count = byteCount(trimmedView(firstLine));
  if (!count) throw MailParserError(MailParserError::Kind::malformed);
  const std::size_t start = lineFeed + 1;
  if (*count == 0) throw MailParserError(MailParserError::Kind::malformed);
  const std::size_t length = messageLength(all, start, *count, fileName);
  if (length == 0) throw MailParserError(MailParserError::Kind::malformed);
  const std::string_view message = all.substr(start, length);
  const std::string_view metadata = all.substr(start + length);

  const auto [headerEnd, bodyStart] = headerSplit(message);
  const Headers headers = parseHeaders(toUtf8(toUnicode(message.substr(0, headerEnd))));
  const std::string_view body = message.substr(bodyStart);

  const std::string contentType = header(headers, "content-type").value_or("");
  ParsedMailMessage parsed;
  parsed.subject = MailTextDecoding::decodeHeaderValue(header(headers, "subject")).value_or(kNoSubject);
  parsed.from = MailTextDecoding::decodeHeaderValue(header(headers, "from"));
  parsed.to = MailTextDecoding::decodeHeaderValue(header(headers, "to"));
  parsed.cc = MailTextDecoding::decodeHeaderValue(header(headers, "cc"));
  parsed.messageId = normalizedMessageId(header(headers, "message-id"));
  parsed.mailbox = mailbox;
  parsed.body = extractBody(body, contentType, boundaryValue(contentType), charsetValue(contentType),
                            header(headers, "content-transfer-encoding"));

  const std::optional<PropertyList> plist = parsePlistMetadata(metadata);
  const auto plistDate = [&](std::string_view key) {
    return plist ? parsePlistDateValue(plist->find(key)) : std::nullopt;
  };
  const std::optional<system_clock::time_point> plistSent = plistDate("date-sent");
  const std::optional<system_clock::time_point> plistReceived = plistDate("date-received");
  const EnvelopeIndexReader::EnvelopeDates envelope = envelopeDates();
  std::optional<std::optional<system_clock::time_point>> headerDate;
  const auto dateHeader = [&] {
    if (!headerDate) headerDate = parseDate(header(headers, "date"), true);
    return *headerDate;
  };
  const auto firstOf = [](std::initializer_list<std::optional<system_clock::time_point>> dates) {
    for (const auto& date : dates) {
      if (date) return date;
    }
    return std::optional<system_clock::time_point>();
  };
  parsed.date = firstOf({plistSent, envelope.received, envelope.sent, plistReceived});
  if (!parsed.date) parsed.date = dateHeader();
  parsed.sentDate = firstOf({plistSent, envelope.sent});
  if (!parsed.sentDate) parsed.sentDate = dateHeader();
  return parsed;
}

MailMessageParser::Headers MailMessageParser::parseHeaders(std::string_view text) {
  Headers headers;
  std::optional<std::string> current;
  const auto handleLine = [&](std::string_view line) {
    if (line.empty()) return;
    if ((line.front() == ' ' || line.front() == '\t') && current) {
      std::string& value = headers[*current];
      value += ' ';
      value += trimmedView(line);
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = lowercased(line.substr(0, colon));
    headers[name] = std::string(trimmedOf(line.substr(colon + 1), " \t"));
    current = std::move(name);
  };
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t breakLength = lineBreakLength(text, i); breakLength > 0) {
      handleLine(text.substr(lineStart, i - lineStart));
      i += breakLength;
      lineStart = i;
    } else {
      ++i;
    }
  }
  handleLine(text.substr(lineStart));
  return headers;
}

std::optional<std::string> MailMessageParser::boundaryValue(std::string_view contentType) {
  const std::string lowered = asciiLowercased(contentType);
  const auto at = lowered.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = contentType.substr(at + std::string_view("boundary=").size());
  if (rest.starts_with('"')) {
    const auto close = rest.find('"', 1);
    rest = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  } else if (const auto semicolon = rest.find(';'); semicolon != std::string_view::npos) {
    rest = rest.substr(0, semicolon);
  }
  return std::string(trimmedOf(rest, "\"' "));
}

std::optional<std::string> MailMessageParser::charsetValue(std::string_view contentType) {
  const std::string lowered = asciiLowercased(contentType);
  const auto at = lowered.find("charset");
  if (at == std::string::npos) return std::nullopt;
  const auto equals = contentType.find('=', at);
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view rest = contentType.substr(equals + 1);
  if (const auto semicolon = rest.find(';'); semicolon != std::string_view::npos)
    rest = rest.substr(0, semicolon);
  const std::string_view value = trimmedOf(rest, " \"'");
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

bool MailMessageParser::isSignaturePart(std::string_view loweredContentType) {
  return contains(loweredContentType, "application/pkcs7-signature") ||
         contains(loweredContentType, "application/x-pkcs7-signature") ||
         contains(loweredContentType, "application/pkcs7-mime") ||
         contains(loweredContentType, "application/pgp-signature");
}

std::string MailMessageParser::extractBody(std::string_view bodyData, std::string_view mimeType,
                                           const std::optional<std::string>& boundary,
                                           const std::optional<std::string>& charset,
                                           const std::optional<std::string>& transferEncoding) {
  if (std::optional<BodyCandidate> candidate =
          extractBodyCandidate(bodyData, mimeType, boundary, charset, transferEncoding)) {
    return std::move(candidate->text);
  }
  const std::string decoded = MailTextDecoding::decodeTextBody(bodyData, charset, transferEncoding);
  if (contains(lowercased(mimeType), "text/html")) return MailTextDecoding::stripHTML(decoded);
  return MailTextDecoding::cleanPlaintext(decoded);
}

std::optional<system_clock::time_point> MailMessageParser::parsePlistDateValue(const PropertyList* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::optional<double> real = value->real()) return timeFromSeconds(*real);
  if (const std::optional<std::int64_t> integer = value->integer())
    return timeFromSeconds(static_cast<double>(*integer));
  if (const std::string* text = value->string()) {
    // The whole text must be the number: no white space around it.
    if (text->empty() || std::isspace(static_cast<unsigned char>(text->front()))) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    if (end != text->c_str() + text->size()) return std::nullopt;
    return timeFromSeconds(seconds);
  }
  return std::nullopt;
}

std::string MailMessageParser::withoutTrailingComment(std::string_view original) {
  // The comment is the last ")" with only white space after it, back to the first "(" after the
  // ")" before it, together with the white space before that "(".
  std::string converted;
  const std::string_view value = wellFormedUtf8(original, converted);
  const std::size_t close = value.rfind(')');
  if (close == std::string_view::npos || whiteSpaceRunEnd(value, close + 1) != value.size())
    return std::string(original);
  const std::size_t previousClose = close == 0 ? std::string_view::npos : value.rfind(')', close - 1);
  const std::size_t open = value.find('(', previousClose == std::string_view::npos ? 0 : previousClose + 1);
  if (open > close) return std::string(original);
  return std::string(value.substr(0, whiteSpaceRunStart(value, 0, open)));
}

std::optional<system_clock::time_point> MailMessageParser::parseDate(const std::optional<std::string>& value,
                                                                     bool logOnFailure) {
  if (!value || isBlank(*value)) return std::nullopt;
  const std::string text = withoutTrailingComment(*value);
  const icu::UnicodeString unicode = toUnicode(text);
  for (const auto& formatter : dateFormatters()) {
    if (std::optional<system_clock::time_point> date = parseWholly(*formatter, unicode)) return date;
  }
  if (logOnFailure)
    LogInfo("MailMessageParser: failed to parse Date header '" + text + "'", LogCategory::mail);
  return std::nullopt;
}

std::optional<std::string> MailMessageParser::normalizedMessageId(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string trimmed = trimWhitespaceAndNewlines(*value);
  const std::string_view bare = trimmedOf(trimmed, "<>");
  if (bare.empty()) return std::nullopt;
  return std::string(bare);
}

}  // namespace quorvel
