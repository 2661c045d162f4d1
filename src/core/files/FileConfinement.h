// Whether a file lies inside a folder once links are resolved: the one confinement check for every
// path that comes from outside (vault links handed to the program, originals served by the web
// server), so a link or a ".." can never lead a reader out of a source's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Removes the last character while the text is longer than one character and ends with "/", so
// "/" stays "/".
std::string stripTrailingSlashes(std::string_view path);

// The path with every symbolic link resolved as far as the path exists and "." and ".." removed,
// or nothing when a step fails.
std::optional<std::filesystem::path> resolvedFilesystemPath(const std::filesystem::path& path);

// Whether the file path is absolute and, with links resolved and "." and ".." removed, lies below
// the folder (absolute too, and resolved the same way) at a separator boundary. Any web page can hand the
// program a vault link, so a file outside the source would otherwise be read, indexed and served.
bool isFileInsideFolder(std::string_view filePath, std::string_view folderPath);

}  // namespace quorvel
