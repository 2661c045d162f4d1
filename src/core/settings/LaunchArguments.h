// The arguments the process was started with, stored once by main, and the switches read from
// them. Code that decides on them takes a LaunchArguments, so tests pass their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class LaunchArguments {
 public:
  LaunchArguments() = default;
  // With the program's path first, as main receives them.
  explicit LaunchArguments(std::vector<std::string> arguments);
  static LaunchArguments fromMain(int argc, const char* const* argv);

  const std::vector<std::string>& arguments() const { return arguments_; }
  // True when one argument equals argument exactly.
  bool contains(std::string_view argument) const;

  // What main stored; empty until then. Thread-safe.
  static LaunchArguments shared();
  // Called once by main, before anything reads shared().
  static void storeShared(int argc, const char* const* argv);

 private:
  std::vector<std::string> arguments_;
};

inline constexpr std::string_view kSkipReconciliationArgument = "--skip-reconciliation";
inline constexpr const char* kSkipReconciliationVariable = "QUORVEL_SKIP_RECONCILIATION";

// Unforced file-system reconciliation is skipped when the argument is given as a whole (not as a
// prefix, not with a value) or when the variable is present in the environment, whatever its value,
// even "0" or empty: the variable's mere presence is the switch.
bool skipReconciliationRequested(const LaunchArguments& arguments,
                                 std::optional<std::string_view> environmentValue);

// The same over the stored arguments and the process environment now.
bool skipReconciliationRequested();

}  // namespace quorvel
