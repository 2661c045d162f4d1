#include "app/qt/QtProgramStart.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/shell/AppVersionInfo.h"
#include "platform/HelperProcess.h"
#include "ui/qt/BundledIcons.h"

namespace quorvel {

namespace {

constexpr const char* kDescription =
    "Opens tessaro, the personal knowledge timeline, at the place a link names; a link given while\n"
    "tessaro runs is handed to the running one. The links it opens (also as quorvel:// and zel-qiv://):\n"
    "  tessaro://item/<item UUID>[?tab=summary|original|chat][&newChat=1]\n"
    "  tessaro://obsidian/open?vault=<vault folder>&filepath=<file in the vault>\n"
    "  tessaro://chat?session=<chat id>[&set=<Set id>]\n"
    "  tessaro://chat?context=all\n"
    "  tessaro://search?q=<query>[&scope=<scope>]\n"
    "  tessaro://review";

bool isSetAndNotEmpty(const QtProgramStart::Environment& environment, std::string_view name) {
  const std::optional<std::string> value = environment(name);
  return value.has_value() && !value->empty();
}

// The options Qt takes out of the arguments itself: its application's, the widgets', and those of
// the X11 platform, which Debian's Qt starts on by default. Read here as Qt reads them, so that the
// program knows which argument is an option's value and which option lacks one before Qt starts a
// platform; Qt's own reading takes a missing value silently or leaves the option behind.
struct QtOption {
  const char* name;
  bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"geometry", true},
    {"icon", true},
    {"title", true},
    {"reverse", false},
    {"session", true},
    {"testability", false},
    {"style", true},
    {"stylesheet", true},
    {"widgetcount", false},
    {"qmljsdebugger", true},
    {"display", true},
    {"name", true},
    {"visual", true},
    {"nograb", false},
    {"dograb", false},
};

const QCommandLineOption& helpOption() {
  static const QCommandLineOption option(QStringList{"h", "help"}, "Displays this help and exits.");
  return option;
}

const QCommandLineOption& versionOption() {
  static const QCommandLineOption option(QStringList{"v", "version"}, "Displays the version and exits.");
  return option;
}

// The program's own options and links, as its usage lists them, and Qt's options, which it does not.
void describeArguments(QCommandLineParser& parser) {
  // "-reverse" and Qt's other one-dash options stay whole words, never a row of one-letter options.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  parser.addPositionalArgument("links", "Links to open.", "[link...]");
  parser.addOption(helpOption());
  parser.addOption(versionOption());
  for (const QtOption& qtOption : kQtOptions) {
    QCommandLineOption option(QString::fromLatin1(qtOption.name));
    if (qtOption.takesValue) option.setValueName(QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
}

QStringList argumentList(int argc, const char* const* argv) {
  QStringList arguments;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

// The value of one of Qt's options as the arguments give it, empty when they give none.
std::string qtOptionValue(int argc, const char* const* argv, const char* name) {
  QCommandLineParser parser;
  describeArguments(parser);
  (void)parser.parse(argumentList(argc, argv));
  return parser.value(QString::fromLatin1(name)).toStdString();
}

// The program's text for a usage error: its name, the error, then the usage.
std::string usageErrorText(const QCommandLineParser& parser) {
  return (QString::fromLatin1(QtProgramStart::kApplicationName) + QStringLiteral(": ") + parser.errorText() +
          QStringLiteral("\n\n") + parser.helpText())
      .toStdString();
}

std::string fatalLine;
QtMessageHandler handlerBeforeWatch = nullptr;

void endOnFatalMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (handlerBeforeWatch != nullptr) handlerBeforeWatch(type, context, message);
  if (type != QtFatalMsg) return;
  std::fprintf(stderr, "%s\n", fatalLine.c_str());
  std::fflush(nullptr);
  quorvel::platform::HelperProcess::endAll();
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

std::optional<int> QtProgramStart::answerInformationRequest(int& argc, char** argv) {
  QCommandLineParser parser;
  describeArguments(parser);
  const QCommandLineOption& help = helpOption();
  const QCommandLineOption& version = versionOption();
  // Unknown options are no error here: usageError says so.
  (void)parser.parse(argumentList(argc, argv));

  if (parser.isSet(help)) {
    // The usage line names the program as it was started, which Qt reads from its application.
    const QCoreApplication application(argc, argv);
    std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
    return EXIT_SUCCESS;
  }
  if (parser.isSet(version)) {
    const std::string line =
        std::string(kDisplayName) + " " + AppVersion::current().releaseIdentifier() + "\n";
    std::fputs(line.c_str(), stdout);
    return EXIT_SUCCESS;
  }
  return std::nullopt;
}

void QtProgramStart::nameApplication() {
  QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
  QGuiApplication::setApplicationDisplayName(QString::fromLatin1(kDisplayName));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
  QGuiApplication::setWindowIcon(programIcon());
}

std::optional<std::string> QtProgramStart::usageError(const QStringList& arguments) {
  QCommandLineParser parser;
  describeArguments(parser);
  if (parser.parse(arguments)) return std::nullopt;
  return usageErrorText(parser);
}

std::optional<std::string> QtProgramStart::usageError(int argc, char** argv) {
  QCommandLineParser parser;
  describeArguments(parser);
  if (parser.parse(argumentList(argc, argv))) return std::nullopt;
  if (QCoreApplication::instance() != nullptr) return usageErrorText(parser);
  // The usage line names the program as it was started, which Qt reads from its application; one
  // without a platform, which needs no display.
  const QCoreApplication application(argc, argv);
  return usageErrorText(parser);
}

std::optional<std::string> QtProgramStart::missingDisplay(const Environment& environment, int argc,
                                                          const char* const* argv) {
  if (isSetAndNotEmpty(environment, "QT_QPA_PLATFORM") || isSetAndNotEmpty(environment, "DISPLAY") ||
      isSetAndNotEmpty(environment, "WAYLAND_DISPLAY") || !qtOptionValue(argc, argv, "platform").empty() ||
      !qtOptionValue(argc, argv, "display").empty()) {
    return std::nullopt;
  }
  return "No display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set. "
         "QT_QPA_PLATFORM=offscreen runs the program without a window.";
}

std::string QtProgramStart::unopenedDisplay(const Environment& environment, int argc,
                                            const char* const* argv) {
  std::string what;
  if (const std::string display = qtOptionValue(argc, argv, "display"); !display.empty()) {
    what = "the display " + display + " that -display names";
  } else if (isSetAndNotEmpty(environment, "DISPLAY")) {
    what = "the display " + *environment("DISPLAY") + " that DISPLAY names";
  } else if (isSetAndNotEmpty(environment, "WAYLAND_DISPLAY")) {
    what = "the Wayland display " + *environment("WAYLAND_DISPLAY") + " that WAYLAND_DISPLAY names";
  } else if (const std::string platform = qtOptionValue(argc, argv, "platform"); !platform.empty()) {
    what = "the platform " + platform + " that -platform names";
  } else {
    what = "the platform " + environment("QT_QPA_PLATFORM").value_or(std::string()) +
           " that QT_QPA_PLATFORM names";
  }
  return "No display to open the window on: Qt could not open " + what +
         ". QT_QPA_PLATFORM=offscreen runs the program without a window.";
}

QtProgramStart::PlatformStartWatch::PlatformStartWatch(std::string line) {
  fatalLine = std::move(line);
  handlerBeforeWatch = qInstallMessageHandler(endOnFatalMessage);
}

QtProgramStart::PlatformStartWatch::~PlatformStartWatch() {
  qInstallMessageHandler(handlerBeforeWatch);
  handlerBeforeWatch = nullptr;
}

std::optional<std::string> QtProgramStart::processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string QtProgramStart::activationToken(const Environment& environment) {
  return environment("XDG_ACTIVATION_TOKEN").value_or(std::string());
}

void QtProgramStart::offerActivationToken(const std::string& token) {
  if (token.empty() || !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) return;
  qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
}

}  // namespace quorvel
