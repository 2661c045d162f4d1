/*
 * Judges a folder name by its characters alone, without consulting the file system.
 */
#include "core/files/FolderNames.h"

namespace quorvel {

bool isSafeFolderName(std::string_view name) {
  // The empty test goes first because front() needs a character.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace quorvel
