#include "knowledge/chat/ChatReasoningTextBuffer.h"

#include <algorithm>
#include <vector>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// A line feed that is not the second half of a CR LF pair, which is one character of its own.
bool isReasoningLineFeed(std::string_view text, std::size_t position) {
  return text[position] == '\n' && (position == 0 || text[position - 1] != '\r');
}

}  // namespace

ChatReasoningTextBuffer::ChatReasoningTextBuffer(std::int64_t visibleLineLimit,
                                                 std::int64_t visibleCharacterLimit)
    : visibleLineLimit_(visibleLineLimit), visibleCharacterLimit_(visibleCharacterLimit) {}

std::optional<std::string> ChatReasoningTextBuffer::append(std::string_view fragment) {
  if (trimmedView(fragment).empty()) return std::nullopt;
  const std::lock_guard lock(mutex_);
  storage_.append(fragment);
  storage_ = visibleTail(storage_, visibleLineLimit_, visibleCharacterLimit_);
  return storage_;
}

std::string ChatReasoningTextBuffer::visibleTail(std::string_view text, std::int64_t lineLimit,
                                                 std::int64_t characterLimit) {
  const std::int64_t lines = std::max<std::int64_t>(lineLimit, 1);
  const std::int64_t characters = std::max<std::int64_t>(characterLimit, 1);

  std::vector<std::size_t> lineFeeds;
  for (std::size_t position = 0; position < text.size(); ++position) {
    if (isReasoningLineFeed(text, position)) lineFeeds.push_back(position);
  }
  std::string_view kept = text;
  // k line feeds make k + 1 lines; the last L lines start after line feed number k - L.
  if (static_cast<std::int64_t>(lineFeeds.size()) + 1 > lines) {
    kept = text.substr(lineFeeds[lineFeeds.size() - static_cast<std::size_t>(lines)] + 1);
  }

  const std::int64_t count = characterCount(kept);
  if (count <= characters) return std::string(kept);
  const std::string_view tail = kept.substr(characterPrefix(kept, count - characters).size());
  for (std::size_t position = 0; position < tail.size(); ++position) {
    if (!isReasoningLineFeed(tail, position)) continue;
    if (position == 0) break;
    return std::string(tail.substr(position + 1));
  }
  return std::string(tail);
}

}  // namespace quorvel
