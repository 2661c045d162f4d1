/*
 * Holds one process-wide copy of the launch arguments behind a mutex and tells whether a switch
 * was given. The check without parameters gathers the stored arguments and the environment, then
 * leaves the decision to the overload that takes both as values.
 */
#include "core/settings/LaunchArguments.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace quorvel {

namespace {

std::mutex& sharedMutex() {
  // Allocated once and never deleted, like the arguments below, so that code still running during
  // static destruction can use both.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

LaunchArguments& sharedArguments() {
  static LaunchArguments* const arguments = new LaunchArguments();
  return *arguments;
}

}  // namespace

LaunchArguments::LaunchArguments(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

LaunchArguments LaunchArguments::fromMain(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  if (argv != nullptr) {
    for (int index = 0; index < argc; ++index) {
      if (argv[index] != nullptr) arguments.emplace_back(argv[index]);
    }
  }
  return LaunchArguments(std::move(arguments));
}

bool LaunchArguments::contains(std::string_view argument) const {
  return std::any_of(arguments_.begin(), arguments_.end(),
                     [argument](const std::string& candidate) { return candidate == argument; });
}

LaunchArguments LaunchArguments::shared() {
  std::lock_guard lock(sharedMutex());
  // The copy is made while the lock is held, so no caller ever reads the vector that storeShared
  // replaces.
  return sharedArguments();
}

void LaunchArguments::storeShared(int argc, const char* const* argv) {
  // Built before locking; the lock then covers only the move.
  LaunchArguments arguments = fromMain(argc, argv);
  std::lock_guard lock(sharedMutex());
  sharedArguments() = std::move(arguments);
}

bool skipReconciliationRequested(const LaunchArguments& arguments,
                                 std::optional<std::string_view> environmentValue) {
  return arguments.contains(kSkipReconciliationArgument) || environmentValue.has_value();
}

bool skipReconciliationRequested() {
  const char* value = std::getenv(kSkipReconciliationVariable);
  return skipReconciliationRequested(
      LaunchArguments::shared(), value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace quorvel
