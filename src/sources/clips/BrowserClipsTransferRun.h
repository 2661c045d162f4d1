// What the Browser Clips import and safety-folder sync share once the coordinator has found the
// source: the database, the lifecycle registry and the source's run token, the Markdown files of
// a folder in a fixed order, and the item a usable clip file becomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/CanonicalURL.h"
#include "database/Item.h"
#include "database/sources/SourceLifecycle.h"
#include "sources/clips/BrowserClipMarkdownReader.h"

namespace quorvel {

class SourcesDatabase;
class SourceLifecycleRegistry;

struct BrowserClipsTransferRun {
  SourcesDatabase& database;
  SourceLifecycleRegistry& registry;
  SourceRunToken token;
  std::int64_t sourceId = 0;
  std::string sourceNamespace;
  // The current Set when the run began, which owns the source.
  std::string setId;
};

// The entries whose extension is "md" in any letter case and that are not folders (themselves,
// not followed), in name order. Hidden entries are left out; with recursion, hidden folders and
// links to folders are not entered. A folder that cannot be listed (wholly or in part) lists what
// could be read.
std::vector<std::filesystem::path> listBrowserClipMarkdownFiles(const std::filesystem::path& folder,
                                                                bool recursive);

// What a usable file says of the clip, with the identity taken from the canonical result.
struct TransferredClip {
  CanonicalURL::Result canonical;
  // Trimmed, before the fallback; may be empty.
  std::string originalTitle;
  std::string timestampText;
  std::chrono::system_clock::time_point timestamp;
  std::string body;
};

// The item of the source for the clip: display name the original address, the title rule's
// title, both dates the file's, and the metadata of the clip's identity plus provenanceKey (the
// file name under "importedFrom" or "syncedFromSafety") and the file's YouTube keys.
Item transferredClipItem(const TransferredClip& clip, const BrowserClipFrontmatter& frontmatter,
                         const BrowserClipsTransferRun& run, std::string_view provenanceKey,
                         const std::filesystem::path& file);

}  // namespace quorvel
