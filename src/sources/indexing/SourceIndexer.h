// What an index run reads of one whole source in a single pass: one record per document, and the
// indexer contract every source kind's reader follows. Indexers hold nothing but constants after
// construction; a scan blocks its task while it reads, so callers run it off the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/Statement.h"

namespace quorvel {

struct IndexedFile {
  // Absolute path of the document's file (for a browser clip, the clip file).
  std::string path;
  // The document's date: the file's modification date, the clip's timestamp or the message date.
  DbDate modifiedDate{};
  // The full text, or a placeholder for text the pipeline extracts later.
  std::string content;
  // A JSON object; absent for vault and folder files.
  std::optional<nlohmann::json> metadata;
  // Absent for vault and folder files, whose identity the index session derives from the file.
  std::optional<std::string> stableId;
  // A vault or folder file that is there but whose bytes the system would not give the scan (an
  // I/O error, a permission): it has no content, is not stored, and is read again later.
  bool readFailed = false;
  // Besides: a file whose status, or a folder whose listing, the system refused. What the source
  // holds there is unknown, so none of its stored items may be taken for gone.
  bool unseen = false;

  bool operator==(const IndexedFile&) const = default;
};

class SourceIndexer {
 public:
  using Bookmark = std::vector<std::uint8_t>;
  using BatchHandler = std::function<void(const std::vector<IndexedFile>&)>;
  using ProgressHandler = std::function<void(std::int64_t completed, std::int64_t total)>;

  virtual ~SourceIndexer() = default;

  // The source type served: "obsidian", "folder", "chrome", "mail".
  virtual std::string_view type() const = 0;

  // The source's documents, newest first by date (equal dates keep the order met). Only the Mail
  // indexer batches; the others call onBatch, when given, once with the list they return.
  virtual asio::awaitable<std::vector<IndexedFile>> scan(std::string sourceNamespace,
                                                         std::optional<Bookmark> bookmark,
                                                         std::optional<std::int64_t> batchSize,
                                                         BatchHandler onBatch) = 0;

  // Does nothing; nothing calls it.
  virtual asio::awaitable<void> index(IndexedFile /*file*/, std::string /*sourceNamespace*/,
                                      ProgressHandler /*onProgress*/) {
    co_return;
  }
};

}  // namespace quorvel
