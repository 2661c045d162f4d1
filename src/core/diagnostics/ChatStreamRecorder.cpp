/*
 * Decides whether chat events are recorded, shortens texts for previews, and passes events to a
 * JsonLinesRecorder. The switch is checked on the producer's thread, while JSON encoding and file
 * work run later on the recorder's serial queue. The file is opened by the first line that gets
 * there, so a run with recording off creates none.
 */
#include "core/diagnostics/ChatStreamRecorder.h"

#include <chrono>
#include <utility>

#include "core/json/JsonLinesFile.h"
#include "core/settings/EnvironmentSwitch.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/SerialQueue.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// Byte offset after the first `count` grapheme clusters, or nothing when the text has no more
// than `count` of them.
std::optional<std::size_t> offsetAfterCharacters(std::string_view text, std::int64_t count) {
  const std::size_t kept = characterPrefix(text, count).size();
  // Equal sizes mean that nothing was cut, so the caller adds no marker.
  if (kept == text.size()) return std::nullopt;
  return kept;
}

}  // namespace

bool ChatDebugFlags::enabled() {
  // The static is initialised once, even with concurrent first calls, so later changes to the
  // environment have no effect.
  static const bool value = environmentSwitch(kEnvironmentVariable);
  return value;
}

bool ChatStreamRecording::enabled(const platform::UserDefaults& defaults) {
  return ChatDebugFlags::enabled() || defaults.boolean(kDebugChunksKey);
}

bool ChatStreamRecording::enabled() { return enabled(platform::UserDefaults::standard()); }

std::optional<std::string> ChatStreamRecording::preview(std::optional<std::string_view> text,
                                                        std::int64_t limit) {
  if (!text) return std::nullopt;
  // With limit 3, "abcde" becomes "abc" plus the marker and "abc" stays whole, so a shortened
  // result is longer than the limit. A negative limit acts as 0: non-empty text leaves only the
  // marker.
  auto cut = offsetAfterCharacters(*text, limit < 0 ? 0 : limit);
  if (!cut) return std::string(*text);
  return std::string(text->substr(0, *cut)) + std::string(kTruncationMarker);
}

ChatStreamRecorder& ChatStreamRecorder::shared() {
  // Left undestroyed on purpose, since work on the global pool may still use it while the process
  // exits.
  static auto* recorder =
      new ChatStreamRecorder(platform::UserDefaults::standard(), platform::Clock::system(),
                             std::make_unique<platform::SerialQueue>(
                                 std::string(kQueueLabel), platform::GlobalQueue::shared().executor()),
                             [] { return ChatStreamRecording::enabled(); });
  return *recorder;
}

std::string ChatStreamRecorder::fileName(std::chrono::system_clock::time_point now) {
  // The cast drops the fraction, so 1700000000.9 gives 1700000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::string(kFilePrefix) + std::to_string(seconds) + std::string(kFileExtension);
}

ChatStreamRecorder::ChatStreamRecorder(platform::UserDefaults& defaults, platform::Clock& clock,
                                       std::unique_ptr<platform::SerialQueue> queue, EnabledCheck enabled,
                                       std::optional<std::filesystem::path> folder)
    : enabled_(std::move(enabled)),
      recorder_("ChatStreamRecorder", std::string(kLastPathKey), defaults, std::move(queue),
                [&clock, folder = std::move(folder)] {
                  // Chat text is private: the file lives in the per-user 0700 folder, never beside
                  // other users' files.
                  const std::filesystem::path directory =
                      folder ? *folder : platform::privateTemporaryDirectory();
                  return JsonLinesFile::create(directory / fileName(clock.wallNow()));
                }) {}

void ChatStreamRecorder::record(ChatStreamEvent event) {
  if (!enabled_()) return;
  // The event moves into the encoder, so the producer pays for neither toJson nor dump. dump
  // throws on text that is not valid UTF-8, which costs that one line. An event already queued is
  // written even if recording is then turned off.
  recorder_.append([event = std::move(event)] { return event.toJson().dump(); });
}

}  // namespace quorvel
