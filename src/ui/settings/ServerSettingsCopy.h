// What the Web Server pane knows of the MCP connector: where its runtime ("node") and script
// ("server.js") sit in the program's "mcp-server" resources folder, whether both are there, and the
// client configuration local MCP clients paste into their settings. Pure functions over the folder
// they are given; nothing here runs the connector.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ServerSettingsCopy {

inline constexpr std::string_view kMCPServerFolderName = "mcp-server";
inline constexpr std::string_view kNodeExecutableName = "node";
inline constexpr std::string_view kServerScriptName = "server.js";
// The name the program's connector goes by in every client configuration.
inline constexpr std::string_view kServerIdentifier = "tessaro";

struct MCPBundlePaths {
  std::filesystem::path rootDirectory;
  std::filesystem::path nodeExecutable;
  std::filesystem::path serverScript;
  bool operator==(const MCPBundlePaths&) const = default;
};

struct MCPBundleStatus {
  MCPBundlePaths paths;
  // "node", then "server.js", each when missing.
  std::vector<std::string> missingComponents;
  bool isReady() const { return missingComponents.empty(); }
  bool operator==(const MCPBundleStatus&) const = default;
};

// "mcp-server" in the program's resources folder; the bare folder name when there is none (whose
// files are then reported missing).
std::filesystem::path defaultMCPServerDirectory();

MCPBundlePaths mcpBundlePaths(const std::filesystem::path& mcpServerDirectory);
// "node" counts only as a regular file the current user may execute; "server.js" when it exists.
MCPBundleStatus mcpBundleStatus(const std::filesystem::path& mcpServerDirectory);
std::string mcpCommand(const std::filesystem::path& mcpServerDirectory);
std::vector<std::string> mcpArguments(const std::filesystem::path& mcpServerDirectory);

// {"mcpServers": {identifier: {"args": [script], "command": node}}}, pretty-printed in the form
// clients' own examples use: two spaces a level, " : " between name and value, members sorted by
// name, "/" escaped as "\/", no line break at the end. Empty when a path is not valid UTF-8.
std::string mcpClaudeDesktopConfig(const std::filesystem::path& mcpServerDirectory,
                                   std::string_view serverIdentifier);

}  // namespace quorvel::ServerSettingsCopy
