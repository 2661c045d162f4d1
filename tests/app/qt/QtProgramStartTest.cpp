// Whether the program may make its window: a display named for X11 or Wayland, or a platform Qt
// is told to use. The start itself, with --help, --version and no display, is CommandLineTest.sh's.
#include "app/qt/QtProgramStart.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

struct DisplayCase {
  std::map<std::string, std::string, std::less<>> environment;
  std::vector<const char*> arguments;
  bool startsTheWindow;
};

TEST(QtProgramStart, AStartWithoutADisplayOrANamedPlatformIsRefusedInOneLine) {
  const std::vector<DisplayCase> cases = {
      {{}, {}, false},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, {"tessaro://review"}, false},
      // The name of a platform must follow Qt's argument.
      {{}, {"-platform"}, false},
      {{{"DISPLAY", ":0"}}, {}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, {}, true},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, {}, true},
      {{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ""}}, {}, true},
      {{}, {"-platform", "offscreen"}, true},
      {{}, {"tessaro://review", "--platform", "offscreen"}, true},
  };
  for (const DisplayCase& c : cases) {
    const auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    std::vector<const char*> argv = {"Quorvel"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::optional<std::string> missing =
        QtProgramStart::missingDisplay(lookup, static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(!missing.has_value(), c.startsTheWindow) << c.environment.size() << " " << c.arguments.size();
    if (!missing) continue;
    EXPECT_EQ(*missing,
              "No display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set. "
              "QT_QPA_PLATFORM=offscreen runs the program without a window.");
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
