// The source indexers that read files: an Obsidian vault's notes, a watched folder's documents and
// the browser-clip queue of the Browser Clips source. Each scan reads the whole source in one pass,
// blocking its task while it reads, and reports problems with single files as log lines; a vault or
// folder file the system would not let it read is listed as readFailed. Only the clip indexer
// throws, when there is no clip folder at all. The coordinator's index runs use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/FileIdentity.h"
#include "sources/indexing/SourceIndexer.h"

namespace quorvel {

// An errno that reading a file's status fails with; 0 reads it.
using StatusErrno = std::function<int(const std::filesystem::path& file)>;

// The ".md" files of a vault below the namespace folder (or the folder its bookmark resolves to);
// hidden files and folders are not read, nor the tag exceptions file the tag consolidation keeps.
class ObsidianSourceIndexer final : public SourceIndexer {
 public:
  static constexpr std::string_view kTagExceptionsFileName = "Quorvel_Tag_Exceptions.md";

  // Test seams: the reader stands in for read(2) on every note, statusErrno for the status of each
  // file (an errno it fails with; 0 reads it). The notes are read, and the batch handed on, on
  // executor (the global queue when empty), never on the caller's.
  explicit ObsidianSourceIndexer(platform::FileReadFunction read = {}, StatusErrno statusErrno = {},
                                 asio::any_io_executor executor = {})
      : read_(std::move(read)), statusErrno_(std::move(statusErrno)), executor_(std::move(executor)) {}

  std::string_view type() const override { return "obsidian"; }
  asio::awaitable<std::vector<IndexedFile>> scan(std::string sourceNamespace,
                                                 std::optional<Bookmark> bookmark,
                                                 std::optional<std::int64_t> batchSize,
                                                 BatchHandler onBatch) override;

 private:
  const platform::FileReadFunction read_;
  const StatusErrno statusErrno_;
  const asio::any_io_executor executor_;
};

// The documents of a watched folder whose extensions folder sources take: text files read whole,
// PDF text extracted now, images and web pages as placeholders for later extraction.
class FolderSourceIndexer final : public SourceIndexer {
 public:
  // Test seams: the reader stands in for read(2) on every document read, statusErrno for the status
  // of each file (an errno it fails with; 0 reads it). The documents are read and their text
  // extracted, and the batch handed on, on executor (the global queue when empty), never on the
  // caller's: a PDF's text layout can take seconds.
  explicit FolderSourceIndexer(platform::FileReadFunction read = {}, StatusErrno statusErrno = {},
                               asio::any_io_executor executor = {})
      : read_(std::move(read)), statusErrno_(std::move(statusErrno)), executor_(std::move(executor)) {}

  std::string_view type() const override { return "folder"; }
  asio::awaitable<std::vector<IndexedFile>> scan(std::string sourceNamespace,
                                                 std::optional<Bookmark> bookmark,
                                                 std::optional<std::int64_t> batchSize,
                                                 BatchHandler onBatch) override;

 private:
  const platform::FileReadFunction read_;
  const StatusErrno statusErrno_;
  const asio::any_io_executor executor_;
};

// The clips in every compatible clip folder, newest clip first. The clip files are only read.
class ChromeSourceIndexer final : public SourceIndexer {
 public:
  struct Options {
    // The clip folders to read, preferred one first (ChromeClipStorage's list when empty).
    std::function<std::vector<std::filesystem::path>(const std::optional<std::filesystem::path>& preferred,
                                                     bool includeLegacyPaths)>
        compatibleClipsDirectories;
    // The current clip folder; throws when there is none (ChromeClipStorage's folder when empty).
    std::function<std::filesystem::path()> clipsDirectory;
  };

  ChromeSourceIndexer() : ChromeSourceIndexer(Options{}) {}
  explicit ChromeSourceIndexer(Options options);

  std::string_view type() const override { return "chrome"; }
  // Throws the current clip folder's error when the namespace names nothing on disk and no clip
  // folder is known.
  asio::awaitable<std::vector<IndexedFile>> scan(std::string sourceNamespace,
                                                 std::optional<Bookmark> bookmark,
                                                 std::optional<std::int64_t> batchSize,
                                                 BatchHandler onBatch) override;

 private:
  const Options options_;
};

}  // namespace quorvel
