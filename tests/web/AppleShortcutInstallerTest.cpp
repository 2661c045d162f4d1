/*
 * Drives the shortcut installer against real files in a temp folder, with the token store, the
 * signing tool and the opener replaced by recording fakes, and then tests the template renderer
 * and the real process runner on their own. An install picks a server address, mints a token,
 * renders the template into a fresh work folder, has it signed and opens the signed file. The
 * fakes keep what reached them at each stage, so a test can tell how far an install got and
 * whether a failed one withdrew its token and folder. The fixture's fakes live as long as one
 * test, so tests that loop over cases clear the records they compare.
 */
#include "web/credentials/AppleShortcutInstaller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/GlobalQueue.h"
#include "platform/ProcessLauncher.h"
#include "platform/Resources.h"
#include "platform/WholeFile.h"
#include "sources/mail/PropertyList.h"
#include "support/AwaitResult.h"
#include "support/PropertyListFixtures.h"
#include "support/TempDir.h"
#include "web/credentials/ShortcutTemplateRenderer.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitResult;
using testing_support::xmlPropertyList;
using Kind = AppleShortcutInstaller::InstallerError::Kind;

// Keeps minted and withdrawn tokens in call order, so comparing the two lists shows whether each
// token handed out was taken back.
class FakeTokenStore final : public ShortcutTokenMinting {
 public:
  std::vector<std::string> minted;
  std::vector<std::string> removed;
  std::string generateAndSaveToken() override {
    // The number is the list's size before the push, so the first token ends in 0 and the second
    // in 1. Clearing the list starts the numbering again.
    minted.push_back("tessaro_clip_token" + std::to_string(minted.size()));
    return minted.back();
  }
  // The view is copied into a string of its own, because the caller's text may be gone by the time
  // a test looks at it.
  void removeToken(std::string_view token) override { removed.emplace_back(token); }
};

// Plays the signing tool: records the call and, on success, writes the signed file as the tool would.
class ScriptedRunner final : public ShortcutProcessRunning {
 public:
  ShortcutProcessResult result;
  std::optional<std::string> launchError;
  std::vector<std::string> call;
  std::string unsignedContent;
  asio::awaitable<ShortcutProcessResult> run(fs::path executableURL,
                                             std::vector<std::string> arguments) override {
    // Recorded before anything can throw, so the call is known even when the launch fails. The
    // executable comes first, which puts each argument one place later here than in arguments.
    call = {executableURL.string()};
    call.insert(call.end(), arguments.begin(), arguments.end());
    // The co_return below makes this a coroutine, so the exception reaches whoever awaits the
    // result.
    if (launchError) throw std::runtime_error(*launchError);
    // Index 4 is the path after --input and index 6 the one after --output. The content has to be
    // read now, as the installer deletes the unsigned file before a successful install returns.
    unsignedContent = platform::readWholeFile(arguments.at(4));
    // The temporary stream closes at the end of this statement, so the signed file is complete
    // before the installer resumes. A nonzero status leaves no signed file behind.
    if (result.terminationStatus == 0) std::ofstream(arguments.at(6)) << "signed";
    co_return result;
  }
};

class RecordingOpener final : public ShortcutFileOpening {
 public:
  bool answer = true;
  std::vector<fs::path> opened;
  bool existedWhenOpened = false;
  bool openShortcut(const fs::path& fileURL) override {
    opened.push_back(fileURL);
    // Sampled during the call: a check after the install could not tell whether the file was there
    // before or after the opener was asked.
    existedWhenOpened = fs::exists(fileURL);
    return answer;
  }
};

std::string templateWith(std::string_view body) { return xmlPropertyList(body); }

// Both placeholders sit inside longer strings, so a renderer that replaced only whole values would
// fail the tests that use this template.
const std::string kGoodTemplate = templateWith(
    "<dict><key>actions</key><array>"
    "<string>__TESSARO_SERVER_URL__/api/clip</string>"
    "<string>Bearer __TESSARO_SHORTCUT_TOKEN__</string>"
    "</array></dict>");

