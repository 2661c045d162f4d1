/*
 * Derives what the pane says about the connector from one folder path: where its two files are,
 * which of them are missing, and the JSON a client needs to launch it. Status, command and
 * arguments agree because each gets its paths from mcpBundlePaths, which only joins names;
 * mcpBundleStatus is the step that looks at the files on disk. The JSON layout comes from a small
 * recursive printer that leaves plain values and empty containers to jsonTextEscapingSlashes.
 */
#include "ui/settings/ServerSettingsCopy.h"

#include <unistd.h>

#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json/JsonText.h"
#include "platform/Resources.h"

namespace quorvel::ServerSettingsCopy {

namespace {

void appendIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// One value in the pretty form; nlohmann keeps object members sorted by name already.
void writePretty(const nlohmann::json& value, int level, std::string& out) {
  // An empty object or array fails both container tests and goes whole to the last line, so no
  // line breaks are put inside it.
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      // The separator goes before every member but the first, which leaves no trailing comma.
      if (!first) out += ",\n";
      first = false;
      appendIndent(out, level + 1);
      // Wrapped as a JSON string so that the name is quoted and escaped like any other text.
      out += jsonTextEscapingSlashes(nlohmann::json(name));
      out += " : ";
      writePretty(member, level + 1, out);
    }
    out += "\n";
    appendIndent(out, level);
    out += "}";
    return;
  }
  if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const nlohmann::json& entry : value) {
      if (!first) out += ",\n";
      first = false;
      appendIndent(out, level + 1);
      writePretty(entry, level + 1, out);
    }
    out += "\n";
    appendIndent(out, level);
    out += "]";
    return;
  }
  out += jsonTextEscapingSlashes(value);
}

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code form makes an absent or unreadable path count as not executable instead of
  // throwing. A directory can pass X_OK too, so this test has to come first.
  if (!std::filesystem::is_regular_file(path, error)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::filesystem::path defaultMCPServerDirectory() {
  const std::optional<std::filesystem::path> resources = platform::resourcesDirectory();
  if (!resources) return std::filesystem::path(kMCPServerFolderName);
  return *resources / kMCPServerFolderName;
}

MCPBundlePaths mcpBundlePaths(const std::filesystem::path& mcpServerDirectory) {
  return {mcpServerDirectory, mcpServerDirectory / kNodeExecutableName,
          mcpServerDirectory / kServerScriptName};
}

MCPBundleStatus mcpBundleStatus(const std::filesystem::path& mcpServerDirectory) {
  MCPBundleStatus status{mcpBundlePaths(mcpServerDirectory), {}};
  if (!isExecutableFile(status.paths.nodeExecutable))
    status.missingComponents.emplace_back(kNodeExecutableName);
  std::error_code error;
  if (!std::filesystem::exists(status.paths.serverScript, error))
    status.missingComponents.emplace_back(kServerScriptName);
  return status;
}

std::string mcpCommand(const std::filesystem::path& mcpServerDirectory) {
  return mcpBundlePaths(mcpServerDirectory).nodeExecutable.string();
}

std::vector<std::string> mcpArguments(const std::filesystem::path& mcpServerDirectory) {
  return {mcpBundlePaths(mcpServerDirectory).serverScript.string()};
}

std::string mcpClaudeDesktopConfig(const std::filesystem::path& mcpServerDirectory,
                                   std::string_view serverIdentifier) {
  nlohmann::json server;
  server["command"] = mcpCommand(mcpServerDirectory);
  server["args"] = mcpArguments(mcpServerDirectory);
  nlohmann::json config;
  // Indexing a null JSON value turns it into an object, so both levels come into being here.
  config["mcpServers"][std::string(serverIdentifier)] = std::move(server);
  try {
    std::string text;
    writePretty(config, 0, text);
    return text;
  } catch (const std::exception&) {
    // A path that is no UTF-8 text has no JSON form.
    return {};
  }
}

}  // namespace quorvel::ServerSettingsCopy
