/*
 * Builds a signed Apple Shortcut file that carries this server's address and a newly minted token,
 * and hands it to an opener. installShortcut drives it all: it chooses the address, mints the
 * token, fills the bundled template, has an external tool sign the result and passes the signed
 * file on. Token store, process runner and opener are held by reference, so they must outlive the
 * installer. The address is chosen before the token exists, so a refused configuration leaves
 * nothing behind. A failure after minting takes back the token and the install's files before the
 * error reaches the caller.
 */
#include "web/credentials/AppleShortcutInstaller.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "core/text/TextUtils.h"
#include "platform/AtomicFile.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/GlobalQueue.h"
#include "platform/ProcessLauncher.h"
#include "platform/Resources.h"
#include "platform/SystemPaths.h"
#include "platform/WholeFile.h"
#include "web/credentials/ShortcutTemplateRenderer.h"
#include "web/credentials/WebServerShortcutTokenStore.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Output is kept whole or not at all: a single invalid byte empties the text instead of being
// replaced.
std::string validUtf8OrEmpty(std::string text) { return isValidUtf8(text) ? std::move(text) : std::string(); }

std::string trimmedOfWhitespace(std::string_view text) {
  // The cast matters: std::isspace is undefined for negative values, and bytes of non-ASCII text
  // are negative where char is signed.
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Takes a file or a whole folder. The error is dropped because clean-up must not replace the
// failure that led to it.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

// ---- the signing tool and the opener ----

FoundationShortcutProcessRunner::FoundationShortcutProcessRunner(platform::ProcessLauncher& launcher,
                                                                 asio::any_io_executor waitExecutor)
    : launcher_(launcher), waitExecutor_(std::move(waitExecutor)) {}

asio::awaitable<ShortcutProcessResult> FoundationShortcutProcessRunner::run(
    fs::path executableURL, std::vector<std::string> arguments) {
  std::vector<std::string> command;
  command.reserve(arguments.size() + 1);
  command.push_back(executableURL.string());
  command.insert(command.end(), arguments.begin(), arguments.end());
  // The job captures the launcher's pointer and its own copy of the command, not this object or
  // the coroutine's locals, so it does not depend on them while it runs on another executor.
  platform::ProcessLauncher* launcher = &launcher_;
  // Running the tool blocks until it ends, so the call goes to the wait executor and this
  // coroutine suspends meanwhile.
  auto waiting = platform::runOn(waitExecutor_, [launcher, command = std::move(command)] {
    return launcher->runReportingOutput(command);
  });
  std::optional<platform::ProcessLauncher::RunOutput> output = co_await std::move(waiting);
  // No output means there is no exit status to report, so this throws. A tool that ran and failed
  // returns normally with its non-zero status, and the caller has to check it.
  if (!output) throw std::runtime_error(std::string(kNotAvailable));
  co_return ShortcutProcessResult{output->terminationStatus,
                                  validUtf8OrEmpty(std::move(output->standardOutput)),
                                  validUtf8OrEmpty(std::move(output->standardError))};
}

bool WorkspaceShortcutFileOpener::openShortcut(const fs::path&) { return false; }

std::string WebServerShortcutTokenMinting::generateAndSaveToken() { return store_.generateAndSaveToken(); }
void WebServerShortcutTokenMinting::removeToken(std::string_view token) { store_.removeToken(token); }

// ---- errors ----

AppleShortcutInstaller::InstallerError::InstallerError(Kind kind, std::string detail)
    : std::runtime_error(description(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// Works from its arguments alone, because the constructor calls it to build the base class, before
// kind_ and detail_ exist. The switch has no default, so compilers can warn when a new kind gets
// no text; the empty return after it covers values outside the enumeration.
std::string AppleShortcutInstaller::InstallerError::description(Kind kind, const std::string& detail) {
  switch (kind) {
    case Kind::couldNotPrepareDirectory:
      return "Could not prepare the Shortcut install folder: " + detail;
    case Kind::signingFailed:
      return "Could not sign the generated Shortcut: " + detail;
    case Kind::missingTemplate:
      return "The bundled Save to tessaro Shortcut template is missing.";
    case Kind::remoteAccessDisabled:
      return "Enable Remote Access (Tailscale) in Settings -> Web Server before creating the Shortcut.";
    case Kind::tailscaleUnavailable:
      return "Connect Tailscale on this computer, then create the Save to tessaro Shortcut again.";
    case Kind::couldNotOpenShortcut:
      return "Could not open the generated Shortcut in Apple Shortcuts.";
  }
  return {};
}

// ---- the installer ----

AppleShortcutInstaller::AppleShortcutInstaller(ShortcutTokenMinting& tokenStore,
                                               ShortcutProcessRunning& processRunner,
                                               ShortcutFileOpening& opener,
                                               std::optional<fs::path> resourcesRoot,
                                               fs::path generatedDirectory,
                                               std::optional<fs::path> templateURLOverride)
    : tokenStore_(tokenStore),
      processRunner_(processRunner),
      opener_(opener),
      resourcesRoot_(std::move(resourcesRoot)),
      generatedDirectory_(std::move(generatedDirectory)),
      templateURLOverride_(std::move(templateURLOverride)) {}

// The objects are created once, on first use, and deliberately not destroyed, so references to
// them stay valid while the process shuts down. The installer comes last because it takes
// references to the other three.
AppleShortcutInstaller& AppleShortcutInstaller::shared() {
  static WebServerShortcutTokenMinting* const minting =
      new WebServerShortcutTokenMinting(WebServerShortcutTokenStore::shared());
  static FoundationShortcutProcessRunner* const runner = new FoundationShortcutProcessRunner(
      platform::ProcessLauncher::system(), platform::GlobalQueue::shared().executor());
  static WorkspaceShortcutFileOpener* const opener = new WorkspaceShortcutFileOpener();
  static AppleShortcutInstaller* const installer =
      new AppleShortcutInstaller(*minting, *runner, *opener, platform::resourcesDirectory());
  return *installer;
}

AppleShortcutInstaller::URLSelection AppleShortcutInstaller::selectServerURL(const WebServerConfig& config,
                                                                             const WebServerStatus& status) {
  // The port the running server reports wins over the configured one: with 8081 in the status and
  // 8080 in the configuration, the Shortcut gets 8081.
  const std::uint16_t port = status.port.value_or(config.port);
  // Disabled remote access is reported before a missing address, so with both problems the setting
  // is named first. The second test also guards front(), which is undefined on an empty list.
  if (!config.remoteAccessEnabled) throw InstallerError(InstallerError::Kind::remoteAccessDisabled);
  if (status.tailscaleIPv4Addresses.empty()) throw InstallerError(InstallerError::Kind::tailscaleUnavailable);
  // The status keeps the list sorted as text; local-network addresses never go into the Shortcut.
  return URLSelection{"http://" + status.tailscaleIPv4Addresses.front() + ":" + std::to_string(port),
                      URLSelectionKind::tailscale, false};
}

void AppleShortcutInstaller::prepareGeneratedDirectory() {
  try {
    // An empty path is resolved on first use and then kept in the member. It happens inside the
    // try so that a failure to get the temporary folder is reported as the same error kind as a
    // failure to create ours.
    if (generatedDirectory_.empty())
      generatedDirectory_ = platform::privateTemporaryDirectory() / std::string(kGeneratedFolderName);
    fs::create_directories(generatedDirectory_);
  } catch (const std::exception& error) {
    throw InstallerError(InstallerError::Kind::couldNotPrepareDirectory, error.what());
  }
}

void AppleShortcutInstaller::cleanupOldGeneratedShortcuts() const {
  std::error_code error;
  fs::directory_iterator entries(generatedDirectory_, error);
  // A folder that cannot be listed ends the clean-up without an error, since old leftovers are no
  // reason to stop an install.
  if (error) return;
  const fs::file_time_type limit = fs::file_time_type::clock::now() - kGeneratedMaximumAge;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    std::error_code dateError;
    const fs::file_time_type modified = fs::last_write_time(entry.path(), dateError);
    // An entry whose date cannot be read is kept, as is one exactly at the limit. Younger entries
    // stay because another install may still be using them.
    if (dateError || modified >= limit) continue;
    std::error_code kindError;
    // symlink_status does not follow links, so a link to a folder does not count as a folder.
    // Other files go only if they end in ".shortcut".
    const bool folder = fs::is_directory(entry.symlink_status(kindError)) && !kindError;
    if (folder || entry.path().extension() == ".shortcut") removeQuietly(entry.path());
  }
}

std::optional<fs::path> AppleShortcutInstaller::templateURL() const {
  // The override is returned without testing that the file exists, and the bundled locations are
  // then not searched.
  if (templateURLOverride_) return templateURLOverride_;
  if (!resourcesRoot_) return std::nullopt;
  // The order is the precedence: the first folder that holds a regular file of that name wins.
  for (const fs::path& folder :
       {*resourcesRoot_ / "Shortcuts", *resourcesRoot_ / "Resources" / "Shortcuts", *resourcesRoot_}) {
    const fs::path candidate = folder / std::string(kTemplateResource);
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

asio::awaitable<AppleShortcutInstaller::InstallResult> AppleShortcutInstaller::installShortcut(
    WebServerConfig config, WebServerStatus status) {
  // This and the minting stand before the try: if either throws, there is no token to take back
  // and no file to remove.
  const URLSelection selection = selectServerURL(config, status);
  const std::string token = tokenStore_.generateAndSaveToken();

  // What this install made, for the clean-up after a failure.
  std::optional<fs::path> workFolder;
  // Each of these is set only once its path may exist, so the clean-up touches nothing this
  // install did not make.
  std::optional<fs::path> unsignedFile;
  std::optional<fs::path> signedFile;
  std::exception_ptr failure;
  try {
    prepareGeneratedDirectory();
    cleanupOldGeneratedShortcuts();
    // Every install works in a folder with a random name of its own, so two installs do not
    // overwrite each other's files.
    std::string folderName = platform::randomUuidString();
    std::transform(folderName.begin(), folderName.end(), folderName.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const fs::path folder = generatedDirectory_ / folderName;
    fs::create_directories(folder);
    workFolder = folder;
    unsignedFile = folder / std::string(kUnsignedFileName);
    signedFile = folder / std::string(kSignedFileName);

    const std::optional<fs::path> templateFile = templateURL();
    if (!templateFile) throw InstallerError(InstallerError::Kind::missingTemplate);
    const std::string templateData = platform::readWholeFile(*templateFile);
    const std::string rendered = ShortcutTemplateRenderer::render(templateData, selection.urlString, token);
    platform::writeFileAtomically(*unsignedFile, rendered);

    auto signing = processRunner_.run(fs::path(std::string(kShortcutsTool)),
                                      {"sign", "--mode", "people-who-know-me", "--input",
                                       unsignedFile->string(), "--output", signedFile->string()});
    const ShortcutProcessResult result = co_await std::move(signing);
    if (result.terminationStatus != 0) {
      std::string detail;
      // Standard error comes first, then standard output, each trimmed and skipped when blank. "
      // bad input\n" with no other output gives "bad input"; text on both gives two lines.
      for (const std::string& stream : {result.standardError, result.standardOutput}) {
        const std::string trimmed = trimmedOfWhitespace(stream);
        if (trimmed.empty()) continue;
        if (!detail.empty()) detail += '\n';
        detail += trimmed;
      }
      if (detail.empty())
        detail = "The shortcuts command exited with status " + std::to_string(result.terminationStatus) + ".";
      throw InstallerError(InstallerError::Kind::signingFailed, detail);
    }
    std::error_code ignored;
    // The unsigned copy contains the token and has served its purpose once signing succeeded. A
    // failed removal is ignored here and not tried again on its own, because the path is reset.
    fs::remove(*unsignedFile, ignored);
    unsignedFile.reset();

    // A refusal by the opener counts as a failed install: it goes through the clean-up below,
    // which also removes the signed file.
    if (!opener_.openShortcut(*signedFile)) throw InstallerError(InstallerError::Kind::couldNotOpenShortcut);
    // On success the signed file and its folder stay, since the result points to them; a later
    // install's age-based clean-up removes them.
    co_return InstallResult{*signedFile, selection};
  } catch (...) {
    failure = std::current_exception();
  }
  // A token must not stay valid for a Shortcut nobody received.
  try {
    // An exception from the store is swallowed so that the files below are still removed and the
    // caller sees the original failure.
    tokenStore_.removeToken(token);
  } catch (const std::exception&) {
  }
  std::error_code ignored;
  if (unsignedFile) fs::remove(*unsignedFile, ignored);
  if (signedFile) fs::remove(*signedFile, ignored);
  if (workFolder) removeQuietly(*workFolder);
  // Passes on the stored exception with its original type, so callers can still tell an
  // InstallerError from other failures.
  std::rethrow_exception(failure);
}

}  // namespace quorvel