WebServerConfig remoteConfig(std::uint16_t port = 8080) {
  WebServerConfig config;
  config.enabled = true;
  config.port = port;
  config.remoteAccessEnabled = true;
  return config;
}

// Without a port, the URL has to fall back to the configured one. An ordinary local address is
// filled in as well, so choosing from the wrong list would show up as a wrong URL.
WebServerStatus tailscaleStatus(std::vector<std::string> addresses = {"100.64.0.2"},
                                std::optional<std::uint16_t> port = std::nullopt) {
  WebServerStatus status;
  status.state = WebServerStatus::State::running;
  status.port = port;
  status.localIPv4Addresses = {"192.168.1.5"};
  status.tailscaleIPv4Addresses = std::move(addresses);
  return status;
}

std::vector<fs::path> entriesOf(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  // With the error code, a folder that does not exist yields no entries instead of throwing. An
  // empty result therefore means either an empty folder or none at all.
  for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entry.path());
  return entries;
}

class AppleShortcutInstallerTest : public testing::Test {
 protected:
  AppleShortcutInstallerTest() {
    fs::create_directories(resources_ / "Shortcuts");
    // Runs after installer_ has been built, which works because the template is looked up when it
    // is needed and not in the installer's constructor.
    testing_support::writeFile(resources_ / "Shortcuts" / "SaveToTessaro.template.shortcut", kGoodTemplate);
  }

  AppleShortcutInstaller::InstallResult install(WebServerConfig config = remoteConfig(),
                                                WebServerStatus status = tailscaleStatus()) {
    return awaitResult(installer_.installShortcut(config, status));
  }
  // The error an install throws, as the installer's own error.
  std::optional<Kind> installFailure(WebServerConfig config = remoteConfig(),
                                     WebServerStatus status = tailscaleStatus(),
                                     std::string* description = nullptr) {
    try {
      install(config, status);
    } catch (const AppleShortcutInstaller::InstallerError& error) {
      if (description != nullptr) *description = error.what();
      return error.kind();
    }
    // Reached only when the install succeeded. An exception of another type is not caught here and
    // fails the test by itself.
    return std::nullopt;
  }

  testing_support::TempDir temp_;
  fs::path resources_ = temp_.path() / "resources";
  // Neither this folder nor its parent is created here, so a test can use its absence as proof
  // that an install stopped early.
  fs::path generated_ = temp_.path() / "generated" / "DRAVIKShortcutInstall";
  FakeTokenStore tokens_;
  ScriptedRunner runner_;
  RecordingOpener opener_;
  // Declared last because it is built from the members above; they must be constructed before it
  // and destroyed after it.
  AppleShortcutInstaller installer_{tokens_, runner_, opener_, resources_, generated_};
};

TEST(AppleShortcutServerURLTest, TheTailscaleAddressWithTheListenersPortElseTheConfiguredOne) {
  struct Case {
    std::vector<std::string> addresses;
    std::optional<std::uint16_t> statusPort;
    std::string expected;
  };
  // With 8443 in the status and 8080 in the configuration, the status wins; with no port in the
  // status, 8080 is used.
  for (const Case& c : {Case{{"100.64.0.2"}, 8443, "http://100.64.0.2:8443"},
                        Case{{"100.64.0.2"}, std::nullopt, "http://100.64.0.2:8080"},
                        // The status's list is sorted as text: its first entry is taken as it is.
                        Case{{"100.64.0.10", "100.64.0.2"}, std::nullopt, "http://100.64.0.10:8080"}}) {
    const auto selection = AppleShortcutInstaller::selectServerURL(
        remoteConfig(8080), tailscaleStatus(c.addresses, c.statusPort));
    EXPECT_EQ(selection.urlString, c.expected);
    EXPECT_EQ(selection.kind, AppleShortcutInstaller::URLSelectionKind::tailscale);
    EXPECT_FALSE(selection.sameMacOnly);
  }
}

