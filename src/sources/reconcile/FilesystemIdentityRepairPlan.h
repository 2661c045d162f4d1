// The plan half of identity repair: pairs the stored rows of a folder or vault source with the files
// on disk now, by path and failing that by content, and proposes giving a row its file's new stable
// id (a rewrite) or folding a duplicate row into the canonical row of its file (a merge), without
// writing anything. What cannot be paired unambiguously is counted. The repair run decides whether
// to apply the plan.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/Statement.h"
#include "database/items/ItemStore.h"

namespace quorvel {

class SourcesDatabase;

// One file as it is now. Reconcile runs pass no content; index sessions pass the scanned text.
struct IdentityCurrentFile {
  std::string stableId;
  std::string path;  // absolute
  DbDate modifiedAt{};
  std::optional<std::string> content;
  bool operator==(const IdentityCurrentFile&) const = default;
};

// Give the row the file's stable id and path. The apply refuses it when the row no longer has
// expectedStableId; contentUnchanged means the file is known to hold the row's text.
struct IdentityRewriteCandidate {
  std::int64_t itemRowId = 0;
  std::string expectedStableId;
  std::string newStableId;
  std::string newFilepath;
  bool contentUnchanged = false;
  bool operator==(const IdentityRewriteCandidate&) const = default;
};

// Fold the duplicate row into the canonical row of the same file.
struct IdentityMergeCandidate {
  std::int64_t canonicalRowId = 0;
  std::int64_t duplicateRowId = 0;
  auto operator<=>(const IdentityMergeCandidate&) const = default;
};

struct FilesystemIdentityRepairPlan {
  std::vector<IdentityRewriteCandidate> rewrites;  // by row id, then new stable id
  std::vector<IdentityMergeCandidate> merges;      // by canonical, then duplicate row id
  std::int64_t ambiguousCount = 0;
  std::int64_t fingerprintReads = 0;  // files fingerprinted from disk
  bool operator==(const FilesystemIdentityRepairPlan&) const = default;
};

// Files are de-duplicated by stable id (the later one wins, the first of equal dates), then paired
// by absolute path keys, by root-relative path keys and by stable id. Only when rows and files are
// left over on both sides does it read the left-over rows' texts (one read on a read queue) and
// fingerprint both sides (on the executor, the global queue when empty), pairing them by size and
// first bytes on disk or by their text. sourceType ("folder", "obsidian") decides how a file's
// text is extracted. Resumes on the caller's executor; never throws.
asio::awaitable<FilesystemIdentityRepairPlan> buildFilesystemIdentityRepairPlan(
    std::string sourceType, std::filesystem::path rootURL, std::vector<IdentityCurrentFile> currentFiles,
    std::vector<ItemStore::FilesystemIdentityRow> dbRows, SourcesDatabase& database,
    asio::any_io_executor fingerprintExecutor = {});

// The rewrites whose new stable id is free or given up by another of them: a rewrite onto an id a
// row keeps goes, and with it the row's own id stays taken, so the rewrites onto that go too.
// owner gives the row that holds a stable id now. All that are left can be rebound in one write.
std::vector<const IdentityRewriteCandidate*> rewritesToFreeStableIds(
    std::vector<const IdentityRewriteCandidate*> rewrites,
    const std::function<std::optional<std::int64_t>(const std::string& stableId)>& owner);

// The richest of the rows (isFilesystemRowRicher); nothing only for no rows. The order ends in the
// row id, so the choice does not depend on the order given.
std::optional<ItemStore::FilesystemIdentityRow> chooseCanonicalFilesystemRow(
    const std::vector<ItemStore::FilesystemIdentityRow>& rows);

}  // namespace quorvel
