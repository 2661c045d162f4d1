// Activities the program declares while it works on the user's behalf in the background. Linux has
// no process throttling to hold off and these activities never inhibit idle sleep, so an activity
// is only recorded: its options and reason from begin to end. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

class ProcessActivity {
 public:
  using Token = std::uint64_t;

  // Work the user started, during which the machine may still sleep when idle.
  static constexpr std::uint64_t kUserInitiatedAllowingIdleSystemSleep = 0x00EFFFFFULL;
  // Work whose timing matters to the user.
  static constexpr std::uint64_t kLatencyCritical = 0xFF00000000ULL;

  struct Activity {
    Token token = 0;
    std::uint64_t options = 0;
    std::string reason;
  };

  ProcessActivity() = default;
  ProcessActivity(const ProcessActivity&) = delete;
  ProcessActivity& operator=(const ProcessActivity&) = delete;

  // The program's instance; never destroyed.
  static ProcessActivity& shared();

  // A token no other activity of this instance has had.
  Token begin(std::uint64_t options, std::string reason);
  // Ending an unknown or already ended token does nothing.
  void end(Token token);

  // The activities begun and not yet ended, oldest first.
  std::vector<Activity> held() const;

 private:
  mutable std::mutex mutex_;
  Token nextToken_ = 1;
  std::vector<Activity> held_;
};

}  // namespace quorvel::platform
