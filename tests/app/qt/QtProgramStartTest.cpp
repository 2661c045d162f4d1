// Whether the program may make its window: a display named for X11 or Wayland, or a platform Qt
// is told to use; and which arguments are a usage error. The start itself, with --help, --version,
// an unknown option with and without a display, and no display, is CommandLineTest.sh's.
#include "app/qt/QtProgramStart.h"

#include "QtLoopTestSupport.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QStringList>
#include <QWidget>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Variables = std::map<std::string, std::string, std::less<>>;

struct DisplayCase {
  Variables environment;
  std::vector<const char*> arguments;
  bool startsTheWindow;
};

// The start's view of a case: its environment, read by name, and its command line after the
// program's name.
struct StartOf {
  explicit StartOf(const Variables& environment, const std::vector<const char*>& arguments)
      : lookup([&environment](std::string_view name) -> std::optional<std::string> {
          const auto found = environment.find(name);
          if (found == environment.end()) return std::nullopt;
          return found->second;
        }) {
    argv.insert(argv.end(), arguments.begin(), arguments.end());
  }
  int argc() const { return static_cast<int>(argv.size()); }

  QtProgramStart::Environment lookup;
  std::vector<const char*> argv = {"Quorvel"};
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
      // X11's own argument names the display as DISPLAY does.
      {{}, {"-display", ":1"}, true},
      {{}, {"-display"}, false},
      // An option's value is no option: here "-platform" is the window's title.
      {{}, {"-qwindowtitle", "-platform", "offscreen"}, false},
      {{}, {"-style=fusion", "--platform=offscreen"}, true},
  };
  for (const DisplayCase& c : cases) {
    const StartOf start(c.environment, c.arguments);
    const std::optional<std::string> missing =
        QtProgramStart::missingDisplay(start.lookup, start.argc(), start.argv.data());
    EXPECT_EQ(!missing.has_value(), c.startsTheWindow) << c.environment.size() << " " << c.arguments.size();
    if (!missing) continue;
    EXPECT_EQ(*missing,
              "No display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set. "
              "QT_QPA_PLATFORM=offscreen runs the program without a window.");
  }
}

// The arguments read as the program and Qt read them: an option neither knows is an error, and so is
// an option of either without its value (Qt would take it silently, or read the next option as its
// value); a link that only looks like an option follows "--". The same answer whether or not a Qt
// application exists yet.
TEST(QtProgramStart, AnUnknownOptionOrOneWithoutItsValueIsAUsageErrorAndLinksAreNot) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"tessaro://review", "zel-qiv://search?q=a"}, std::nullopt},
      {{"--", "-not-an-option"}, std::nullopt},
      {{"-"}, std::nullopt},
      {{"--foo"}, "Unknown option 'foo'."},
      {{"tessaro://review", "-x"}, "Unknown option 'x'."},
      // Qt's own options, with their values, one dash or two, and "=" too.
      {{"-reverse", "-platform", "offscreen", "--qwindowtitle", "Notes", "-style=fusion"}, std::nullopt},
      {{"-display", ":1", "-geometry", "800x600", "-name", "notes", "-plugin", "evdevtablet"}, std::nullopt},
      {{"-qwindowtitle", "--foo"}, std::nullopt},
      {{"-platform"}, "Missing value after '-platform'."},
      {{"tessaro://review", "-qwindowtitle"}, "Missing value after '-qwindowtitle'."},
      {{"-qwindowgeometry"}, "Missing value after '-qwindowgeometry'."},
      {{"-qwindowicon"}, "Missing value after '-qwindowicon'."},
      {{"-platformtheme"}, "Missing value after '-platformtheme'."},
      {{"--platformpluginpath"}, "Missing value after '--platformpluginpath'."},
      {{"-reverse", "-display"}, "Missing value after '-display'."},
  };
  testing_support::qtApplication();
  for (const Case& c : cases) {
    std::vector<std::string> argumentTexts = {"Quorvel"};
    argumentTexts.insert(argumentTexts.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv;
    QStringList arguments;
    for (std::string& text : argumentTexts) {
      argv.push_back(text.data());
      arguments << QString::fromStdString(text);
    }
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const std::optional<std::string> usage = QtProgramStart::usageError(arguments);
    EXPECT_EQ(QtProgramStart::usageError(static_cast<int>(argv.size()), argv.data()), usage);
    ASSERT_EQ(usage.has_value(), c.error.has_value());
    if (!usage) continue;
    // The error first, then the usage with the links the program opens, and none of Qt's options.
    EXPECT_EQ(usage->substr(0, usage->find('\n')), "Quorvel: " + *c.error);
    EXPECT_NE(usage->find("\n\nUsage: "), std::string::npos) << *usage;
    EXPECT_NE(usage->find("tessaro://item/<item UUID>"), std::string::npos) << *usage;
    EXPECT_EQ(usage->find("qwindowtitle", usage->find('\n')), std::string::npos) << *usage;
  }
}

