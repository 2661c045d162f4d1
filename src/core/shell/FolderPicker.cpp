#include "core/shell/FolderPicker.h"

#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Without a trailing separator, so "/a/b/" lies in "/a/b" as "/a/b" does.
fs::path normalFolder(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
    normal = normal.parent_path();
  return normal;
}

bool liesIn(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// The path with its links resolved as far as it exists; the path itself when it cannot be.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(path, error);
  return error ? path : normalFolder(real);
}

bool isFolder(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_directory(path, error);
}

}  // namespace

std::optional<fs::path> exportStartFolder(const std::optional<fs::path>& lastExport,
                                          const fs::path& documents, const fs::path& home,
                                          const std::vector<fs::path>& watched) {
  std::optional<fs::path> start;
  for (const fs::path* candidate : {lastExport ? &*lastExport : nullptr, &documents, &home}) {
    if (candidate != nullptr && candidate->is_absolute() && isFolder(*candidate)) {
      start = normalFolder(*candidate);
      break;
    }
  }
  if (!start) return std::nullopt;
  std::vector<std::pair<fs::path, fs::path>> folders;
  for (const fs::path& folder : watched) {
    if (folder.is_absolute()) folders.emplace_back(normalFolder(folder), resolved(folder));
  }
  // Each step leaves a watched folder for the folder above it; links could lead back, hence a bound.
  bool moved = true;
  for (int step = 0; moved && step < 256; ++step) {
    moved = false;
    const fs::path real = resolved(*start);
    for (const auto& [folder, realFolder] : folders) {
      if (!liesIn(*start, folder) && !liesIn(real, realFolder)) continue;
      const fs::path above = liesIn(*start, folder) ? folder.parent_path() : realFolder.parent_path();
      if (above == *start || above.empty()) return start;
      start = above;
      moved = true;
      break;
    }
  }
  return start;
}

asio::awaitable<std::optional<std::filesystem::path>> FolderPicker::chooseSaveFile(SaveFilePickerRequest) {
  co_return std::nullopt;
}

}  // namespace quorvel