TEST_F(AppleShortcutInstallerTest, RefusalsOfTheAddressStoreAndCreateNothing) {
  WebServerConfig local = remoteConfig();
  // The status keeps a usable Tailscale address, so the refusal can only come from the
  // configuration. The second refusal below turns this round: remote access is on and the address
  // list is empty.
  local.remoteAccessEnabled = false;
  std::string description;
  EXPECT_EQ(installFailure(local, tailscaleStatus(), &description), Kind::remoteAccessDisabled);
  EXPECT_EQ(description,
            "Enable Remote Access (Tailscale) in Settings -> Web Server before creating the Shortcut.");
  EXPECT_EQ(installFailure(remoteConfig(), tailscaleStatus({}), &description), Kind::tailscaleUnavailable);
  EXPECT_EQ(description,
            "Connect Tailscale on this computer, then create the Save to tessaro Shortcut again.");
  // Both refusals must come before the token is minted and the folder created, since there is then
  // nothing to withdraw or clean up.
  EXPECT_TRUE(tokens_.minted.empty());
  EXPECT_FALSE(fs::exists(generated_));
}

TEST_F(AppleShortcutInstallerTest, ASuccessfulInstallSignsTheRenderedTemplateAndOpensTheSignedFile) {
  // The two ports differ on purpose, so the rendered URL shows which of them was used.
  const auto result = install(remoteConfig(8080), tailscaleStatus({"100.64.0.2"}, 8443));

  ASSERT_EQ(tokens_.minted.size(), 1u);
  EXPECT_TRUE(tokens_.removed.empty());
  const fs::path work = result.signedShortcutURL.parent_path();
  EXPECT_EQ(work.parent_path(), generated_);
  const std::string folderName = work.filename().string();
  // 36 characters is the length of a UUID written with hyphens; the next check requires its
  // letters to be upper case.
  EXPECT_EQ(folderName.size(), 36u);
  // The parameter is unsigned char because std::islower is undefined for negative values other
  // than EOF.
  EXPECT_TRUE(std::none_of(folderName.begin(), folderName.end(), [](unsigned char c) {
    return std::islower(c);
  })) << folderName;
  EXPECT_EQ(runner_.call,
            (std::vector<std::string>{"/usr/bin/shortcuts", "sign", "--mode", "people-who-know-me", "--input",
                                      (work / "Save to tessaro.unsigned.shortcut").string(), "--output",
                                      (work / "Save to tessaro.shortcut").string()}));
  // What the tool got is an XML property list with both values in place.
  const auto rendered = PropertyList::parse(runner_.unsignedContent);
  ASSERT_TRUE(rendered);
  EXPECT_TRUE(runner_.unsignedContent.starts_with("<?xml"));
  const auto* actions = rendered->find("actions")->array();
  EXPECT_EQ(*(*actions)[0].string(), "http://100.64.0.2:8443/api/clip");
  EXPECT_EQ(*(*actions)[1].string(), "Bearer " + tokens_.minted[0]);

  EXPECT_EQ(result.signedShortcutURL, work / "Save to tessaro.shortcut");
  EXPECT_EQ(result.serverURL.urlString, "http://100.64.0.2:8443");
  EXPECT_EQ(opener_.opened, std::vector<fs::path>{result.signedShortcutURL});
  EXPECT_TRUE(opener_.existedWhenOpened);
  // Only the intermediate file goes. The signed one must outlive the install, as the opener was
  // given its path and not its content.
  EXPECT_FALSE(fs::exists(work / "Save to tessaro.unsigned.shortcut"));
  EXPECT_TRUE(fs::exists(result.signedShortcutURL));
}

