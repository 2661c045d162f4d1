// Folder core/clips/: the clip files browsers and the phone write (their envelope, their folder, the checks
// on what they hold). It includes only platform/ and core/.
//
// The main program's reader of one browser-clip file (one JSON object per clip in the shared clip
// folder): loads and checks it, derives the page's canonical address and stable id itself, and
// offers the display name, word count and metadata the clip intake stores with the item.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/net/Url.h"

namespace quorvel {

namespace platform {
class Clock;
}

struct ChromeClipEnvelope {
  static constexpr std::string_view kErrorDomain = "ChromeClipEnvelope";
  static constexpr std::int64_t kRootNotObjectCode = 1;
  static constexpr std::int64_t kMissingURLCode = 2;
  static constexpr std::int64_t kUncanonicalizableURLCode = 3;
  static constexpr std::int64_t kEmptyContentCode = 4;
  // Arrays and objects nested deeper than kMaximumDepth: copying or writing such a value recurses
  // once per level, and a file of a few megabytes of brackets would overflow the stack.
  static constexpr std::int64_t kTooDeepCode = 5;
  static constexpr int kMaximumDepth = 256;
  // A file longer than kMaximumFileBytes is refused unread past that length: its parse, the copies
  // of its fields and the row stored from them each take a multiple of its size, and a clip of a
  // few hundred megabytes took the program past its memory. A clip of a whole page fits many
  // times over.
  static constexpr std::int64_t kTooLargeCode = 6;
  static constexpr std::size_t kMaximumFileBytes = std::size_t{8} << 20;
  static constexpr std::string_view kTooLargeDescription = "Clip file is larger than 8 MiB";
  // What a clip file past kMaximumFileBytes is renamed to in its folder, "<name>" + this, so that
  // no reader lists it again; "-2", "-3", ... follow when that name is taken.
  static constexpr std::string_view kSetAsideSuffix = ".too-large";

  std::string originalURLString;
  Url canonicalURL;
  std::string stableId;
  std::string title;    // trimmed; empty when absent
  std::string content;  // never empty, not trimmed
  std::chrono::system_clock::time_point timestamp;
  std::optional<std::string> favicon;
  std::optional<std::string> browser;
  std::optional<std::string> browserVersion;
  nlohmann::json rawMetadata;  // the file's "metadata" object; an empty object when absent
  bool isStarred = false;
  std::filesystem::path fileURL;

  // Reads the file without changing it, never more than kMaximumFileBytes and one byte of it.
  // Throws std::system_error when it cannot be read, nlohmann::json::parse_error when it is not
  // JSON, and PlatformError of kErrorDomain with the codes above when it is not a clip or is too
  // large (isTooLarge). A missing or unreadable timestamp is the clock's now.
  static ChromeClipEnvelope load(const std::filesystem::path& fileURL);
  static ChromeClipEnvelope load(const std::filesystem::path& fileURL, const platform::Clock& clock);

  // Whether the exception is load's refusal of a file past kMaximumFileBytes.
  static bool isTooLarge(const std::exception& error);
  // Renames the file within its folder to its name with kSetAsideSuffix, never over another file;
  // the new path, or nothing when no name could be given (the error in failure).
  static std::optional<std::filesystem::path> setTooLargeFileAside(const std::filesystem::path& fileURL,
                                                                   std::string& failure);

  // The title, else the canonical host, else the canonical address.
  std::string displayName() const;
  // Runs of characters without white space or line breaks.
  std::int64_t wordCount() const;
  // The item's metadata, built afresh on each call.
  nlohmann::json metadataDictionary() const;
};

// The name of the clip file of a clip taken at the UTC time text ("2025-03-04T09:15:27Z"): the
// text, "-", the last non-empty ":"-separated piece of the stable id (the whole id when it has
// none) and ".json", so names sort by clip time. Nothing when that piece could leave the folder
// (".", "..", a "/" or a NUL in it).
std::optional<std::string> clipFileName(std::string_view timestampText, std::string_view stableId);

// ISO 8601 internet date and time ("2024-05-01T14:34:56+02:00", "…Z"): full date, "T", time with
// whole seconds, "Z" or an offset with a colon. Nothing for any other form, fractional seconds
// included. Locale-free, as stored times must be.
std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view text);

// The same form in UTC with "Z", the time cut to whole seconds.
std::string formatInternetDateTime(std::chrono::system_clock::time_point time);

// The same form with fractional seconds, as stored source settings write their dates
// ("2024-05-01T12:34:56.250Z", "…56.25+02:00"): the fraction is required, one digit or more, and read
// to whole milliseconds (further digits are dropped). Nothing for a text without a fraction.
std::optional<std::chrono::system_clock::time_point> parseInternetDateTimeWithFractionalSeconds(
    std::string_view text);

// UTC with "Z" and exactly three fraction digits, the time cut to whole milliseconds.
std::string formatInternetDateTimeWithFractionalSeconds(std::chrono::system_clock::time_point time);
// The same text for a time counted in whole milliseconds, whose range reaches past the system
// clock's (about 1678 to 2262): stored far-future markers such as 9999-12-31T23:59:59 are written
// as they are instead of clamped. Years 0 to 9999.
std::string formatInternetDateTimeMilliseconds(std::chrono::sys_time<std::chrono::milliseconds> time);

}  // namespace quorvel
