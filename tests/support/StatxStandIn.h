// Stands in for the statx call the file layer reads identities with, while it lives: an entry named
// by path answers with the number it is given (as ext4 hands a folder made again at a path the
// number of the one deleted there), and every entry answers without a birth time once told to (a
// file system that keeps none). Everything else is the system's answer. Safe on any thread.
#pragma once

#include <sys/stat.h>

#include <fcntl.h>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/FileIdentity.h"

namespace quorvel::testing_support {

class StatxStandIn {
 public:
  StatxStandIn()
      : call_([this](int directory, const char* path, int flags, unsigned int mask, struct ::statx* answer) {
          const int answered = ::statx(directory, path, flags, mask, answer);
          if (answered != 0) return answered;
          std::lock_guard lock(mutex_);
          if (const auto given = numbers_.find(path); given != numbers_.end()) answer->stx_ino = given->second;
          if (noBirthTimes_) answer->stx_mask &= ~static_cast<unsigned int>(STATX_BTIME);
          return answered;
        }) {}
  StatxStandIn(const StatxStandIn&) = delete;
  StatxStandIn& operator=(const StatxStandIn&) = delete;

  // The entry at the path (spelt as it is asked for) answers with this number.
  void giveNumber(const std::filesystem::path& path, std::uint64_t number) {
    std::lock_guard lock(mutex_);
    numbers_[path.string()] = number;
  }
  void keepNoBirthTimes() {
    std::lock_guard lock(mutex_);
    noBirthTimes_ = true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> numbers_;
  bool noBirthTimes_ = false;
  platform::StatxCallForTesting call_;  // last: made once the state its call reads is
};

// The file number of the entry at the path itself, as the file layer reads it.
inline std::uint64_t fileNumberOf(const std::filesystem::path& path) {
  return platform::fileIdentityAttributes(path).fileNumber;
}

}  // namespace quorvel::testing_support
