// The tail of a streamed answer's reasoning that the thinking indicator shows: the last lines and
// characters within two limits. Text cut away is gone for good, so each append costs bounded work
// however long the reasoning runs. Thread-safe: the stream appends off the main queue.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class ChatReasoningTextBuffer {
 public:
  ChatReasoningTextBuffer(std::int64_t visibleLineLimit, std::int64_t visibleCharacterLimit);

  // Appends the fragment as given and returns the new tail; nothing, and no change, for a fragment
  // of only white space and line breaks.
  std::optional<std::string> append(std::string_view fragment);

  // The last lineLimit lines (split at every line feed; a CR LF pair is no line feed), then the
  // last characterLimit user-perceived characters, starting after their first line feed when that
  // is not their first character. Limits below 1 act as 1.
  static std::string visibleTail(std::string_view text, std::int64_t lineLimit, std::int64_t characterLimit);

 private:
  const std::int64_t visibleLineLimit_;
  const std::int64_t visibleCharacterLimit_;
  std::mutex mutex_;
  std::string storage_;
};

}  // namespace quorvel
