/*
 * Writes the input to a temporary file, loads it as a clip and tests the result against the
 * reader's promises. A refusal the reader names ends the check with no finding, and a loaded clip
 * goes on through its derived values until one fails. The file path, executor and clock are shared
 * by all calls in the process, so calls must run one after another.
 */
#include "core/clips/ClipFileFuzzInput.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/PlatformError.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel {

namespace {

// One file per process, written afresh for each input.
const std::filesystem::path& clipFuzzFile() {
  // The process id keeps processes running side by side off each other's file. An empty TMPDIR
  // counts as unset.
  static const std::filesystem::path path = [] {
    const char* base = std::getenv("TMPDIR");
    return std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") /
           ("quorvel-clip-fuzz-" + std::to_string(::getpid()) + ".json");
  }();
  return path;
}

bool isClipWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::string> checkClipFileInput(std::string_view input) {
  const std::filesystem::path& path = clipFuzzFile();
  {
    // Truncation removes the tail of a longer earlier input. The enclosing block closes the
    // stream, so its buffer is written out before load opens the file.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!file) return "the input could not be written to " + path.string();
  }
  static platform::ManualExecutor executor;
  static const platform::ManualClock clock(executor);
  std::optional<ChromeClipEnvelope> loaded;
  try {
    loaded = ChromeClipEnvelope::load(path, clock);
  } catch (const PlatformError& error) {
    // The range test relies on the codes running from 1 to 6 without a gap; a code added past
    // kTooLargeCode has to widen it.
    if (error.domain != ChromeClipEnvelope::kErrorDomain ||
        error.code < ChromeClipEnvelope::kRootNotObjectCode || error.code > ChromeClipEnvelope::kTooLargeCode)
      return "a refusal outside the reader's errors: " + std::string(error.what());
    // Size must be the reason given even when the content is also bad: 8388609 bytes are one past
    // the bound, 8388608 still within it.
    if (input.size() > ChromeClipEnvelope::kMaximumFileBytes && !ChromeClipEnvelope::isTooLarge(error))
      return "a file past the clip bound refused for another reason: " + std::string(error.what());
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    // Text that is not JSON, or a number beyond a double's range (1e400).
    return std::nullopt;
  } catch (const std::exception& error) {
    return "an exception the reader does not name: " + std::string(error.what());
  }
  const ChromeClipEnvelope& clip = *loaded;
  if (input.size() > ChromeClipEnvelope::kMaximumFileBytes) return "a clip file past the bound was read";
  if (clip.content.empty()) return "a clip with empty content";
  if (!clip.title.empty() && (isClipWhiteSpace(clip.title.front()) || isClipWhiteSpace(clip.title.back())))
    return "an untrimmed title";
  if (clip.stableId.empty()) return "a clip without a stable id";
  if (clip.displayName().empty()) return "a clip without a display name";
  // Each word takes at least one byte, so "a b" has two words in three bytes.
  const std::int64_t words = clip.wordCount();
  if (words < 0 || static_cast<std::size_t>(words) > clip.content.size())
    return "a word count beyond the content";
  if (!clip.rawMetadata.is_object()) return "metadata that is not an object";
  const nlohmann::json metadata = clip.metadataDictionary();
  if (!metadata.is_object()) return "an item metadata that is not an object";
  (void)metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Having no name is a valid outcome, so only a name that was given is checked.
  if (const auto name = clipFileName(formatInternetDateTime(clip.timestamp), clip.stableId)) {
    if (name->find('/') != std::string::npos || name->find('\0') != std::string::npos ||
        !name->ends_with(".json"))
      return "a clip file name that could leave its folder: " + *name;
  }
  return std::nullopt;
}

}  // namespace quorvel
