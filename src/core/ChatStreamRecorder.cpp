/*
 * Records chat stream events as JSON text for debugging and shortens texts for previews. An event
 * passes the enabled check first and is then handed to recorder_ inside a closure; a second
 * closure, given at construction, creates the file in the chosen folder under a name made from the
 * clock. Recording is on when either the environment switch or the defaults key says so.
 */
#include "core/ChatStreamRecorder.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <chrono>
#include <utility>

#include "core/EnvironmentSwitch.h"
#include "core/JsonLinesFile.h"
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
  // Each character takes at least one byte.
  if (static_cast<std::int64_t>(text.size()) <= count) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Over UTF-8 the iterator's positions are byte offsets, so a boundary can cut the string
  // directly.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Nothing is also the answer when ICU fails, and preview then returns the text whole.
  if (U_FAILURE(status) || !characters) {
    utext_close(utext);
    return std::nullopt;
  }
  characters->setText(utext, status);
  std::optional<std::size_t> offset;
  std::int32_t boundary = characters->first();
  std::int64_t seen = 0;
  // For "añb" (4 bytes) and a count of 2 the boundaries are 0, 1, 3, so the offset is 3. A count
  // of 0 skips the loop and leaves offset 0.
  while (seen < count && boundary != icu::BreakIterator::DONE) {
    boundary = characters->next();
    if (boundary != icu::BreakIterator::DONE) ++seen;
  }
  // A boundary at the very end means the text has exactly count characters: "añ" with 2 stops at
  // byte 3 of 3 and is not cut.
  if (boundary != icu::BreakIterator::DONE && static_cast<std::size_t>(boundary) < text.size()) {
    offset = static_cast<std::size_t>(boundary);
  }
  characters.reset();
  utext_close(utext);
  return offset;
}

}  // namespace

bool ChatDebugFlags::enabled() {
  // Read once, on the first call; later changes to the environment have no effect in this process.
  static const bool value = environmentSwitch(kEnvironmentVariable);
  return value;
}

bool ChatStreamRecording::enabled(const platform::UserDefaults& defaults) {
  // Unlike the environment switch, the defaults key is asked for again on each call that gets this
  // far.
  return ChatDebugFlags::enabled() || defaults.boolean(kDebugChunksKey);
}

bool ChatStreamRecording::enabled() { return enabled(platform::UserDefaults::standard()); }

std::optional<std::string> ChatStreamRecording::preview(std::optional<std::string_view> text,
                                                        std::int64_t limit) {
  if (!text) return std::nullopt;
  // A negative limit acts as 0, which turns any non-empty text into the marker alone.
  auto cut = offsetAfterCharacters(*text, limit < 0 ? 0 : limit);
  if (!cut) return std::string(*text);
  return std::string(text->substr(0, *cut)) + std::string(kTruncationMarker);
}

ChatStreamRecorder& ChatStreamRecorder::shared() {
  // Allocated once and never deleted, so it stays usable while other statics are being destroyed.
  static auto* recorder =
      new ChatStreamRecorder(platform::UserDefaults::standard(), platform::Clock::system(),
                             std::make_unique<platform::SerialQueue>(
                                 std::string(kQueueLabel), platform::GlobalQueue::shared().executor()),
                             [] { return ChatStreamRecording::enabled(); });
  return *recorder;
}

std::string ChatStreamRecorder::fileName(std::chrono::system_clock::time_point now) {
  // The fraction is dropped: 1700000000.9 s after the epoch puts 1700000000 in the name.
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
                  // The clock is captured by reference and must outlive the recorder.
                  return JsonLinesFile::create(directory / fileName(clock.wallNow()));
                }) {}

void ChatStreamRecorder::record(ChatStreamEvent event) {
  if (!enabled_()) return;
  // The closure owns the event, and the JSON is built only when the closure runs.
  recorder_.append([event = std::move(event)] { return event.toJson().dump(); });
}

}  // namespace quorvel
