#include "database/sources/SourcePathUtilities.h"

#include <system_error>

#include "core/text/TextUtils.h"

namespace quorvel {

std::string SourcePathUtilities::trimTrailingSlashes(std::string_view path) {
  std::size_t length = path.size();
  while (length > 1 && path[length - 1] == '/') --length;
  return std::string(path.substr(0, length));
}

std::string SourcePathUtilities::normalizePath(std::string_view path) {
  const std::string_view trimmed = trimmedView(path);
  // Without this a blank path would become the working directory and match whatever source
  // happens to live there.
  if (trimmed.empty()) return {};

  std::filesystem::path candidate{std::string(trimmed)};
  std::error_code error;
  if (candidate.is_relative()) {
    const std::filesystem::path base = std::filesystem::current_path(error);
    if (!error) candidate = base / candidate;
  }
  std::filesystem::path normalized = candidate.lexically_normal();

  // Resolves links for the leading part that exists and keeps the rest as written, so a folder that
  // does not exist (yet, or any more) still gets a key.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(normalized, error);
  if (!error && !resolved.empty()) normalized = resolved.lexically_normal();

  return trimTrailingSlashes(normalized.string());
}

std::string SourcePathUtilities::pathComparisonKey(std::string_view path) { return normalizePath(path); }

bool SourcePathUtilities::isObsidianVault(const std::filesystem::path& at) {
  std::error_code error;
  return std::filesystem::is_directory(at / ".obsidian", error);
}

}  // namespace quorvel
