#include "sources/reconcile/FilesystemIdentityRepairPlan.h"

#include "core/identity/FilesystemIdentity.h"
#include "database/SourcesDatabase.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "sources/extraction/ContentExtractionOffMain.h"
#include "sources/extraction/TextFileReading.h"
#include "sources/reconcile/IdentityPathKeys.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvel {

namespace {

using Row = ItemStore::FilesystemIdentityRow;
using File = IdentityCurrentFile;
// Positions in the build's rows or files.
using Indexes = std::vector<std::size_t>;
// Ordered, so keys are visited in the byte order of their UTF-8 text, which is code-point order.
using KeyIndex = std::map<std::string, Indexes>;

const Row* richestRow(const std::vector<const Row*>& rows) {
  if (rows.empty()) return nullptr;
  const Row* chosen = rows.front();
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (isFilesystemRowRicher(*rows[i], *chosen)) chosen = rows[i];
  }
  return chosen;
}

// One entry per stable id, in order of first appearance; the later file wins, the first of equal dates.
std::vector<File> filesByStableId(std::vector<File> currentFiles) {
  std::vector<File> files;
  std::unordered_map<std::string, std::size_t> positions;
  positions.reserve(currentFiles.size());
  for (File& file : currentFiles) {
    const auto [entry, inserted] = positions.try_emplace(file.stableId, files.size());
    if (inserted) {
      files.push_back(std::move(file));
    } else if (file.modifiedAt > files[entry->second].modifiedAt) {
      files[entry->second] = std::move(file);
    }
  }
  return files;
}

std::string bytesKey(const FilesystemIdentity::Fingerprint& fingerprint) {
  return "bytes:" + std::to_string(fingerprint.size) + ":" + fingerprint.sha256Hex;
}

// What the fingerprint task is given: copies, so that it shares nothing with the build.
struct LeftOverRow {
  std::size_t index = 0;
  std::string filepath;
  std::optional<std::string> storedText;
};
struct LeftOverFile {
  std::size_t index = 0;
  std::string stableId;
  std::string path;
  std::optional<std::string> content;
};

struct Fingerprints {
  KeyIndex rowsByFingerprint;
  KeyIndex filesByFingerprint;
  std::unordered_map<std::string, std::string> derivedFileContentByStableId;
  std::int64_t fingerprintReads = 0;
};

// The text key a file's bytes give when its text is those bytes, as contentFingerprintKey would
// give it for that text: the same size and the same first bytes.
std::string textKeyOfBytes(const FilesystemIdentity::Fingerprint& fingerprint) {
  return "content:" + std::to_string(fingerprint.size) + ":" + fingerprint.sha256Hex;
}

// Reads the disk: runs on the global queue, each extraction a further job there, one after another.
// A row whose file is gone has only the text it stored; a readable file has its bytes. So that the
// two meet, each side has a key of its text besides the key of its bytes: a row the one of its
// stored text, a file the one of the text the source takes from it (its bytes for a note, read
// only when a row has a text to meet it and the file's text is not its bytes).
asio::awaitable<Fingerprints> fingerprintLeftOvers(std::string sourceType, std::vector<LeftOverRow> rows,
                                                   std::vector<LeftOverFile> files,
                                                   asio::any_io_executor executor) {
  Fingerprints result;
  bool rowsHaveTexts = false;
  for (const LeftOverRow& row : rows) {
    if (const auto fingerprint = FilesystemIdentity::lazyFingerprint(row.filepath)) {
      result.rowsByFingerprint[bytesKey(*fingerprint)].push_back(row.index);
    }
    if (!row.storedText) continue;
    if (std::optional<std::string> key = contentFingerprintKey(*row.storedText)) {
      result.rowsByFingerprint[*key].push_back(row.index);
      rowsHaveTexts = true;
    }
  }
  for (LeftOverFile& file : files) {
    const auto fingerprint = FilesystemIdentity::lazyFingerprint(file.path);
    if (fingerprint) {
      result.filesByFingerprint[bytesKey(*fingerprint)].push_back(file.index);
      ++result.fingerprintReads;
    }
    std::optional<std::string> text = std::move(file.content);
    if (!text && fingerprint && isContentTheFileText(sourceType, file.path) &&
        fingerprint->size <= static_cast<std::int64_t>(kMaxTextFileBytes)) {
      result.filesByFingerprint[textKeyOfBytes(*fingerprint)].push_back(file.index);
      continue;
    }
    if (!text && (!fingerprint || rowsHaveTexts)) {
      auto extraction = extractContentOffMain(sourceType, file.path, executor);
      text = co_await std::move(extraction);
    }
    if (!text) continue;
    if (std::optional<std::string> key = contentFingerprintKey(*text)) {
      result.derivedFileContentByStableId[file.stableId] = std::move(*text);
      result.filesByFingerprint[*key].push_back(file.index);
    }
  }
  co_return result;
}

