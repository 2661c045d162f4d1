// A temporary folder of a benchmark's own, below TMPDIR, removed when the benchmark ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvel::bench {

inline std::filesystem::path makeTemporaryFolder() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR set to an empty string counts as unset. mkdtemp overwrites the six X's in place, so the
  // pattern must be a writable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qbench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

class TemporaryFolder {
 public:
  TemporaryFolder() : path_(makeTemporaryFolder()) {}
  ~TemporaryFolder() {
    // The error_code overload reports failure instead of throwing, which would terminate the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::bench
