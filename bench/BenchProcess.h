// What a benchmark of a whole source run needs of its own process: a home of its own, so the
// user's settings, data and logs are never touched, and readings of its resident memory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "TemporaryFolder.h"
#include "core/diagnostics/LogManager.h"
#include "support/ChildProcesses.h"

namespace quorvel::bench {

// The settings, the shared data folder and the log's settings live in a temporary folder while
// the benchmark runs; logging is silenced so it costs nothing.
class ScopedBenchHome {
 public:
  ScopedBenchHome() : folder_(makeTemporaryFolder()) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      std::filesystem::create_directories(folder_ / name);
      ::setenv(name, (folder_ / name).c_str(), 1);
    }
    LogManager::shared().setLogLevel(LogLevel::silent);
  }
  ~ScopedBenchHome() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ScopedBenchHome(const ScopedBenchHome&) = delete;
  ScopedBenchHome& operator=(const ScopedBenchHome&) = delete;
  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Starts a new peak ("VmHWM:") from the current resident size.
inline void resetPeakResidentSize() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in megabytes; 0 when absent.
inline double residentMegabytes(std::string_view field) {
  return testing_support::processMegabytes(::getpid(), field);
}

// The bytes this process has caused to be written to storage so far ("write_bytes" of
// /proc/self/io, written back pages of its files included), in megabytes; 0 when unreadable.
inline double writtenMegabytes() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (!line.starts_with("write_bytes:")) continue;
    std::istringstream value(line.substr(sizeof("write_bytes:") - 1));
    double bytes = 0;
    value >> bytes;
    return bytes / (1024.0 * 1024.0);
  }
  return 0;
}

// A database file and its write-ahead log together, in megabytes.
inline double databaseMegabytes(const std::filesystem::path& file) {
  std::error_code ignored;
  double bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    const auto size = std::filesystem::file_size(file.string() + suffix, ignored);
    if (!ignored) bytes += static_cast<double>(size);
  }
  return bytes / (1024.0 * 1024.0);
}

}  // namespace quorvel::bench
