/*
 * Refuses every form but text in the base class, and keeps one form at a time in memory in the
 * final one. Each in-memory setter clears all the fields before it tests for refusal, so a failed
 * call leaves none of the old content behind.
 */
#include "core/shell/Pasteboard.h"

#include "core/net/Url.h"

namespace quorvel {

bool Pasteboard::clearAndSetData(const std::string&, const std::string&) { return false; }

bool Pasteboard::clearAndSetImage(const std::string&) { return false; }

bool Pasteboard::clearAndSetFileURLs(const std::vector<std::filesystem::path>&) { return false; }

void InMemoryPasteboard::clear() {
  text_.reset();
  dataType_.reset();
  data_.reset();
}

bool InMemoryPasteboard::clearAndSetData(const std::string& mimeType, const std::string& bytes) {
  clear();
  if (refusesData || mimeType.empty()) return false;
  dataType_ = mimeType;
  data_ = bytes;
  return true;
}

bool InMemoryPasteboard::clearAndSetImage(const std::string& bytes) {
  clear();
  if (refusesImages || bytes.empty()) return false;
  dataType_ = "image";
  data_ = bytes;
  return true;
}

bool InMemoryPasteboard::clearAndSetFileURLs(const std::vector<std::filesystem::path>& files) {
  clear();
  std::string list = fileURLList(files);
  if (refusesFileURLs || list.empty()) return false;
  dataType_ = kFileURLListType;
  data_ = std::move(list);
  return true;
}

std::string fileURLList(const std::vector<std::filesystem::path>& files) {
  std::string list;
  for (const std::filesystem::path& file : files) {
    std::error_code error;
    // The error_code overload reports a failure instead of throwing, so one relative path that
    // cannot be resolved costs only its own line in the list.
    const std::filesystem::path absolute = file.is_absolute() ? file : std::filesystem::absolute(file, error);
    if (error) continue;
    // Files without an address are skipped too; when none is left, the empty list makes
    // clearAndSetFileURLs return false.
    if (std::optional<std::string> url = fileURLText(absolute.string())) list += *url + "\r\n";
  }
  return list;
}

}  // namespace quorvel