// A display Qt cannot open is named in the line that ends the start: the one the arguments name
// before the environment's, else the platform the start is told to use.
TEST(QtProgramStart, TheLineForAnUnopenedDisplayNamesIt) {
  struct Case {
    Variables environment;
    std::vector<const char*> arguments;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{{"DISPLAY", ":99"}}, {}, "the display :99 that DISPLAY names"},
      {{{"DISPLAY", ":99"}}, {"-display", ":7"}, "the display :7 that -display names"},
      {{{"WAYLAND_DISPLAY", "wayland-3"}}, {}, "the Wayland display wayland-3 that WAYLAND_DISPLAY names"},
      {{}, {"-platform", "vnc"}, "the platform vnc that -platform names"},
      {{{"QT_QPA_PLATFORM", "eglfs"}}, {}, "the platform eglfs that QT_QPA_PLATFORM names"},
  };
  for (const Case& c : cases) {
    const StartOf start(c.environment, c.arguments);
    EXPECT_EQ(QtProgramStart::unopenedDisplay(start.lookup, start.argc(), start.argv.data()),
              "No display to open the window on: Qt could not open " + c.named +
                  ". QT_QPA_PLATFORM=offscreen runs the program without a window.");
  }
}

// The desktop knows the windows by what the application is named: the entry's StartupWMClass is
// the X11 class Qt gives them (the application's name), the entry's file name their Wayland
// application id, and every window without an icon of its own shows the program's picture at the
// sizes window managers ask for, where it had none.
TEST(QtProgramStart, TheWindowsCarryTheEntrysClassAndIdAndTheProgramsIcon) {
  testing_support::qtApplication();
  QtProgramStart::nameApplication();

  std::ifstream entryFile(std::string(QUORVEL_SOURCE_ROOT) + "/resources/quorvel.desktop");
  ASSERT_TRUE(entryFile) << "no desktop entry below " << QUORVEL_SOURCE_ROOT;
  std::map<std::string, std::string, std::less<>> entry;
  for (std::string line; std::getline(entryFile, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) entry[line.substr(0, equals)] = line.substr(equals + 1);
  }
  EXPECT_EQ(entry["StartupWMClass"], QCoreApplication::applicationName().toStdString());
  EXPECT_EQ(QGuiApplication::desktopFileName().toStdString() + ".desktop", "quorvel.desktop");
  EXPECT_EQ(entry["Icon"], "quorvel");
  EXPECT_EQ(entry["Name"], QGuiApplication::applicationDisplayName().toStdString());

  QWidget window;
  const QIcon icon = window.windowIcon();
  ASSERT_FALSE(icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  for (const int side : {16, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
  // The tile's colour fills the middle of each size; its corners stay clear.
  for (const QSize& size : sizes) {
    const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), size);
    EXPECT_EQ(QColor(image.pixel(size.width() / 2, size.height() / 8)), QColor(0x2f, 0x4f, 0x6f))
        << size.width();
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size.width();
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
