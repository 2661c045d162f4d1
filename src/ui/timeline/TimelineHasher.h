// The hasher behind the timeline's row signatures, row hashing and sections hashes: SipHash-2-4
// keyed once per process with secure random bytes, so its values mean something only within one run
// (they are compared with values of the same run, never stored) and outside text cannot aim for
// collisions. Values are fed in order, each in a form that cannot run into the next one.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel {

class TimelineHasher {
 public:
  using Key = std::array<std::uint64_t, 2>;

  // Keyed with the process's key, drawn on first use.
  TimelineHasher();
  explicit TimelineHasher(const Key& key);

  static const Key& processKey();

  // Length first, then the bytes.
  void addText(std::string_view text);
  void addInt(std::int64_t value);
  void addBool(bool value);
  // Positive and negative zero are fed alike, as they compare equal.
  void addDouble(double value);
  // By the count of the clock's ticks since 1970.
  void addDate(std::chrono::system_clock::time_point date);
  // Raw bytes, as SipHash reads them; for the other adders and known-answer checks.
  void addBytes(const void* bytes, std::size_t count);

  // The hash of everything fed so far; the hasher may be fed further afterwards.
  std::uint64_t finish() const;
  std::int64_t finishSigned() const { return static_cast<std::int64_t>(finish()); }

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0_ = 0;
  std::uint64_t v1_ = 0;
  std::uint64_t v2_ = 0;
  std::uint64_t v3_ = 0;
  // The bytes not yet making a whole word, little-endian.
  std::uint64_t tail_ = 0;
  std::size_t length_ = 0;
};

}  // namespace quorvel
