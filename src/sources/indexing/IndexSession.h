// What preparing an index session hands the index queue: the session of one scanned and stored
// source, with the stored items the processing pipeline still has to work on and the days their
// files belong to, or why there is none. The storing stage's answer and the Mail index worker's
// items use the same item pair.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/Statement.h"
#include "database/sources/SourceLifecycle.h"
#include "sources/indexing/SourceIndexer.h"

namespace quorvel {

// One stored item the processing pipeline still has to work on. Its file keeps the document's
// identity (path, date, stable id); the text is let go once the item is stored, since nothing after
// the storing reads it.
struct IndexSessionItem {
  IndexedFile file;
  // The row id of the stored item.
  std::int64_t itemId = 0;
  bool operator==(const IndexSessionItem&) const = default;
};

// A session holds every stored file of one source scan and lives through all of its turns: it is
// moved from step to step, never copied.
struct IndexSession {
  IndexSession() = default;
  IndexSession(std::string sourceNamespace, std::string sourceType, SourceRunToken runToken,
               std::vector<IndexSessionItem> items, std::int64_t nextIndex, std::set<DbDate> affectedDays)
      : sourceNamespace(std::move(sourceNamespace)),
        sourceType(std::move(sourceType)),
        runToken(std::move(runToken)),
        items(std::move(items)),
        nextIndex(nextIndex),
        affectedDays(std::move(affectedDays)) {}
  IndexSession(IndexSession&&) = default;
  IndexSession& operator=(IndexSession&&) = default;
  IndexSession(const IndexSession&) = delete;
  IndexSession& operator=(const IndexSession&) = delete;

  std::string sourceNamespace;
  // The source type read when preparation began ("mail", "folder", "obsidian", "chrome", ...).
  std::string sourceType;
  // The source's ingestion token taken when preparation began; it guards every write of the session.
  SourceRunToken runToken;
  // In storing order.
  std::vector<IndexSessionItem> items;
  // The first item not yet handed on; 0 in a new session.
  std::int64_t nextIndex = 0;
  // The start of the local day of every stored file's date.
  std::set<DbDate> affectedDays;

  std::int64_t processed() const { return nextIndex; }
  std::int64_t total() const { return static_cast<std::int64_t>(items.size()); }
  bool operator==(const IndexSession&) const = default;
};

// The session's item for a stored file: the file without its text and metadata.
inline IndexSessionItem storedSessionItem(IndexedFile file, std::int64_t itemId) {
  return {IndexedFile{std::move(file.path), file.modifiedDate, {}, std::nullopt, std::move(file.stableId)},
          itemId};
}

struct IndexSessionPreparationResult {
  enum class Kind {
    prepared,           // scanned and stored; the session may hold no items
    noWork,             // nothing done this time (Feedbin, Mail unreadable, a failed scan, churn)
    stale,              // overtaken: the source, its token or the task went away meanwhile
    persistenceFailed,  // a write failed; what was written before it stays
  };

  static IndexSessionPreparationResult prepared(IndexSession session) {
    return {Kind::prepared, std::move(session)};
  }
  static IndexSessionPreparationResult noWork() { return {Kind::noWork, std::nullopt}; }
  static IndexSessionPreparationResult stale() { return {Kind::stale, std::nullopt}; }
  static IndexSessionPreparationResult persistenceFailed() { return {Kind::persistenceFailed, std::nullopt}; }

  bool operator==(const IndexSessionPreparationResult&) const = default;

  Kind kind = Kind::noWork;
  // Present exactly for prepared.
  std::optional<IndexSession> session;
};

// The case name ("persistenceFailed").
std::string_view toString(IndexSessionPreparationResult::Kind kind);

// How storing the selected files of a session ended: every file stored, with the items that need
// the pipeline; a write refused the run token; or a write failed. Files stored before a stale
// answer or a failure stay stored.
struct IndexItemStoringResult {
  enum class Kind { stored, stale, persistenceFailed };
  Kind kind = Kind::stored;
  // In storing order; only for stored.
  std::vector<IndexSessionItem> items;
  bool operator==(const IndexItemStoringResult&) const = default;
};

}  // namespace quorvel