TEST_F(AppleShortcutInstallerTest, FailuresAfterTheTokenWithdrawItAndRemoveTheWorkFolder) {
  struct Case {
    const char* name;
    ShortcutProcessResult result;
    std::optional<std::string> launchError;
    bool openerAnswer;
    std::string expected;
  };
  // The signing message takes the error stream first, then the output, each trimmed, and leaves
  // out a blank one: "\nerr text  \n" and "  out text\n" become "err text\nout text". With both
  // empty it falls back to the exit status. The refused open needs status 0 to get past signing,
  // and in the last case the launch error is thrown before its status 0 counts.
  const std::vector<Case> cases = {
      {"silent exit 1",
       {1, "", ""},
       std::nullopt,
       true,
       "Could not sign the generated Shortcut: The shortcuts command exited with status 1."},
      {"both streams",
       {2, "  out text\n", "\nerr text  \n"},
       std::nullopt,
       true,
       "Could not sign the generated Shortcut: err text\nout text"},
      {"only output",
       {3, "out only\n", " \n"},
       std::nullopt,
       true,
       "Could not sign the generated Shortcut: out only"},
      {"refused open",
       {0, "", ""},
       std::nullopt,
       false,
       "Could not open the generated Shortcut in Apple Shortcuts."},
      {"no tool",
       {0, "", ""},
       std::string(FoundationShortcutProcessRunner::kNotAvailable),
       true,
       "The shortcuts command is not available on this system."},
  };
  for (const Case& c : cases) {
    // One installer serves all the cases, so each round sets every answer again; a launch error or
    // refusal left over from another case would decide this one.
    runner_.result = c.result;
    runner_.launchError = c.launchError;
    opener_.answer = c.openerAnswer;
    tokens_.minted.clear();
    tokens_.removed.clear();
    try {
      install();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.expected) << c.name;
    }
    EXPECT_EQ(tokens_.removed, tokens_.minted) << c.name;
    // Two empty lists would also be equal, so the count proves that a token was minted before the
    // failure.
    EXPECT_EQ(tokens_.minted.size(), 1u) << c.name;
    EXPECT_TRUE(entriesOf(generated_).empty()) << c.name;
  }
}

TEST_F(AppleShortcutInstallerTest, TemplateFaultsAreReportedAndCleanedUp) {
  struct Case {
    const char* name;
    std::string templateText;
    std::string expected;
  };
  // The first template lacks the token placeholder altogether. In the second, both are replaced in
  // the string value, but the one used as a dictionary key stays, and the check for leftovers
  // after rendering finds it.
  const std::vector<Case> cases = {
      {"no token", templateWith("<array><string>__TESSARO_SERVER_URL__</string></array>"),
       "The Shortcut template is missing __TESSARO_SHORTCUT_TOKEN__."},
      {"placeholder as key",
       templateWith("<dict><key>__TESSARO_SHORTCUT_TOKEN__</key><string>__TESSARO_SERVER_URL__ "
                    "__TESSARO_SHORTCUT_TOKEN__</string></dict>"),
       "The generated Shortcut still contains template placeholders."},
  };
  for (const Case& c : cases) {
    testing_support::writeFile(resources_ / "Shortcuts" / "SaveToTessaro.template.shortcut", c.templateText);
    tokens_.minted.clear();
    tokens_.removed.clear();
    try {
      install();
      ADD_FAILURE() << c.name;
    } catch (const ShortcutTemplateRenderer::RenderError& error) {
      EXPECT_EQ(std::string(error.what()), c.expected) << c.name;
    }
    EXPECT_EQ(tokens_.removed, tokens_.minted) << c.name;
    EXPECT_TRUE(entriesOf(generated_).empty()) << c.name;
    // The call record is not cleared between rounds, so its being empty shows that no faulty
    // template so far has reached the signing tool.
    EXPECT_TRUE(runner_.call.empty()) << c.name;
  }
  // This is the only copy the fixture wrote, so no other lookup location can stand in for it.
  fs::remove(resources_ / "Shortcuts" / "SaveToTessaro.template.shortcut");
  EXPECT_EQ(installFailure(), Kind::missingTemplate);
  // Both lists still hold the last case's token, so the comparison holds whether or not this
  // install minted one, as long as any it minted was withdrawn.
  EXPECT_EQ(tokens_.removed, tokens_.minted);
}

