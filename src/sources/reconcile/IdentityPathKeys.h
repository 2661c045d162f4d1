// The keys and tests identity repair pairs the item rows of a folder or vault source with the files
// on disk by: path keys that treat the written forms of one path alike, a content fingerprint that
// recognises the same text under another name, whether a probed file still holds a row's text, and
// which of two rows of one file keeps the item. Pure functions; path keys consult the file system
// only to resolve symbolic links.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/Statement.h"
#include "database/items/ItemStore.h"

namespace quorvel {

// The texts extractors store while the real text does not exist yet; such a text proves nothing
// about a file's content. Built once on first use.
const std::set<std::string, std::less<>>& identityFingerprintPlaceholders();

// Whether the text, trimmed of white space and line breaks, is one of the placeholders.
bool isIdentityFingerprintPlaceholder(std::string_view text);

// The distinct keys of a path, in no order: the trimmed path as an absolute path with "." and ".."
// resolved and no trailing "/", once as written and once with symbolic links resolved; "\" read as
// "/", in NFC. Letter case is kept (Linux names differ by case). None for a blank path.
std::vector<std::string> canonicalAbsolutePathKeys(std::string_view path);

// The distinct paths of the file below the root, for both forms of the file and both forms of the
// root (zero to four keys, in no order). None for a blank path, the root itself or a file outside it.
std::vector<std::string> relativePathKeys(std::string_view filePath, const std::filesystem::path& rootURL);

// Both kinds of keys of many paths below one root, as a repair plan needs them: the same keys as
// the two functions above, with the root's forms resolved once, each path once, and the links of
// folders shared by many paths resolved once per folder. For one thread at a time.
class IdentityPathKeyMaker {
 public:
  struct Keys {
    std::vector<std::string> absolute;
    std::vector<std::string> relative;
    // The same forms with the path's own bytes: neither folded to NFC nor "\" read as "/". Two
    // names that fold to one key are distinct files on Linux; these tell them apart.
    std::vector<std::string> exactAbsolute;
    std::vector<std::string> exactRelative;
  };

  explicit IdentityPathKeyMaker(const std::filesystem::path& rootURL);
  // The root's forms are left empty: only absolute keys are made.
  IdentityPathKeyMaker() = default;

  Keys keys(std::string_view path);

 private:
  std::vector<std::filesystem::path> forms(std::string_view path);
  std::filesystem::path linksResolved(const std::filesystem::path& standardized);

  std::vector<std::filesystem::path> rootForms_;
  // A folder's resolved form, or nothing when it cannot be resolved.
  std::map<std::string, std::optional<std::filesystem::path>, std::less<>> resolvedFolders_;
};

// "content:" + the UTF-8 byte count of the whole text + ":" + the lower-case hex SHA-256 of its first
// 131072 bytes. Nothing for a blank text or a placeholder.
std::optional<std::string> contentFingerprintKey(std::string_view content);

// Whether the text just read from a file is what the row holds: its stored hash matches the text's,
// or the text is a placeholder and the file is at most one second newer than the row.
bool isRepairContentUnchanged(const std::optional<std::string>& probeContent,
                              const std::optional<std::string>& rowContentHash, DbDate fileModifiedAt,
                              DbDate rowModifiedAt);

// Whether a carries more derived data than b, decided by the first of these on which they differ:
// processing state, chunks, short plus full summaries, a model title, model tags, all tags, star,
// last-indexed time (none as 1970), and last the lower row id. A strict order: of two different
// rows exactly one is richer.
bool isFilesystemRowRicher(const ItemStore::FilesystemIdentityRow& a,
                           const ItemStore::FilesystemIdentityRow& b);

}  // namespace quorvel
