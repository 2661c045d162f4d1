// How folder paths of sources are compared: watcher event normalisation, reconcile planning and the
// add-folder and add-vault commands decide whether two paths name the same folder by their
// comparison keys.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel {

struct SourcePathUtilities {
  // Trailing "/" removed, never below one character: "/" stays "/", "//" gives "/", "/a//" gives "/a".
  static std::string trimTrailingSlashes(std::string_view path);

  // Trimmed of white space and newlines, made absolute against the working directory, "." and ".."
  // and repeated separators removed, symbolic links resolved for the part of the path that exists,
  // trailing slashes trimmed. Blank text names no folder and gives the empty text.
  static std::string normalizePath(std::string_view path);

  // The normalised path. Letter case is kept: on a case-sensitive file system "Vault" and "vault"
  // can be two folders.
  static std::string pathComparisonKey(std::string_view path);

  // Whether the folder holds a ".obsidian" entry that is a directory (a link to one counts).
  static bool isObsidianVault(const std::filesystem::path& at);
};

}  // namespace quorvel
