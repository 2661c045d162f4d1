/*
 * Gives the fixed name of each change kind; a value outside the four enumerators leaves the switch
 * and reads as "modified".
 */
#include "sources/SourceChange.h"

namespace quorvel {

std::string_view toString(SourceChangeType::Kind kind) {
  switch (kind) {
    case SourceChangeType::Kind::renamed:
      return "renamed";
    case SourceChangeType::Kind::added:
      return "added";
    case SourceChangeType::Kind::modified:
      return "modified";
    case SourceChangeType::Kind::deleted:
      return "deleted";
  }
  return "modified";
}

}  // namespace quorvel