TEST_F(AppleShortcutInstallerTest, TheTemplateIsLookedUpInShortcutsThenResourcesShortcutsThenTheRoot) {
  const fs::path first = resources_ / "Shortcuts" / "SaveToTessaro.template.shortcut";
  const fs::path second = resources_ / "Resources" / "Shortcuts" / "SaveToTessaro.template.shortcut";
  const fs::path third = resources_ / "SaveToTessaro.template.shortcut";
  fs::create_directories(second.parent_path());
  testing_support::writeFile(second, kGoodTemplate);
  testing_support::writeFile(third, kGoodTemplate);
  // All three files exist at first and are removed in order of precedence, so each step shows
  // which location comes next and the last one gives no path.
  EXPECT_EQ(installer_.templateURL(), first);
  fs::remove(first);
  EXPECT_EQ(installer_.templateURL(), second);
  fs::remove(second);
  EXPECT_EQ(installer_.templateURL(), third);
  fs::remove(third);
  EXPECT_EQ(installer_.templateURL(), std::nullopt);
  // Nothing was written at the override path, yet it is returned as it is: an override is neither
  // checked for existence nor replaced by the usual locations.
  const AppleShortcutInstaller withOverride(tokens_, runner_, opener_, resources_, generated_,
                                            temp_.path() / "x");
  EXPECT_EQ(withOverride.templateURL(), temp_.path() / "x");
}

TEST_F(AppleShortcutInstallerTest, AnInstallRemovesGeneratedEntriesOlderThanADayOnly) {
  fs::create_directories(generated_);
  // Taken from the file clock, because last_write_time works with time points of that clock.
  const auto now = fs::file_time_type::clock::now();
  const auto make = [&](const std::string& name, bool folder, std::chrono::hours age) {
    const fs::path path = generated_ / name;
    if (folder) {
      fs::create_directories(path / "inner");
      testing_support::writeFile(path / "inner" / "Save to tessaro.shortcut", "old");
    } else {
      testing_support::writeFile(path, "x");
    }
    // Set last, since creating entries in a folder or writing a file renews its modification time
    // and would undo the age.
    fs::last_write_time(path, now - age);
    return path;
  };
  // The limit is 24 hours, so 25 is just past it and 1 well within. Age alone is not enough: the
  // 48-hour text file stays while the .shortcut file of the same age goes, and the hidden folder
  // stays even at 100 hours.
  const fs::path oldFolder = make("OLD-FOLDER", true, std::chrono::hours(25));
  const fs::path youngFolder = make("YOUNG-FOLDER", true, std::chrono::hours(1));
  const fs::path oldText = make("notes.txt", false, std::chrono::hours(48));
  const fs::path oldShortcut = make("loose.shortcut", false, std::chrono::hours(48));
  const fs::path hidden = make(".hidden", true, std::chrono::hours(100));

  const auto result = install();
  EXPECT_FALSE(fs::exists(oldFolder));
  EXPECT_FALSE(fs::exists(oldShortcut));
  EXPECT_TRUE(fs::exists(youngFolder));
  EXPECT_TRUE(fs::exists(oldText));
  EXPECT_TRUE(fs::exists(hidden / "inner" / "Save to tessaro.shortcut"));
  EXPECT_TRUE(fs::exists(result.signedShortcutURL));
}

