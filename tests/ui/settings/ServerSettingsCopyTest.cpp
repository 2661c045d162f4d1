// The MCP connector's paths, its presence check over real files in a temp folder, and the byte form
// of the client configuration.
#include "ui/settings/ServerSettingsCopy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace ServerSettingsCopy;

TEST(ServerSettingsCopy, TheConfigurationHasItsFixedByteForm) {
  const fs::path root = "/opt/quorvel/share/quorvel/mcp-server";
  // The comparison covers each byte: two-space indents, a space on both sides of the colon, args
  // before command, and no newline after the last brace. Each slash is written as \/, which the
  // C++ literal spells with a doubled backslash.
  EXPECT_EQ(mcpClaudeDesktopConfig(root, kServerIdentifier),
            "{\n"
            "  \"mcpServers\" : {\n"
            "    \"tessaro\" : {\n"
            "      \"args\" : [\n"
            "        \"\\/opt\\/quorvel\\/share\\/quorvel\\/mcp-server\\/server.js\"\n"
            "      ],\n"
            "      \"command\" : \"\\/opt\\/quorvel\\/share\\/quorvel\\/mcp-server\\/node\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(ServerSettingsCopy, PathsWithSpacesAndQuotesStayReadableAndTheJsonReadsBack) {
  const fs::path root = "/home/u/My \"Apps\"/mcp-server";
  // The command and arguments are plain path text without quoting or escaping. Escaping belongs to
  // the JSON form alone.
  EXPECT_EQ(mcpCommand(root), "/home/u/My \"Apps\"/mcp-server/node");
  EXPECT_EQ(mcpArguments(root), (std::vector<std::string>{"/home/u/My \"Apps\"/mcp-server/server.js"}));
  const std::string text = mcpClaudeDesktopConfig(root, "tessaro");
  // In the JSON text the quotes around Apps become \" and each slash becomes \/, while the space
  // stays as it is. Parsing must undo this and give back the same strings as mcpCommand and
  // mcpArguments.
  EXPECT_NE(text.find("\"\\/home\\/u\\/My \\\"Apps\\\"\\/mcp-server\\/node\""), std::string::npos) << text;
  const nlohmann::json parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["mcpServers"]["tessaro"]["command"], mcpCommand(root));
  EXPECT_EQ(parsed["mcpServers"]["tessaro"]["args"], nlohmann::json(mcpArguments(root)));
  EXPECT_NE(text.back(), '\n');
}

TEST(ServerSettingsCopy, APathThatIsNoTextGivesNoConfiguration) {
  // The bytes FF and FE never occur in valid UTF-8, so this path cannot be put in a JSON string.
  // The caller gets an empty text to test for, not an exception.
  EXPECT_EQ(mcpClaudeDesktopConfig(fs::path(std::string("/tmp/\xff\xfe")), "tessaro"), "");
}

TEST(ServerSettingsCopy, NodeMustBeAnExecutableFileAndTheScriptMustExist) {
  testing_support::TempDir dir;
  const fs::path root = dir / "mcp-server";
  fs::create_directories(root);
  EXPECT_EQ(mcpBundlePaths(root), (MCPBundlePaths{root, root / "node", root / "server.js"}));
  // The vectors are compared in order, so node has to be reported before server.js.
  EXPECT_EQ(mcpBundleStatus(root).missingComponents, (std::vector<std::string>{"node", "server.js"}));

  // A folder named node is no runtime, however it is marked.
  fs::create_directories(root / "node");
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // check. An empty script is enough to count as present.
  std::ofstream(root / "server.js") << "";
  EXPECT_EQ(mcpBundleStatus(root).missingComponents, (std::vector<std::string>{"node"}));
  // The folder has to go before a regular file of the same name can be created. This call removes
  // a directory only when it is empty.
  fs::remove(root / "node");

  std::ofstream(root / "node") << "#!/bin/sh\n";
  // Setting the permissions replaces the old ones, so no execute bit is left and node still counts
  // as missing although it is now a regular file.
  fs::permissions(root / "node", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mcpBundleStatus(root).missingComponents, (std::vector<std::string>{"node"}));
  fs::permissions(root / "node", fs::perms::owner_all);
  const MCPBundleStatus ready = mcpBundleStatus(root);
  EXPECT_TRUE(ready.isReady());
  EXPECT_EQ(ready.paths.nodeExecutable, root / "node");
}

TEST(ServerSettingsCopy, TheDefaultFolderIsTheConnectorsFolderOfTheResources) {
  EXPECT_EQ(defaultMCPServerDirectory().filename(), "mcp-server");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
