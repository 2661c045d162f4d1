/*
 * Hashes a stream of typed values. Each adder turns its value into bytes for addBytes(), which
 * gathers eight at a time into a word and mixes it into the four state words. finish() works on
 * copies of the state, so it may be called between adds. Values carry no type mark, so hashes are
 * comparable only when both sides feed the same kinds of values in the same order.
 */
#include "ui/timeline/TimelineHasher.h"

#include <bit>
#include <cstring>
#include <vector>

#include "platform/Crypto.h"

namespace quorvel {

namespace {

inline void sipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

TimelineHasher::Key drawTimelineHashKey() {
  const std::vector<std::uint8_t> bytes = platform::randomBytes(16);
  TimelineHasher::Key key{};
  // Copied in the machine's own byte order, which is enough for a key that never leaves the
  // process.
  std::memcpy(key.data(), bytes.data(), 16);
  return key;
}

}  // namespace

const TimelineHasher::Key& TimelineHasher::processKey() {
  // A local static is initialised once even when several threads arrive together, so all default
  // hashers share one key.
  static const Key key = drawTimelineHashKey();
  return key;
}

TimelineHasher::TimelineHasher() : TimelineHasher(processKey()) {}

TimelineHasher::TimelineHasher(const Key& key)
    : v0_(key[0] ^ 0x736f6d6570736575ULL),
      v1_(key[1] ^ 0x646f72616e646f6dULL),
      v2_(key[0] ^ 0x6c7967656e657261ULL),
      v3_(key[1] ^ 0x7465646279746573ULL) {}

void TimelineHasher::compress(std::uint64_t word) {
  v3_ ^= word;
  sipRound(v0_, v1_, v2_, v3_);
  sipRound(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

void TimelineHasher::addBytes(const void* bytes, std::size_t count) {
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    // length_ runs on across calls, so several adders can fill one word: after a first addBool()
    // the next byte lands at position 1.
    const std::size_t position = length_ % 8;
    tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * position);
    ++length_;
    if (position == 7) {
      compress(tail_);
      tail_ = 0;
    }
  }
}

void TimelineHasher::addInt(std::int64_t value) {
  // Splitting by shifts gives the same bytes on machines of either byte order.
  std::uint8_t bytes[8];
  auto bits = static_cast<std::uint64_t>(value);
  for (std::uint8_t& byte : bytes) {
    byte = static_cast<std::uint8_t>(bits & 0xff);
    bits >>= 8;
  }
  addBytes(bytes, sizeof bytes);
}

void TimelineHasher::addText(std::string_view text) {
  // Without the length, "ab" then "c" would feed the same bytes as "a" then "bc".
  addInt(static_cast<std::int64_t>(text.size()));
  addBytes(text.data(), text.size());
}

void TimelineHasher::addBool(bool value) {
  const std::uint8_t byte = value ? 1 : 0;
  addBytes(&byte, 1);
}

void TimelineHasher::addDouble(double value) {
  if (value == 0) value = 0;  // -0.0 becomes +0.0
  addInt(std::bit_cast<std::int64_t>(value));
}

void TimelineHasher::addDate(std::chrono::system_clock::time_point date) {
  addInt(static_cast<std::int64_t>(date.time_since_epoch().count()));
}

std::uint64_t TimelineHasher::finish() const {
  std::uint64_t v0 = v0_;
  std::uint64_t v1 = v1_;
  std::uint64_t v2 = v2_;
  std::uint64_t v3 = v3_;
  // At most seven bytes wait in tail_, so the top byte is free for the length modulo 256: after 9
  // bytes, one is left over and 9 goes on top.
  const std::uint64_t last = tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56);
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int round = 0; round < 4; ++round) sipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace quorvel