// The working state of one plan: what is matched, the candidates and the ambiguity found so far.
class PlanBuild {
 public:
  PlanBuild(std::vector<File> files, std::vector<Row> rows)
      : files_(std::move(files)), rows_(std::move(rows)) {
    fileIndexByStableId_.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) fileIndexByStableId_.emplace(files_[i].stableId, i);
  }

  // A row and a file meet first by the path as written: a file at a row's own path is that row's.
  // Two names that fold to one key (NFC and NFD, "\" and "/") are distinct files, so the folded
  // keys meet only what the written paths left: a row whose own path holds no file, and a file no
  // row stands at. A folded key never takes a file from the row of its own path, nor merges two
  // rows that each have a file of their own.
  void runPathPasses(const std::filesystem::path& rootURL) {
    using Keys = IdentityPathKeyMaker::Keys;
    IdentityPathKeyMaker keyMaker(rootURL);
    std::vector<Keys> rowKeys;
    rowKeys.reserve(rows_.size());
    for (const Row& row : rows_) rowKeys.push_back(keyMaker.keys(row.filepath));
    std::vector<Keys> fileKeys;
    fileKeys.reserve(files_.size());
    for (const File& file : files_) fileKeys.push_back(keyMaker.keys(file.path));

    // The positions of the given (else all) rows or files under each of their keys of one kind.
    const auto indexed = [](const std::vector<Keys>& keys, std::vector<std::string> Keys::*kind,
                            const std::vector<bool>* taking) {
      KeyIndex index;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (taking != nullptr && !(*taking)[i]) continue;
        for (const std::string& key : keys[i].*kind) index[key].push_back(i);
      }
      return index;
    };
    const KeyIndex rowsByExact = indexed(rowKeys, &Keys::exactAbsolute, nullptr);
    const KeyIndex filesByExact = indexed(fileKeys, &Keys::exactAbsolute, nullptr);
    const KeyIndex rowsByExactRelative = indexed(rowKeys, &Keys::exactRelative, nullptr);
    const KeyIndex filesByExactRelative = indexed(fileKeys, &Keys::exactRelative, nullptr);
    resolveSharedKeys(rowsByExact, filesByExact);
    resolveSharedKeys(rowsByExactRelative, filesByExactRelative);

    const auto ownPathHeld = [](const Keys& keys, const KeyIndex& absolute, const KeyIndex& relative) {
      const auto held = [](const std::vector<std::string>& own, const KeyIndex& other) {
        return std::any_of(own.begin(), own.end(),
                           [&](const std::string& key) { return other.contains(key); });
      };
      return held(keys.exactAbsolute, absolute) || held(keys.exactRelative, relative);
    };
    std::vector<bool> rowsTaking(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i)
      rowsTaking[i] = !ownPathHeld(rowKeys[i], filesByExact, filesByExactRelative);
    std::vector<bool> filesTaking(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i)
      filesTaking[i] = !ownPathHeld(fileKeys[i], rowsByExact, rowsByExactRelative);
    resolveSharedKeys(indexed(rowKeys, &Keys::absolute, &rowsTaking),
                      indexed(fileKeys, &Keys::absolute, &filesTaking));
    resolveSharedKeys(indexed(rowKeys, &Keys::relative, &rowsTaking),
                      indexed(fileKeys, &Keys::relative, &filesTaking));
  }

  // Rows whose file kept its stable id are already right: they are only taken out of the running.
  void runStableIdPass() {
    for (const Row& row : rows_) {
      if (matchedRowIds_.contains(row.id)) continue;
      const auto found = fileIndexByStableId_.find(row.itemId);
      if (found == fileIndexByStableId_.end() || matchedFileIds_.contains(row.itemId)) continue;
      matchedRowIds_.insert(row.id);
      matchedFileIds_.insert(row.itemId);
    }
  }

  Indexes unmatchedRows() const {
    Indexes left;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (!matchedRowIds_.contains(rows_[i].id)) left.push_back(i);
    }
    return left;
  }
  Indexes unmatchedFiles() const {
    Indexes left;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!matchedFileIds_.contains(files_[i].stableId)) left.push_back(i);
    }
    return left;
  }

  const Row& row(std::size_t index) const { return rows_[index]; }
  const File& file(std::size_t index) const { return files_[index]; }

  // Never proposes merges: equal fingerprints of two rows say nothing about which one is the file's.
  void runFingerprintPass(const Fingerprints& fingerprints) {
    for (const auto& [key, rowIndexes] : fingerprints.rowsByFingerprint) {
      const auto files = fingerprints.filesByFingerprint.find(key);
      if (files == fingerprints.filesByFingerprint.end()) continue;
      const Indexes rows = unmatchedOf(rowIndexes);
      const Indexes candidates = unmatchedFilesOf(files->second);
      if (rows.empty() || candidates.empty()) continue;
      if (rows.size() != 1 || candidates.size() != 1) {
        ambiguousCount_ += static_cast<std::int64_t>(rows.size() + candidates.size());
        continue;
      }
      const Row& row = rows_[rows.front()];
      const File& file = files_[candidates.front()];
      if (row.itemId != file.stableId) {
        std::optional<std::string> probe = file.content;
        if (!probe) {
          const auto derived = fingerprints.derivedFileContentByStableId.find(file.stableId);
          if (derived != fingerprints.derivedFileContentByStableId.end()) probe = derived->second;
        }
        storeRewrite(row, file, probe);
      }
      matchedRowIds_.insert(row.id);
      matchedFileIds_.insert(file.stableId);
    }
  }

  // Left-overs on both sides could each have been one pair: the smaller side is unresolved.
  void countRemainder() {
    const std::size_t rows = unmatchedRows().size();
    const std::size_t files = unmatchedFiles().size();
    if (rows > 0 && files > 0) ambiguousCount_ += static_cast<std::int64_t>(std::min(rows, files));
  }

  FilesystemIdentityRepairPlan result(std::int64_t fingerprintReads) const {
    FilesystemIdentityRepairPlan plan;
    // One rewrite per row, so the row id alone orders them.
    for (const auto& [rowId, rewrite] : rewrites_) plan.rewrites.push_back(rewrite);
    plan.merges.assign(merges_.begin(), merges_.end());
    plan.ambiguousCount = ambiguousCount_;
    plan.fingerprintReads = fingerprintReads;
    return plan;
  }

 private:
  void resolveSharedKeys(const KeyIndex& rowsByKey, const KeyIndex& filesByKey) {
    for (const auto& [key, rowIndexes] : rowsByKey) {
      const auto files = filesByKey.find(key);
      if (files != filesByKey.end()) resolveCandidates(rowIndexes, files->second);
    }
  }

  void resolveCandidates(const Indexes& rowIndexes, const Indexes& fileIndexes) {
    const Indexes rows = unmatchedOf(rowIndexes);
    const Indexes files = unmatchedFilesOf(fileIndexes);
    if (rows.empty() || files.empty()) return;
    // Which of several files is the rows' own is not known here; a later pass may still pair them.
    if (files.size() >= 2) {
      ambiguousCount_ += static_cast<std::int64_t>(rows.size());
      return;
    }
    const File& file = files_[files.front()];
    std::vector<const Row*> candidates;
    candidates.reserve(rows.size());
    for (const std::size_t index : rows) candidates.push_back(&rows_[index]);
    const Row& canonical = *richestRow(candidates);
    // Only the file's own text may prove it unchanged here; nothing was read for it.
    if (canonical.itemId != file.stableId) storeRewrite(canonical, file, file.content);
    for (const Row* other : candidates) {
      if (other->id != canonical.id) merges_.insert({canonical.id, other->id});
    }
    for (const Row* candidate : candidates) matchedRowIds_.insert(candidate->id);
    matchedFileIds_.insert(file.stableId);
  }

  void storeRewrite(const Row& row, const File& file, const std::optional<std::string>& probe) {
    IdentityRewriteCandidate rewrite;
    rewrite.itemRowId = row.id;
    rewrite.expectedStableId = row.itemId;
    rewrite.newStableId = file.stableId;
    rewrite.newFilepath = file.path;
    rewrite.contentUnchanged =
        isRepairContentUnchanged(probe, row.contentHash, file.modifiedAt, row.modifiedAt);
    rewrites_[row.id] = std::move(rewrite);
  }

  Indexes unmatchedOf(const Indexes& rowIndexes) const {
    Indexes left;
    for (const std::size_t index : rowIndexes) {
      if (!matchedRowIds_.contains(rows_[index].id)) left.push_back(index);
    }
    return left;
  }
  Indexes unmatchedFilesOf(const Indexes& fileIndexes) const {
    Indexes left;
    for (const std::size_t index : fileIndexes) {
      if (!matchedFileIds_.contains(files_[index].stableId)) left.push_back(index);
    }
    return left;
  }

  std::vector<File> files_;
  std::vector<Row> rows_;
  std::unordered_map<std::string, std::size_t> fileIndexByStableId_;
  std::unordered_set<std::int64_t> matchedRowIds_;
  std::unordered_set<std::string> matchedFileIds_;
  std::map<std::int64_t, IdentityRewriteCandidate> rewrites_;
  std::set<IdentityMergeCandidate> merges_;
  std::int64_t ambiguousCount_ = 0;
};

