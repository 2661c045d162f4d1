/*
 * Reads a browser clip's JSON file into a checked value and turns that value into the metadata
 * stored with the item. load() works from cheap checks to costly ones: size, nesting, parsing,
 * then the required fields, each refusal carrying its own code. Optional fields of the wrong type
 * count as absent. A caller can recognise the size refusal with isTooLarge() and move the file
 * away with setTooLargeFileAside(). The date-time readers and writers here are shared helpers,
 * with one parser and one formatter behind them.
 */
#include "core/clips/ChromeClipEnvelope.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "core/diagnostics/PlatformError.h"
#include "core/net/CanonicalURL.h"
#include "core/net/YouTubeMetadata.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/JsonNesting.h"
#include "platform/WholeFile.h"

namespace quorvel {

namespace {

using std::chrono::system_clock;

// Null when the value is not an object or lacks the key. The pointer leads into the object given,
// so that object must outlive it and stay unchanged.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A value of another type, null included, reads as absent; nothing is converted, so a number never
// becomes text.
std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> boolMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// The value of exactly `count` ASCII digits at `position`, or -1.
int digitsAt(std::string_view text, std::size_t position, std::size_t count) {
  // The caller must have checked that the text reaches position + count; there is no bounds test
  // here. Signs and spaces give -1.
  int value = 0;
  for (std::size_t i = position; i < position + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The value in at least width digits at out (a "-" first when negative); the end of what it wrote.
char* writePadded(char* out, long long value, int width) {
  char digits[24];
  const bool negative = value < 0;
  // The digits go to a scratch buffer first because the number of leading zeros depends on their
  // count. Value 7 at width 2 gives "07"; -5 at width 4 gives "-0005", the sign not counting
  // towards the width.
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, negative ? -value : value);
  if (negative) *out++ = '-';
  for (auto length = end - digits; length < width; ++length) *out++ = '0';
  return std::copy(digits, end, out);
}

// The two forms exclude each other: rejected refuses "12:00:00.5Z" because ".5Z" is no zone, and
// required refuses a time without a fraction.
enum class FractionalSeconds { rejected, required };

// The one reader of internet date-times: "YYYY-MM-DDTHH:MM:SS", then (when required) "." and one
// digit or more, then "Z" or "+HH:MM"/"-HH:MM". Digits beyond milliseconds are read and dropped.
std::optional<system_clock::time_point> parseDateTime(std::string_view text, FractionalSeconds fraction) {
  constexpr std::size_t kDateTimeLength = 19;
  // The extra character guarantees that something follows the seconds, so the read at position 19
  // below is within the text.
  if (text.size() < kDateTimeLength + 1) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  // The -1 of digitsAt() is caught here, before month and day are cast to unsigned. A leap second
  // written as 60 is refused.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches what the digit tests let through, such as month 13 or 30 February.
  if (!date.ok()) return std::nullopt;

  std::size_t position = kDateTimeLength;
  int milliseconds = 0;
  if (fraction == FractionalSeconds::required) {
    if (text[position] != '.') return std::nullopt;
    const std::size_t firstDigit = ++position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      // Only the first three digits count, which also keeps a long fraction from overflowing the
      // int: ".1239" gives 123.
      if (position - firstDigit < 3) milliseconds = milliseconds * 10 + (text[position] - '0');
      ++position;
    }
    const std::size_t digits = position - firstDigit;
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to milliseconds: ".5" was read as 5 and becomes 500.
    for (std::size_t kept = digits; kept < 3; ++kept) milliseconds *= 10;
  }

  int offsetSeconds = 0;
  const std::string_view zone = text.substr(position);
  // The zone has to be the whole rest of the text, so trailing characters make the time invalid. A
  // lower-case "z" is refused.
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const int offsetHours = digitsAt(zone, 1, 2);
    const int offsetMinutes = digitsAt(zone, 4, 2);
    if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-02:30" is -9000 seconds. The offset is
    // subtracted below because local time is UTC plus offset, so 12:00 at "+02:30" becomes 09:30
    // UTC.
    offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const std::chrono::sys_time<std::chrono::milliseconds> utc =
      std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
      std::chrono::seconds(second) + std::chrono::milliseconds(milliseconds) -
      std::chrono::seconds(offsetSeconds);
  // The system clock counts nanoseconds and ends in 1677 and 2262; a time beyond cannot be one.
  constexpr auto kEarliest = std::chrono::ceil<std::chrono::milliseconds>(system_clock::time_point::min());
  // The bounds are rounded inwards to whole milliseconds, so a time that passes the test converts
  // to the clock's finer unit without overflow.
  constexpr auto kLatest = std::chrono::floor<std::chrono::milliseconds>(system_clock::time_point::max());
  if (utc < kEarliest || utc > kLatest) return std::nullopt;
  return system_clock::time_point(utc);
}

// "YYYY-MM-DDTHH:MM:SS" of the UTC time, then ".mmm" when asked, then "Z". The time is cut (towards
// the past, also before 1970) to the last unit written.
std::string formatDateTime(std::chrono::sys_time<std::chrono::milliseconds> milliseconds,
                           bool withMilliseconds) {
  // Floor, not a cast, which would round towards zero: one millisecond before 1970 gives second -1
  // and day -1, and so "1969-12-31T23:59:59.999Z" with milliseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(milliseconds);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(seconds - days);
  // Written into one buffer and copied out once: the web answers write one for every item listed.
  char text[64];
  char* out = writePadded(text, static_cast<int>(date.year()), 4);
  *out++ = '-';
  out = writePadded(out, static_cast<unsigned>(date.month()), 2);
  *out++ = '-';
  out = writePadded(out, static_cast<unsigned>(date.day()), 2);
  *out++ = 'T';
  out = writePadded(out, clock.hours().count(), 2);
  *out++ = ':';
  out = writePadded(out, clock.minutes().count(), 2);
  *out++ = ':';
  out = writePadded(out, clock.seconds().count(), 2);
  if (withMilliseconds) {
    *out++ = '.';
    // Never negative, since seconds was rounded down from the same value.
    out = writePadded(out, (milliseconds - seconds).count(), 3);
  }
  *out++ = 'Z';
  return std::string(text, out);
}

}  // namespace

std::optional<system_clock::time_point> parseInternetDateTime(std::string_view text) {
  return parseDateTime(text, FractionalSeconds::rejected);
}

std::string formatInternetDateTime(system_clock::time_point time) {
  // The shared formatter takes milliseconds; the rest of the cut to whole seconds happens there.
  return formatDateTime(std::chrono::floor<std::chrono::milliseconds>(time), false);
}

std::optional<system_clock::time_point> parseInternetDateTimeWithFractionalSeconds(std::string_view text) {
  return parseDateTime(text, FractionalSeconds::required);
}

std::string formatInternetDateTimeWithFractionalSeconds(system_clock::time_point time) {
  return formatDateTime(std::chrono::floor<std::chrono::milliseconds>(time), true);
}

// Takes milliseconds directly, so a time outside the range of the system clock can be written too.
std::string formatInternetDateTimeMilliseconds(std::chrono::sys_time<std::chrono::milliseconds> time) {
  return formatDateTime(time, true);
}

// Builds "<timestamp>-<piece>.json", where the piece is the last non-empty part of the id between
// colons. For "url:abc:" the first round finds nothing after the final colon, the second takes
// "abc". An id of colons alone is used whole.
std::optional<std::string> clipFileName(std::string_view timestampText, std::string_view stableId) {
  std::string_view piece = stableId;
  std::size_t end = stableId.size();
  while (end > 0) {
    const std::size_t colon = stableId.rfind(':', end - 1);
    const std::size_t start = colon == std::string_view::npos ? 0 : colon + 1;
    if (start < end) {
      piece = stableId.substr(start, end - start);
      break;
    }
    if (colon == std::string_view::npos) break;
    end = colon;
  }
  // Refuses pieces that cannot be one plain file name: a "/" would point into another folder, and
  // a NUL would end the name early for the system.
  if (piece.empty() || piece == "." || piece == ".." || piece.find('/') != std::string_view::npos ||
      piece.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(timestampText) + "-" + std::string(piece) + ".json";
}

ChromeClipEnvelope ChromeClipEnvelope::load(const std::filesystem::path& fileURL) {
  // Supplies the system clock; the other overload lets the caller choose the time given to clips
  // without a usable timestamp.
  return load(fileURL, platform::Clock::system());
}

ChromeClipEnvelope ChromeClipEnvelope::load(const std::filesystem::path& fileURL,
                                            const platform::Clock& clock) {
  platform::FileHead head = platform::readFileHead(fileURL, kMaximumFileBytes);
  // A clip over the limit is refused before any of its text is examined.
  if (head.truncated)
    throw PlatformError(std::string(kErrorDomain), kTooLargeCode, std::string(kTooLargeDescription));
  const std::string text = std::move(head.bytes);
  // Measured on the raw text, so a deeply nested file is refused before a tree is built from it.
  if (platform::jsonNesting(text, kMaximumDepth) == platform::JsonNesting::tooDeep) {
    throw PlatformError(std::string(kErrorDomain), kTooDeepCode, "Clip file nests too deeply");
  }
  // Malformed JSON throws the library's own parse_error, not a PlatformError, so callers have to
  // expect both.
  const nlohmann::json root = nlohmann::json::parse(text);
  if (!root.is_object()) {
    throw PlatformError(std::string(kErrorDomain), kRootNotObjectCode, "Clip file root must be a dictionary");
  }
  const std::optional<std::string> urlText = stringMember(root, "url");
  if (!urlText) throw PlatformError(std::string(kErrorDomain), kMissingURLCode, "Clip is missing url");
  std::optional<CanonicalURL::Result> canonical = CanonicalURL::canonicalize(*urlText);
  if (!canonical) {
    throw PlatformError(std::string(kErrorDomain), kUncanonicalizableURLCode,
                        "Unable to canonicalize url: " + *urlText);
  }
  // A missing title is no error: it becomes empty, and displayName() falls back to the address.
  std::string title = trimWhitespaceAndNewlines(stringMember(root, "title").value_or(""));
  std::optional<std::string> content = stringMember(root, "content");
  // The content is neither trimmed nor changed; a missing, non-string or zero-length value is
  // refused.
  if (!content || content->empty()) {
    throw PlatformError(std::string(kErrorDomain), kEmptyContentCode, "Clip content is empty");
  }

  std::optional<system_clock::time_point> timestamp;
  // A missing timestamp, or one this form cannot read, leaves the value empty, and the clock's
  // time is used below.
  if (const auto text = stringMember(root, "timestamp")) timestamp = parseInternetDateTime(*text);

  // Starts as an empty object, so a missing or wrongly typed "metadata" can be queried below like
  // any other.
  nlohmann::json metadata = nlohmann::json::object();
  if (const nlohmann::json* value = member(root, "metadata"); value != nullptr && value->is_object()) {
    metadata = *value;
  }
  // The root wins whenever it holds a boolean: false there beats true in the metadata. For the
  // browser fields below the order is reversed, with the metadata asked first.
  const bool starred = boolMember(root, "starred").value_or(boolMember(metadata, "starred").value_or(false));
  std::optional<std::string> browser = stringMember(metadata, "browser");
  if (!browser) browser = stringMember(root, "browser");
  std::optional<std::string> browserVersion = stringMember(metadata, "browserVersion");
  if (!browserVersion) browserVersion = stringMember(root, "browserVersion");

  // The metadata is moved into the result, so everything read from it has to be taken out before
  // this point.
  return ChromeClipEnvelope{
      .originalURLString = canonical->originalURL.absoluteString(),
      .canonicalURL = std::move(canonical->canonicalURL),
      .stableId = std::move(canonical->stableId),
      .title = std::move(title),
      .content = std::move(*content),
      .timestamp = timestamp ? *timestamp : clock.wallNow(),
      .favicon = stringMember(root, "favicon"),
      .browser = std::move(browser),
      .browserVersion = std::move(browserVersion),
      .rawMetadata = std::move(metadata),
      .isStarred = starred,
      .fileURL = fileURL,
  };
}

bool ChromeClipEnvelope::isTooLarge(const std::exception& error) {
  const auto* refusal = dynamic_cast<const PlatformError*>(&error);
  // Both parts must match, because a code has meaning only within its domain. An error of another
  // type fails the cast and gives false.
  return refusal != nullptr && refusal->domain == kErrorDomain && refusal->code == kTooLargeCode;
}

std::optional<std::filesystem::path> ChromeClipEnvelope::setTooLargeFileAside(
    const std::filesystem::path& fileURL, std::string& failure) {
  // A bounded number of names: a folder that holds them all is one nothing more is put in.
  constexpr int kAttempts = 100;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Starts again from the original path each round, so suffixes do not pile up: the first name
    // ends in the suffix alone, the next in the suffix and "-2", the last in "-100".
    std::filesystem::path aside = fileURL;
    aside += std::string(kSetAsideSuffix);
    if (attempt > 1) aside += "-" + std::to_string(attempt);
    try {
      // The rename itself reports a taken name, so no separate existence check is needed that
      // another process could overtake.
      platform::renameWithoutReplacing(fileURL, aside);
      return aside;
    } catch (const std::system_error& error) {
      // Also set when a name was taken and a later one succeeds, so the returned path, not this
      // text, tells whether the move worked.
      failure = error.code().message();
      // Only a taken name is worth another try; any other error would meet the next name as well.
      if (error.code() != std::errc::file_exists) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string ChromeClipEnvelope::displayName() const {
  if (!title.empty()) return title;
  // The host is the second choice, the full canonical address the last.
  if (std::optional<std::string> host = canonicalURL.hostName()) return *host;
  return canonicalURL.absoluteString();
}

// The namespace is spelled out because the member of the same name hides the free function here.
std::int64_t ChromeClipEnvelope::wordCount() const { return quorvel::wordCount(content); }

nlohmann::json ChromeClipEnvelope::metadataDictionary() const {
  nlohmann::json dictionary = nlohmann::json::object();
  dictionary["url"] = originalURLString;
  dictionary["canonical_url"] = canonicalURL.absoluteString();
  dictionary["stable_id"] = stableId;
  dictionary["title"] = title;
  // Written in whole seconds, so a timestamp taken from the clock loses its fraction here.
  dictionary["timestamp"] = formatInternetDateTime(timestamp);
  // Absent optional values get no key at all, and "starred" appears only when true, so a reader
  // must treat a missing key as unset.
  if (favicon) dictionary["favicon"] = *favicon;
  if (browser) dictionary["browser"] = *browser;
  if (browserVersion) dictionary["browserVersion"] = *browserVersion;
  if (isStarred) dictionary["starred"] = true;

  // An id in the clip's own metadata comes first; the canonical address is searched only without
  // one.
  std::optional<std::string> videoId = YouTubeMetadata::videoId(rawMetadata);
  if (!videoId) {
    if (auto info = CanonicalURL::extractYouTube(canonicalURL)) videoId = std::move(info->videoId);
  }
  if (videoId) {
    dictionary["youTubeVideoId"] = *videoId;
    dictionary["isYouTubeVideo"] = true;
  } else if (boolMember(rawMetadata, "isYouTubeVideo") == true) {
    // The page may call itself a video without an id being found; the flag is then kept alone.
    dictionary["isYouTubeVideo"] = true;
  }

  for (const char* key : {"transcriptLanguage", "transcriptSource", "youtubeContentSource"}) {
    if (auto value = stringMember(rawMetadata, key)) dictionary[key] = std::move(*value);
  }
  if (const nlohmann::json* segments = member(rawMetadata, "transcriptSegments")) {
    // Copied as it stands, whatever its JSON type, unlike the text fields above, which must be
    // strings.
    dictionary["transcriptSegments"] = *segments;
  }
  // False is written too, so a transcript known to be present differs from one nothing was said
  // about.
  if (auto missing = boolMember(rawMetadata, "transcriptMissing")) dictionary["transcriptMissing"] = *missing;
  // Keeps the complete original metadata beside the selected fields, including keys not picked out
  // above.
  if (!rawMetadata.empty()) dictionary["source_metadata"] = rawMetadata;
  return dictionary;
}

}  // namespace quorvel
