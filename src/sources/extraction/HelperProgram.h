// One of the helper programs extraction runs its libraries in (the HTML parser, the PDF text
// reader), each request in a process of the program's own: where the program is, looked for again
// at every start (it may be installed or mended while the program runs); the processes kept
// waiting between requests; and whether it can be started at all, which its users are told once
// per spell, and once when it starts again. Safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

namespace platform {
class HelperProcess;
class HelperProcessPool;
}  // namespace platform

class HelperProgram {
 public:
  // Where the program is; nothing when it is not there, with the places looked at.
  struct Location {
    std::optional<std::filesystem::path> program;
    std::vector<std::filesystem::path> lookedAt;
  };
  using Locator = std::function<Location()>;
  // Told the reason when requests start to find the program unavailable, nothing when one starts
  // it again; from the requesting thread, once per change.
  using AvailabilityHandler = std::function<void(const std::optional<std::string>& unavailability)>;

  // The program the build or the installation ships under that name
  // (platform::helperProgramPath).
  static Locator installed(std::string_view name);
  // Exactly that program, or none.
  static Locator at(std::optional<std::filesystem::path> program);

  // description names the program in log lines ("The HTML parser"). A process given back holding
  // more than maxWaitingResidentBytes (0: no bound) is ended instead of kept waiting.
  HelperProgram(std::string name, std::string description, Locator locator, std::size_t maxWaiting,
                std::size_t maxWaitingResidentBytes = 0);
  ~HelperProgram();
  HelperProgram(const HelperProgram&) = delete;
  HelperProgram& operator=(const HelperProgram&) = delete;

  const std::string& name() const { return name_; }

  // A waiting process (fresh false), or a new one; nothing, with why, when none can be started.
  std::unique_ptr<platform::HelperProcess> take(bool& fresh, std::string& failure);
  void giveBack(std::unique_ptr<platform::HelperProcess> process);

  // A request found the program unavailable, or got a process that took it.
  void unavailable(const std::string& why);
  void available();

  void setAvailabilityHandler(AvailabilityHandler handler);
  // The installed program again when empty.
  void setLocatorForTesting(Locator locator);

 private:
  void changed(std::optional<std::string> unavailability);

  const std::string name_;
  const std::string description_;
  const Locator installed_;
  std::unique_ptr<platform::HelperProcessPool> pool_;
  std::mutex mutex_;
  Locator locator_;
  bool unavailable_ = false;
  AvailabilityHandler handler_;
};

}  // namespace quorvel
