#include "app/qt/QtProgramStart.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/shell/AppVersionInfo.h"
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

// Qt's own argument, with one dash or two, followed by the platform's name, or the X11 platform's
// followed by the display's.
bool namesPlatformOrDisplay(int argc, const char* const* argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == nullptr) break;
    const std::string_view argument = argv[i];
    if (argument == "-platform" || argument == "--platform" || argument == "-display" ||
        argument == "--display")
      return true;
  }
  return false;
}

const QCommandLineOption& helpOption() {
  static const QCommandLineOption option(QStringList{"h", "help"}, "Displays this help and exits.");
  return option;
}

const QCommandLineOption& versionOption() {
  static const QCommandLineOption option(QStringList{"v", "version"}, "Displays the version and exits.");
  return option;
}

// The program's own options and links, as its usage lists them.
void describeArguments(QCommandLineParser& parser) {
  // "-reverse" and Qt's other one-dash options stay whole words, never a row of one-letter options.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  parser.addPositionalArgument("links", "Links to open.", "[link...]");
  parser.addOption(helpOption());
  parser.addOption(versionOption());
}

}  // namespace

std::optional<int> QtProgramStart::answerInformationRequest(int& argc, char** argv) {
  QCommandLineParser parser;
  describeArguments(parser);
  const QCommandLineOption& help = helpOption();
  const QCommandLineOption& version = versionOption();
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // Unknown options are no error here: Qt's own are read by the application.
  (void)parser.parse(arguments);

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
  return (QCoreApplication::applicationName() + QStringLiteral(": ") + parser.errorText() +
          QStringLiteral("\n\n") + parser.helpText())
      .toStdString();
}

std::optional<std::string> QtProgramStart::usageErrorWithoutDisplay(int argc, char** argv) {
  // Named last: Qt reads the options before it as on its default platform, whose own options
  // (such as X11's -geometry) it still takes out.
  std::vector<char*> arguments(argv, argv + argc);
  char platformOption[] = "-platform";
  char offscreen[] = "offscreen";
  arguments.push_back(platformOption);
  arguments.push_back(offscreen);
  arguments.push_back(nullptr);
  int count = static_cast<int>(arguments.size()) - 1;
  // The application only reads the arguments: what it would say of its platform (a runtime folder
  // it defaults, say) is no concern of a start that ends here, which says one thing.
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  std::optional<std::string> error;
  {
    const QApplication application(count, arguments.data());
    // The name the error starts with, as in a start with a display.
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    error = usageError(QApplication::arguments());
  }
  qInstallMessageHandler(previous);
  return error;
}

std::optional<std::string> QtProgramStart::missingDisplay(const Environment& environment, int argc,
                                                          const char* const* argv) {
  if (isSetAndNotEmpty(environment, "QT_QPA_PLATFORM") || isSetAndNotEmpty(environment, "DISPLAY") ||
      isSetAndNotEmpty(environment, "WAYLAND_DISPLAY") || namesPlatformOrDisplay(argc, argv)) {
    return std::nullopt;
  }
  return "No display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set. "
         "QT_QPA_PLATFORM=offscreen runs the program without a window.";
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