// The stored texts of the rows, in one read; rows whose item is gone are absent. A database that
// cannot be read gives no texts: the plan then goes on without them.
asio::awaitable<std::unordered_map<std::int64_t, std::string>> readRowTexts(
    SourcesDatabase& database, std::vector<std::int64_t> rowIds) {
  auto read = [rowIds = std::move(rowIds)](SourcesDatabase& db) {
    std::unordered_map<std::int64_t, std::string> texts;
    for (const std::int64_t rowId : rowIds) {
      if (std::optional<Item> item = db.items().getItemById(rowId))
        texts.emplace(rowId, std::move(item->content));
    }
    return texts;
  };
  try {
    auto reading = database.performRead(std::move(read));
    co_return co_await std::move(reading);
  } catch (const std::exception&) {
    co_return std::unordered_map<std::int64_t, std::string>{};
  }
}

asio::awaitable<FilesystemIdentityRepairPlan> buildPlan(std::string sourceType, std::filesystem::path rootURL,
                                                        std::vector<File> currentFiles,
                                                        std::vector<Row> dbRows, SourcesDatabase& database,
                                                        asio::any_io_executor fingerprintExecutor) {
  PlanBuild build(filesByStableId(std::move(currentFiles)), std::move(dbRows));
  build.runPathPasses(rootURL);
  build.runStableIdPass();

  std::int64_t fingerprintReads = 0;
  const Indexes leftRows = build.unmatchedRows();
  const Indexes leftFiles = build.unmatchedFiles();
  if (!leftRows.empty() && !leftFiles.empty()) {
    std::vector<std::int64_t> rowIds;
    rowIds.reserve(leftRows.size());
    for (const std::size_t index : leftRows) rowIds.push_back(build.row(index).id);
    auto reading = readRowTexts(database, std::move(rowIds));
    std::unordered_map<std::int64_t, std::string> texts = co_await std::move(reading);

    std::vector<LeftOverRow> rows;
    rows.reserve(leftRows.size());
    for (const std::size_t index : leftRows) {
      const Row& row = build.row(index);
      const auto text = texts.find(row.id);
      rows.push_back(
          {index, row.filepath,
           text == texts.end() ? std::nullopt : std::optional<std::string>(std::move(text->second))});
    }
    std::vector<LeftOverFile> files;
    files.reserve(leftFiles.size());
    for (const std::size_t index : leftFiles) {
      const File& file = build.file(index);
      files.push_back({index, file.stableId, file.path, file.content});
    }
    auto fingerprinting = platform::awaitOn(
        fingerprintExecutor,
        fingerprintLeftOvers(std::move(sourceType), std::move(rows), std::move(files), fingerprintExecutor));
    const Fingerprints fingerprints = co_await std::move(fingerprinting);
    build.runFingerprintPass(fingerprints);
    fingerprintReads = fingerprints.fingerprintReads;
  }

  build.countRemainder();
  co_return build.result(fingerprintReads);
}

}  // namespace

