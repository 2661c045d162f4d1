#include "sources/clips/BrowserClipsTransferRun.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkdownExtension = ".md";

bool isHiddenEntry(const fs::path& path) { return path.filename().string().starts_with('.'); }

bool hasMarkdownExtension(const fs::path& path) {
  return asciiLowercased(path.extension().string()) == kMarkdownExtension;
}

// The folder's entries in name order, so that which of two files of one clip comes first does not
// depend on the file system; nothing when it cannot be opened.
std::vector<fs::directory_entry> sortedEntries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  return entries;
}

}  // namespace

std::vector<fs::path> listBrowserClipMarkdownFiles(const fs::path& folder, bool recursive) {
  std::vector<fs::path> files;
  // Depth first, each folder's entries in name order, without recursion on the call stack.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::vector<fs::path> subfolders;
    for (const fs::directory_entry& entry : sortedEntries(current)) {
      if (isHiddenEntry(entry.path())) continue;
      std::error_code error;
      // A link is looked at as a link: one to a folder is neither entered nor read.
      const fs::file_status status = entry.symlink_status(error);
      if (fs::is_directory(status)) {
        if (recursive) subfolders.push_back(entry.path());
        continue;
      }
      if (!hasMarkdownExtension(entry.path())) continue;
      if (fs::is_symlink(status)) {
        std::error_code targetError;
        if (fs::is_directory(fs::status(entry.path(), targetError))) continue;
      }
      files.push_back(entry.path());
    }
    // Reversed onto the stack, so the first subfolder is walked next.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return files;
}

Item transferredClipItem(const TransferredClip& clip, const BrowserClipFrontmatter& frontmatter,
                         const BrowserClipsTransferRun& run, std::string_view provenanceKey,
                         const fs::path& file) {
  const std::string original = clip.canonical.originalURL.absoluteString();
  const std::string canonical = clip.canonical.canonicalURL.absoluteString();
  nlohmann::json metadata = {
      {"url", original},
      {"canonical_url", canonical},
      {"stable_id", clip.canonical.stableId},
      {"title", clip.originalTitle},
      {"timestamp", clip.timestampText},
      {"namespace", run.sourceNamespace},
      {"itemId", clip.canonical.stableId},
      {std::string(provenanceKey), file.filename().string()},
  };
  mergeYouTubeFrontmatter(metadata, frontmatter, canonical);

  Item item;
  item.sourceId = run.sourceId;
  item.itemId = clip.canonical.stableId;
  item.displayName = original;
  item.title = BrowserClipReadingRules::titleOrFallback(clip.originalTitle, clip.canonical);
  item.content = clip.body;
  item.createdAt = clip.timestamp;
  item.modifiedAt = clip.timestamp;
  item.wordCount = wordCount(clip.body);
  item.metadata = std::move(metadata);
  return item;
}

}  // namespace quorvel