TEST(ShortcutTemplateRendererTest, ReplacesEveryOccurrenceAndEscapesTheValuesInXML) {
  // The template goes in as a binary property list, while the result must be XML whatever the
  // input format was.
  const std::string binaryTemplate = testing_support::binaryPropertyList(xmlPropertyList(
      "<dict><key>a</key><string>__TESSARO_SERVER_URL__/x?u=__TESSARO_SERVER_URL__</string>"
      "<key>b</key><array><string>t=__TESSARO_SHORTCUT_TOKEN__;__TESSARO_SHORTCUT_TOKEN__</string>"
      "<integer>7</integer><true/></array></dict>"));
  const std::string xml = ShortcutTemplateRenderer::render(binaryTemplate, "http://h:1/?a=1&b=<2>", "tok");
  EXPECT_TRUE(xml.starts_with("<?xml"));
  // The value's & and < must be escaped in the text, or the XML would not parse; the checks after
  // parsing show that the original characters come back.
  EXPECT_NE(xml.find("&amp;b=&lt;2"), std::string::npos) << xml;
  const auto parsed = PropertyList::parse(xml);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->find("a")->string(), "http://h:1/?a=1&b=<2>/x?u=http://h:1/?a=1&b=<2>");
  const auto& items = *parsed->find("b")->array();
  EXPECT_EQ(*items[0].string(), "t=tok;tok");
  // The integer and the boolean beside the placeholders must keep their types through the rewrite.
  EXPECT_EQ(items[1].integer(), 7);
  EXPECT_EQ(items[2].boolean(), true);

  ShortcutTemplateRenderer::ReplacementCounts counts;
  // The placeholders touch, with four underscores in a row between the names. Each match has to
  // take exactly its own two, which gives "uu" with no underscore left and a count of 2.
  EXPECT_EQ(ShortcutTemplateRenderer::replacingPlaceholders("__TESSARO_SERVER_URL____TESSARO_SERVER_URL__",
                                                            "u", "t", counts),
            "uu");
  EXPECT_EQ(counts["__TESSARO_SERVER_URL__"], 2);
  EXPECT_EQ(counts["__TESSARO_SHORTCUT_TOKEN__"], 0);
  EXPECT_THROW(ShortcutTemplateRenderer::render("not a property list", "u", "t"),
               ShortcutTemplateRenderer::TemplateParseError);
}

TEST(ShortcutTemplateRendererTest, TheShippedTemplateHoldsBothPlaceholders) {
  const std::optional<fs::path> resources = platform::resourcesDirectory();
  // Asserted rather than expected, because the optional is dereferenced next.
  ASSERT_TRUE(resources);
  const std::string shipped =
      platform::readWholeFile(*resources / "Shortcuts" / "SaveToTessaro.template.shortcut");
  // Rendering throws when the token placeholder is missing, so getting past this line already says
  // something about the template; the searches below also pin the text around both values.
  const std::string xml =
      ShortcutTemplateRenderer::render(shipped, "http://100.64.0.2:8080", "tessaro_clip_x");
  EXPECT_NE(xml.find("http://100.64.0.2:8080/api/clip"), std::string::npos) << xml;
  EXPECT_NE(xml.find("Bearer tessaro_clip_x"), std::string::npos) << xml;
}

TEST(FoundationShortcutProcessRunnerTest, ReportsBothStreamsAndTheStatusAndAMissingToolAsUnavailable) {
  // Uses the system launcher and the shared queue, so the commands below run as real child
  // processes.
  FoundationShortcutProcessRunner runner(platform::ProcessLauncher::system(),
                                         platform::GlobalQueue::shared().executor());
  const auto run = [&](std::string executable, std::vector<std::string> arguments) {
    return awaitResult(runner.run(executable, std::move(arguments)));
  };
  // Enough on both streams to fill a pipe: a runner reading one after the other would hang.
  const std::string script =
      "i=0; while [ $i -lt 2000 ]; do echo outoutoutoutoutoutoutoutoutout; echo errerrerrerrerrerrerr >&2; "
      "i=$((i+1)); done; exit 3";
  const ShortcutProcessResult result = run("/bin/sh", {"-c", script});
  EXPECT_EQ(result.terminationStatus, 3);
  // Each line is 30 characters plus a newline, 62,000 bytes in all; the error lines are 21 plus
  // one, 44,000 bytes. Exact sizes show that nothing was cut off or mixed between the streams.
  EXPECT_EQ(result.standardOutput.size(), 2000u * 31u);
  EXPECT_EQ(result.standardError.size(), 2000u * 22u);
  // The shell's printf turns \377 into the byte 0xFF, which cannot occur in UTF-8. Such output is
  // reported as empty text, without failing the run or touching the other stream.
  EXPECT_EQ(run("/bin/sh", {"-c", "printf '\\377'; printf ok >&2"}), (ShortcutProcessResult{0, "", "ok"}));
  try {
    // A tool that cannot be started is an exception and not a result with a status, which is what
    // ScriptedRunner's launchError imitates.
    run("/nonexistent/shortcuts", {"sign"});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "The shortcuts command is not available on this system.");
  }
}

}  // namespace
}  // namespace quorvel
