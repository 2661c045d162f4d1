// Signposts of the chat's performance (category "chat.perf"), on when QUORVEL_CHAT_DEBUG is set to
// anything but "0". Off, every call is one flag test; ids are still made so callers need no switch.
#pragma once

#include <optional>
#include <string_view>

#include "platform/Signpost.h"

namespace quorvel {

class ChatPerformanceSignposts {
 public:
  static constexpr std::string_view kCategory = "chat.perf";
  static constexpr std::string_view kFallbackSubsystem = "ch.halvenor.Quorvel";

  // Names in use.
  static constexpr std::string_view kChatSend = "ChatSend";
  static constexpr std::string_view kChatFinal = "ChatFinal";
  static constexpr std::string_view kMarkdownRender = "MarkdownRender";
  static constexpr std::string_view kMarkdownLayout = "MarkdownLayout";

  struct ID {
    platform::SignpostId value;
  };

  ChatPerformanceSignposts() = delete;

  // Equal to ChatDebugFlags::enabled().
  static bool enabled();

  // The program's log: the bundle identifier as subsystem, on when enabled().
  static const platform::SignpostLog& log();

  // A new id on every call; the interval begins only when the log is on.
  static ID begin(std::string_view name, const platform::SignpostLog& log = ChatPerformanceSignposts::log());
  static void end(std::string_view name, ID id,
                  const platform::SignpostLog& log = ChatPerformanceSignposts::log());
  // An empty or missing detail is an event without a message.
  static void event(std::string_view name, std::optional<std::string_view> detail = std::nullopt,
                    const platform::SignpostLog& log = ChatPerformanceSignposts::log());
};

}  // namespace quorvel
