// The notice of a clip file that the Browser Clips watcher refused for its size and renamed aside
// in its folder: the file stays the user's, and the one alert that tells of it is the app's. Posted
// on the watcher's queue, once for each file set aside.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kBrowserClipSetAside = "quorvelBrowserClipSetAside";

struct BrowserClipSetAside {
  std::string fileName;   // the name the clip file came with
  std::string asideName;  // the name it has now, in the same folder
  std::string folder;
};

}  // namespace quorvel
