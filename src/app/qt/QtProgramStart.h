// What the program answers at its start, before it makes its Qt application: the usage and the
// version asked for on the command line, an option nobody knows or one without its value, and a
// start with no display to show the window on; and, around the application, a display Qt cannot
// open, which Qt itself would end with an abort and a hint to reinstall.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QStringList>

namespace quorvel {

struct QtProgramStart {
  // The name the user knows the program by: the window's, the menus' and the alerts'.
  static constexpr const char* kDisplayName = "tessaro";

  // The name of the program's desktop entry (resources/quorvel.desktop), which Wayland compositors
  // match the windows' application id against.
  static constexpr const char* kDesktopFileName = "quorvel";
  // The application's name, whatever the program's file is called: X11 window managers and task
  // bars read it as the windows' class (WM_CLASS), which the entry's StartupWMClass names.
  static constexpr const char* kApplicationName = "Quorvel";

  // Looks one environment variable up; nothing when it is not set.
  using Environment = std::function<std::optional<std::string>(std::string_view name)>;

  // When the arguments ask for the usage (-h, --help: the link forms the program accepts as
  // arguments, and its options) or the version (-v, --version: "tessaro 1.2.3 (42)" from the
  // build's information): prints it to standard output and answers the status to end with, 0.
  // Nothing for every other start; options nobody knows are usageError's. Call it before any Qt
  // application exists.
  static std::optional<int> answerInformationRequest(int& argc, char** argv);

  // Gives the Qt application the names and the icon the desktop knows the program by: the display
  // name of its windows and alerts, its application name and desktop entry, and the program's
  // picture as every window's icon.
  static void nameApplication();

  // The status a start with an option neither the program nor Qt knows ends with.
  static constexpr int kUsageErrorStatus = 2;
  // What to print on standard error, the error and the usage, when the arguments hold an option
  // neither the program nor Qt knows, or an option of either without the value it takes; nothing
  // when they are only links and such options. Read as the program and Qt read them, so it answers
  // the same with a display or without one, before any Qt application exists (it makes a
  // short-lived one to name the program in the usage when there is none) or after.
  static std::optional<std::string> usageError(const QStringList& arguments);
  static std::optional<std::string> usageError(int argc, char** argv);

  // The one line saying what is missing when no display is named (DISPLAY, WAYLAND_DISPLAY, or the
  // X11 platform's -display argument) and Qt is told to use no platform of its own
  // (QT_QPA_PLATFORM, or Qt's -platform argument); nothing when the program can make its window.
  static std::optional<std::string> missingDisplay(const Environment& environment, int argc,
                                                   const char* const* argv);
  // The line said when Qt cannot open the display the start names (a DISPLAY left from a closed
  // session, say), or cannot start the platform it is told to use.
  static std::string unopenedDisplay(const Environment& environment, int argc, const char* const* argv);

  // While it lives, a fatal message of Qt's ends the process with status 1 instead of an abort:
  // the message is printed as Qt prints it, then the line given. Made around the Qt application,
  // whose only fatal message is that no platform could be started; nothing else has started then.
  class PlatformStartWatch {
   public:
    explicit PlatformStartWatch(std::string line);
    ~PlatformStartWatch();
    PlatformStartWatch(const PlatformStartWatch&) = delete;
    PlatformStartWatch& operator=(const PlatformStartWatch&) = delete;
  };

  // The process environment.
  static std::optional<std::string> processEnvironment(std::string_view name);

  // The token a launcher gives the program it starts so that its window may take the focus
  // (XDG_ACTIVATION_TOKEN), empty when there is none. Read before the Qt application exists, which
  // may take it for the program's own first window.
  static std::string activationToken(const Environment& environment);
  // Makes a later start's token the one the next activation of a window uses, where the platform
  // asks for one (Wayland's activation, which Qt reads from XDG_ACTIVATION_TOKEN); X11 activates
  // without one.
  static void offerActivationToken(const std::string& token);
};

}  // namespace quorvel