asio::awaitable<FilesystemIdentityRepairPlan> buildFilesystemIdentityRepairPlan(
    std::string sourceType, std::filesystem::path rootURL, std::vector<IdentityCurrentFile> currentFiles,
    std::vector<ItemStore::FilesystemIdentityRow> dbRows, SourcesDatabase& database,
    asio::any_io_executor fingerprintExecutor) {
  if (!fingerprintExecutor) fingerprintExecutor = platform::GlobalQueue::shared().executor();
  // Detached: pure but for its reads, so a caller's cancellation has nothing to stop, and the plan
  // is never lost.
  auto building = platform::detachedFromCancellation(buildPlan(std::move(sourceType), std::move(rootURL),
                                                               std::move(currentFiles), std::move(dbRows),
                                                               database, fingerprintExecutor));
  co_return co_await std::move(building);
}

std::vector<const IdentityRewriteCandidate*> rewritesToFreeStableIds(
    std::vector<const IdentityRewriteCandidate*> rewrites,
    const std::function<std::optional<std::int64_t>(const std::string& stableId)>& owner) {
  std::unordered_map<const IdentityRewriteCandidate*, std::optional<std::int64_t>> owners;
  for (const IdentityRewriteCandidate* rewrite : rewrites) owners[rewrite] = owner(rewrite->newStableId);
  bool dropped = true;
  while (dropped) {
    std::unordered_set<std::int64_t> moving;
    for (const IdentityRewriteCandidate* rewrite : rewrites) moving.insert(rewrite->itemRowId);
    const auto kept = [&](const IdentityRewriteCandidate* rewrite) {
      const std::optional<std::int64_t>& holder = owners[rewrite];
      return !holder || *holder == rewrite->itemRowId || moving.contains(*holder);
    };
    const auto end = std::stable_partition(rewrites.begin(), rewrites.end(), kept);
    dropped = end != rewrites.end();
    rewrites.erase(end, rewrites.end());
  }
  return rewrites;
}

std::optional<ItemStore::FilesystemIdentityRow> chooseCanonicalFilesystemRow(
    const std::vector<ItemStore::FilesystemIdentityRow>& rows) {
  std::vector<const Row*> candidates;
  candidates.reserve(rows.size());
  for (const Row& row : rows) candidates.push_back(&row);
  const Row* chosen = richestRow(candidates);
  if (chosen == nullptr) return std::nullopt;
  return *chosen;
}

}  // namespace quorvel
