// Chat stream recording for developers: with QUORVEL_CHAT_DEBUG set (to anything but "0") or the
// setting "openrouterStreamDebugChunks" on, the chat's producers record ChatStreamEvents, written
// as JSON lines to "quorvel_chat_stream_<seconds>.jsonl" in the user's private temporary folder,
// one file per run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/diagnostics/ChatStreamEvent.h"
#include "core/diagnostics/JsonLinesRecorder.h"

namespace quorvel {
namespace platform {
class Clock;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class ChatDebugFlags {
 public:
  static constexpr const char* kEnvironmentVariable = "QUORVEL_CHAT_DEBUG";

  ChatDebugFlags() = delete;

  // Read from the environment once.
  static bool enabled();
};

class ChatStreamRecording {
 public:
  static constexpr std::string_view kDebugChunksKey = "openrouterStreamDebugChunks";
  static constexpr std::string_view kTruncationMarker = "\u2026(truncated)";

  ChatStreamRecording() = delete;

  // Read at every call: the chat debug switch, or else the setting.
  static bool enabled(const platform::UserDefaults& defaults);
  static bool enabled();

  // Nothing for nothing; the text when it has at most limit characters (user-perceived
  // characters, not bytes); else its first limit characters and "…(truncated)".
  static std::optional<std::string> preview(std::optional<std::string_view> text, std::int64_t limit);
};

class ChatStreamRecorder {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.chat.stream-recorder";
  static constexpr std::string_view kFilePrefix = "quorvel_chat_stream_";
  static constexpr std::string_view kFileExtension = ".jsonl";
  static constexpr std::string_view kLastPathKey = "lastChatStreamRecordingPath";

  using EnabledCheck = std::function<bool()>;

  // On the standard settings, the system clock and a queue over the global pool; never destroyed.
  static ChatStreamRecorder& shared();

  // The file goes to folder, or to platform::privateTemporaryDirectory() when none is given.
  // defaults and clock must outlive the recorder.
  ChatStreamRecorder(platform::UserDefaults& defaults, platform::Clock& clock,
                     std::unique_ptr<platform::SerialQueue> queue, EnabledCheck enabled,
                     std::optional<std::filesystem::path> folder = std::nullopt);

  // Returns at once; nothing happens when recording is off.
  void record(ChatStreamEvent event);

  platform::SerialQueue& queue() { return recorder_.queue(); }
  std::optional<std::filesystem::path> url() { return recorder_.filePath(); }

  // "quorvel_chat_stream_<whole seconds since 1970>.jsonl"
  static std::string fileName(std::chrono::system_clock::time_point now);

 private:
  EnabledCheck enabled_;
  JsonLinesRecorder recorder_;
};

}  // namespace quorvel
