// What the user is told of a file, folder or link xdg-open found no application for (its status 3),
// as the opens of the panes and windows tell it.
#pragma once

#include <string>

namespace quorvel::testing_support {

inline std::string noApplicationOpensText(const std::string& target) {
  return "Nothing was opened: no application on this desktop opens it (xdg-open ended with status 3). Tried: "
         "xdg-open \u201c" +
         target + "\u201d.";
}

}  // namespace quorvel::testing_support
