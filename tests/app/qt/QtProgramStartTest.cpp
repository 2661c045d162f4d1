// Whether the program may make its window: a display named for X11 or Wayland, or a platform Qt
// is told to use; and which arguments are a usage error. The start itself, with --help, --version,
// an unknown option and no display, is CommandLineTest.sh's.
#include "app/qt/QtProgramStart.h"

#include "QtLoopTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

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

// The arguments as the Qt application leaves them, its own options taken out: any option left is
// one nobody knows, and a link that only looks like an option follows "--".
TEST(QtProgramStart, AnOptionLeftByQtIsAUsageErrorAndLinksAreNot) {
  struct Case {
    QStringList arguments;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"tessaro://review", "zel-qiv://search?q=a"}, std::nullopt},
      {{"--", "-not-an-option"}, std::nullopt},
      {{"-"}, std::nullopt},
      {{"--foo"}, "Unknown option 'foo'."},
      {{"tessaro://review", "-x"}, "Unknown option 'x'."},
      {{"-reverse"}, "Unknown option 'reverse'."},
  };
  testing_support::qtApplication();
  const std::string prefix = QCoreApplication::applicationName().toStdString() + ": ";
  for (const Case& c : cases) {
    QStringList arguments{"Quorvel"};
    arguments << c.arguments;
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const std::optional<std::string> usage = QtProgramStart::usageError(arguments);
    ASSERT_EQ(usage.has_value(), c.error.has_value());
    if (!usage) continue;
    // The error first, then the usage with the links the program opens.
    EXPECT_EQ(usage->substr(0, usage->find('\n')), prefix + *c.error);
    EXPECT_NE(usage->find("\n\nUsage: "), std::string::npos) << *usage;
    EXPECT_NE(usage->find("tessaro://item/<item UUID>"), std::string::npos) << *usage;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
