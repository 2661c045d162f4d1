// A file of one JSON object per line, as the diagnostic recorders write them. Created safely for a
// shared temporary folder: a link at the path is refused, only a regular file is written, and a
// new file is readable by its owner alone.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace quorvel {

class JsonLinesFile {
 public:
  // Creates the file, or empties the one at the path; mode 0600. Throws std::system_error when the
  // path is a link, is not a regular file or cannot be opened for writing.
  static std::unique_ptr<JsonLinesFile> create(const std::filesystem::path& path);

  ~JsonLinesFile();
  JsonLinesFile(const JsonLinesFile&) = delete;
  JsonLinesFile& operator=(const JsonLinesFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes the text and one line feed in a single write where the system allows it; throws
  // std::system_error when the write fails (a full disk).
  void appendLine(std::string_view text);

 private:
  JsonLinesFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_;
};

}  // namespace quorvel
