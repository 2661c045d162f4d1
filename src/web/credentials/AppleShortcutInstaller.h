// Builds the personal "Save to tessaro" Shortcut: the shipped template with the server's Tailscale
// address and a newly minted clip token, signed by the system's shortcuts tool and handed to the
// system to open. The Web Server settings pane calls it and shows the description of any error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "web/server/WebServerConfig.h"
#include "web/server/WebServerStatus.h"

namespace quorvel {

class WebServerShortcutTokenStore;
namespace platform {
class ProcessLauncher;
}

// One run of a command-line tool. Output that is not valid UTF-8 is kept as the empty text.
struct ShortcutProcessResult {
  std::int32_t terminationStatus = 0;
  std::string standardOutput;
  std::string standardError;
  bool operator==(const ShortcutProcessResult&) const = default;
};

class ShortcutProcessRunning {
 public:
  virtual ~ShortcutProcessRunning() = default;
  // Throws when the tool cannot be started.
  virtual asio::awaitable<ShortcutProcessResult> run(std::filesystem::path executableURL,
                                                     std::vector<std::string> arguments) = 0;
};

// Runs the tool as a child process by argument vector, both streams read together; the wait runs
// on waitExecutor (the global queue), never on the caller's queue. No time or size limit: the tool
// is fixed, not named by outside input.
class FoundationShortcutProcessRunner final : public ShortcutProcessRunning {
 public:
  static constexpr std::string_view kNotAvailable = "The shortcuts command is not available on this system.";

  FoundationShortcutProcessRunner(platform::ProcessLauncher& launcher, asio::any_io_executor waitExecutor);
  // Throws std::runtime_error kNotAvailable when the tool cannot be started (Linux has none).
  asio::awaitable<ShortcutProcessResult> run(std::filesystem::path executableURL,
                                             std::vector<std::string> arguments) override;

 private:
  platform::ProcessLauncher& launcher_;
  asio::any_io_executor waitExecutor_;
};

class ShortcutFileOpening {
 public:
  virtual ~ShortcutFileOpening() = default;
  // Whether the system took the file to open it.
  virtual bool openShortcut(const std::filesystem::path& fileURL) = 0;
};

// There is no Shortcuts app on this system, and files of the temporary folder are never handed to
// the desktop: it answers false and starts nothing.
class WorkspaceShortcutFileOpener final : public ShortcutFileOpening {
 public:
  bool openShortcut(const std::filesystem::path& fileURL) override;
};

// What the installer needs of the Shortcut token store: minting a token and withdrawing it.
class ShortcutTokenMinting {
 public:
  virtual ~ShortcutTokenMinting() = default;
  virtual std::string generateAndSaveToken() = 0;
  virtual void removeToken(std::string_view token) = 0;
};

class AppleShortcutInstaller {
 public:
  static constexpr std::string_view kGeneratedFolderName = "DRAVIKShortcutInstall";
  static constexpr std::string_view kTemplateResource = "SaveToTessaro.template.shortcut";
  static constexpr std::string_view kUnsignedFileName = "Save to tessaro.unsigned.shortcut";
  static constexpr std::string_view kSignedFileName = "Save to tessaro.shortcut";
  static constexpr std::string_view kShortcutsTool = "/usr/bin/shortcuts";
  // Work folders and Shortcuts older than this are removed by the next install.
  static constexpr std::chrono::seconds kGeneratedMaximumAge{86400};

  enum class URLSelectionKind { tailscale };
  struct URLSelection {
    std::string urlString;
    URLSelectionKind kind = URLSelectionKind::tailscale;
    bool sameMacOnly = false;
    bool operator==(const URLSelection&) const = default;
  };
  struct InstallResult {
    std::filesystem::path signedShortcutURL;
    URLSelection serverURL;
    bool operator==(const InstallResult&) const = default;
  };

  class InstallerError : public std::runtime_error {
   public:
    enum class Kind {
      couldNotPrepareDirectory,
      signingFailed,
      missingTemplate,
      remoteAccessDisabled,
      tailscaleUnavailable,
      couldNotOpenShortcut
    };
    InstallerError(Kind kind, std::string detail = {});
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    static std::string description(Kind kind, const std::string& detail);

   private:
    Kind kind_;
    std::string detail_;
  };

  // generatedDirectory empty: "DRAVIKShortcutInstall" in the private temporary folder, found when
  // an install prepares it. resourcesRoot: the program's resources folder, when there is one.
  AppleShortcutInstaller(ShortcutTokenMinting& tokenStore, ShortcutProcessRunning& processRunner,
                         ShortcutFileOpening& opener, std::optional<std::filesystem::path> resourcesRoot,
                         std::filesystem::path generatedDirectory = {},
                         std::optional<std::filesystem::path> templateURLOverride = std::nullopt);

  // Over the shared token store, the system's launcher on the global queue and the resources folder.
  static AppleShortcutInstaller& shared();

  static URLSelection selectServerURL(const WebServerConfig& config, const WebServerStatus& status);

  // Main queue. A refusal of the address comes before anything is stored; every later failure
  // withdraws the token and removes what this install created before it is thrown.
  asio::awaitable<InstallResult> installShortcut(WebServerConfig config, WebServerStatus status);

  // Where the installer looks for the template, in this order; the override alone when set.
  std::optional<std::filesystem::path> templateURL() const;
  // Entries of the generated folder older than a day: folders and Shortcuts; hidden ones never.
  void cleanupOldGeneratedShortcuts() const;
  const std::filesystem::path& generatedDirectoryURL() const { return generatedDirectory_; }

 private:
  void prepareGeneratedDirectory();

  ShortcutTokenMinting& tokenStore_;
  ShortcutProcessRunning& processRunner_;
  ShortcutFileOpening& opener_;
  std::optional<std::filesystem::path> resourcesRoot_;
  std::filesystem::path generatedDirectory_;
  std::optional<std::filesystem::path> templateURLOverride_;
};

// The token store's minting for the installer.
class WebServerShortcutTokenMinting final : public ShortcutTokenMinting {
 public:
  explicit WebServerShortcutTokenMinting(WebServerShortcutTokenStore& store) : store_(store) {}
  std::string generateAndSaveToken() override;
  void removeToken(std::string_view token) override;

 private:
  WebServerShortcutTokenStore& store_;
};

}  // namespace quorvel
