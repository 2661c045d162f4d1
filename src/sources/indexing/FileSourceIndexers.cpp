#include "sources/indexing/FileSourceIndexers.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/text/TextUtils.h"
#include "database/sources/SourceAdapter.h"
#include "platform/Bookmark.h"
#include "platform/Coroutines.h"
#include "platform/FileIdentity.h"
#include "platform/GlobalQueue.h"
#include "platform/WholeFile.h"
#include "sources/extraction/SourceExtractionFailurePolicy.h"
#include "sources/extraction/TextExtractor.h"
#include "sources/extraction/TextFileReading.h"
#include "sources/indexing/SourceTreeWalk.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

constexpr LogCategory kCategory = LogCategory::indexing;

constexpr std::string_view kPathDoesNotExist = "Path does not exist: ";
constexpr std::string_view kPathIsNotADirectory = "Path is not a directory: ";
constexpr std::string_view kCouldNotCreateEnumerator = "Could not create enumerator for path: ";

constexpr std::string_view kObsidianFolderMarker = "/.obsidian/";
constexpr std::array<std::string_view, 3> kFolderSkippedPathParts = {"/.git/", "/.DS_Store",
                                                                     "/node_modules/"};

// --- Roots and their access ---

// The bookmarked folder, stale or not, else the namespace path. A bookmark that does not resolve
// is no error: the namespace names the same folder.
fs::path scanRoot(const std::string& sourceNamespace,
                  const std::optional<SourceIndexer::Bookmark>& bookmark) {
  if (bookmark) {
    try {
      return platform::Bookmark::resolve(*bookmark).path;
    } catch (const std::exception&) {
    }
  }
  return fs::path(sourceNamespace);
}

// Ends, on every way out of a scan, the access its start opened.
class ScopedAccess {
 public:
  explicit ScopedAccess(fs::path root)
      : root_(std::move(root)), started_(platform::Bookmark::startAccessing(root_)) {}
  ~ScopedAccess() {
    if (started_) platform::Bookmark::stopAccessing(root_);
  }
  ScopedAccess(const ScopedAccess&) = delete;
  ScopedAccess& operator=(const ScopedAccess&) = delete;

 private:
  fs::path root_;
  bool started_;
};

// A relative namespace names no folder the user granted: it would be read against whatever the
// working folder happens to be.
bool rootIsFolder(const fs::path& root) {
  std::error_code error;
  const fs::file_status status = fs::status(root, error);
  if (!root.is_absolute() || !fs::exists(status)) {
    LogError(std::string(kPathDoesNotExist) + root.string(), kCategory);
    return false;
  }
  if (!fs::is_directory(status)) {
    LogError(std::string(kPathIsNotADirectory) + root.string(), kCategory);
    return false;
  }
  return true;
}

// --- Enumeration ---

bool isHidden(const fs::path& path) { return path.filename().string().starts_with('.'); }

// The visible entries of a folder in name order, so that a scan meets files in the same order on
// every file system; nothing when the folder cannot be listed. With the error when asked.
std::optional<std::vector<fs::directory_entry>> visibleChildren(const fs::path& folder,
                                                                std::error_code* failure = nullptr) {
  std::error_code error;
  std::vector<fs::directory_entry> children;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!isHidden(it->path())) children.push_back(*it);
  }
  if (error) {
    if (failure != nullptr) *failure = error;
    return std::nullopt;
  }
  std::sort(children.begin(), children.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  return children;
}

// A file the scan could not read now: listed, so that its stored item is neither deleted nor
// replaced, and read again later.
IndexedFile unreadableFile(const fs::path& path, DbDate date) {
  IndexedFile file{path.string(), date, {}, std::nullopt, std::nullopt};
  file.readFailed = true;
  return file;
}

// Every visible entry below the root, depth first, a folder just before its contents, as every
// walk of a source's tree goes (SourceTreeWalk); a folder that cannot be listed and a file whose
// status cannot be read go to files as unseen (a file only when the scan takes its name). False when
// the root cannot be listed.
template <class Takes, class Visit>
bool enumerateTree(const fs::path& root, const StatusErrno& statusErrno, std::vector<IndexedFile>& files,
                   Takes&& takes, Visit&& visit) {
  SourceTreeWalk::Visitor visitor;
  visitor.entry = [&visit](const fs::directory_entry& entry, SourceTreeWalk::EntryKind kind) {
    visit(entry, kind == SourceTreeWalk::EntryKind::file);
  };
  const auto unseen = [&files](const fs::path& path, std::error_code error) {
    LogWarning("  Could not look at " + SourceTreeWalk::printablePath(path.string()) + " (" +
                   error.message() + "); its items are kept",
               kCategory);
    IndexedFile file = unreadableFile(path, DbDate{});
    file.unseen = true;
    files.push_back(std::move(file));
  };
  visitor.unlistable = unseen;
  visitor.file = [](const fs::directory_entry&, const platform::FileStatus&) {};
  visitor.unseenFile = [&](const fs::path& path, std::error_code error) {
    if (takes(path)) unseen(path, error);
  };
  visitor.invalidName = [](const fs::path& path) {
    LogWarning("  Skipping " + SourceTreeWalk::printablePath(path.string()) + ": its name is not valid UTF-8",
               kCategory);
  };
  SourceTreeWalk::Options options;
  options.statusErrno = statusErrno;
  return SourceTreeWalk::walk(root, options, visitor) != SourceTreeWalk::End::rootUnlistable;
}

// A regular file, or a link to one: only regular files are read as clips, since a pipe dropped
// into the shared folder would never end.
bool isRegularFile(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.is_regular_file(error);
}

// --- Reading ---

// The file as UTF-8 text, up to the text bound. Throws std::system_error when the system would not
// give its bytes, and another error when they are not UTF-8: stored with replacement characters it
// would no longer be the file's text.
std::string readUtf8Text(const fs::path& file, const platform::FileReadFunction& read) {
  std::optional<std::string> text = readUtf8TextFile(file, read);
  if (!text) throw std::runtime_error("the file is not valid UTF-8 text: " + file.string());
  return std::move(*text);
}

// The content modification date (links followed). Throws when the attributes cannot be read.
DbDate modificationDate(const fs::path& file) {
  const auto date = platform::contentModificationTime(file);
  if (!date) throw std::runtime_error("cannot read the attributes of " + file.string());
  return *date;
}

std::string count(std::int64_t value) { return std::to_string(value); }

// The files the scan read, the unreadable ones left out.
std::int64_t readCount(const std::vector<IndexedFile>& files) {
  return std::count_if(files.begin(), files.end(), [](const IndexedFile& file) { return !file.readFailed; });
}

// Newest first; files of one date keep the order they were met in.
void sortNewestFirst(std::vector<IndexedFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const IndexedFile& a, const IndexedFile& b) {
    return a.modifiedDate > b.modifiedDate;
  });
}

// --- Obsidian ---

// Changes nothing; tells from the log whether the vault could be read at all.
void logRootDiagnostic(const fs::path& root) {
  std::error_code error;
  const auto children = visibleChildren(root, &error);
  if (!children) {
    LogError("Unable to list root directory: " + error.message(), kCategory);
    return;
  }
  Log("Root contains " + count(static_cast<std::int64_t>(children->size())) + " visible items", kCategory);
  if (children->empty()) return;
  const fs::path& first = children->front().path();
  const bool readable = ::access(first.c_str(), R_OK) == 0;
  Log("Sample child: " + first.filename().string() + ", readable: " + (readable ? "true" : "false"),
      kCategory);
}

std::vector<IndexedFile> scanVault(std::string_view type, const std::string& sourceNamespace,
                                   const std::optional<SourceIndexer::Bookmark>& bookmark,
                                   const SourceIndexer::BatchHandler& onBatch,
                                   const platform::FileReadFunction& read, const StatusErrno& statusErrno) {
  const fs::path root = scanRoot(sourceNamespace, bookmark);
  LogInfo("Scanning source(" + std::string(type) + ") at URL: " + root.string(), kCategory);
  const ScopedAccess access(root);
  if (!rootIsFolder(root)) return {};
  logRootDiagnostic(root);

  std::vector<IndexedFile> files;
  std::int64_t found = 0;
  std::int64_t markdown = 0;
  const auto isNote = [](const fs::path& path) {
    return asciiLowercased(pathExtension(path.filename().string())) == "md";
  };
  const bool enumerated =
      enumerateTree(root, statusErrno, files, isNote, [&](const fs::directory_entry& entry, bool isFile) {
        ++found;
        const fs::path& path = entry.path();
        const std::string name = path.filename().string();
        if (!isFile || !isNote(path)) return;
        ++markdown;
        if (path.string().find(kObsidianFolderMarker) != std::string::npos) {
          LogInfo("  Skipping (in .obsidian): " + name, kCategory);
          return;
        }
        if (name == ObsidianSourceIndexer::kTagExceptionsFileName) {
          LogInfo("  Skipping (exceptions file): " + name, kCategory);
          return;
        }
        std::optional<DbDate> date;
        try {
          date = modificationDate(path);
          files.push_back({path.string(), *date, readUtf8Text(path, read), std::nullopt, std::nullopt});
        } catch (const std::system_error& error) {
          LogError(std::string("  ERROR reading file: ") + error.what(), kCategory);
          if (date) files.push_back(unreadableFile(path, *date));
        } catch (const std::exception& error) {
          LogError(std::string("  ERROR reading file: ") + error.what(), kCategory);
        }
      });
  if (!enumerated) {
    LogError(std::string(kCouldNotCreateEnumerator) + root.string(), kCategory);
    return {};
  }

  LogInfo("Scan complete: " + count(found) + " files found, " + count(markdown) + " were .md, " +
              count(readCount(files)) + " added",
          kCategory);
  sortNewestFirst(files);
  LogInfo("Files sorted chronologically (newest first)", kCategory);
  if (onBatch) onBatch(files);
  return files;
}

// --- Folder ---

void logDetail(const std::string& line) { LogManager::shared().logIndexing(line); }
// Whether the detail lines are written at the current level; the character count some of them
// carry is a pass over the whole text, not worth making for a line that is dropped.
bool detailLogged() { return LogManager::shared().wouldLog({}, LogCategory::indexing); }

// A document's content. Throws std::system_error when the system would not give a text file's or a
// PDF's bytes, another error when a text file is not UTF-8. PDFs of every outcome are counted.
std::string folderContent(const fs::path& path, const std::string& name, const std::string& extension,
                          std::int64_t& pdfs, const platform::FileReadFunction& read) {
  if (extension == "pdf") {
    ++pdfs;
    // The PDF library reads the file itself and does not tell a failed read from a damaged
    // document: only a document whose bytes were read may stand as the placeholder.
    if (const std::error_code error = platform::readThroughFile(path, read)) {
      throw std::system_error(error, "read " + path.string());
    }
    std::optional<std::string> text = TextExtractor::extractPDF(path);
    if (!text) {
      LogWarning("PDF unreadable (creating placeholder): " + name, kCategory);
      return std::string(SourceExtractionFailurePolicy::kPDFUnreadablePlaceholder);
    }
    if (*text == TextExtractor::kOCRPendingPlaceholder) {
      logDetail("✓ Scanned PDF queued for OCR: " + name);
    } else if (detailLogged()) {
      logDetail("✓ PDF processed: " + name + " (" + count(characterCount(*text)) + " chars)");
    }
    return *text;
  }
  if (extension == "html" || extension == "htm") {
    logDetail("✓ HTML queued for extraction: " + name);
    return std::string(SourceExtractionFailurePolicy::kHTMLPendingPlaceholder);
  }
  if (SourceExtractionFailurePolicy::folderImageExtensions().contains(extension)) {
    logDetail("✓ Image queued for OCR: " + name);
    return std::string(TextExtractor::kOCRPendingPlaceholder);
  }
  // Text, Markdown and RTF, the RTF markup kept as it is.
  std::string text = readUtf8Text(path, read);
  if (detailLogged()) logDetail("✓ Text file: " + name + " (" + count(characterCount(text)) + " chars)");
  return text;
}

std::vector<IndexedFile> scanFolder(const std::string& sourceNamespace,
                                    const std::optional<SourceIndexer::Bookmark>& bookmark,
                                    const SourceIndexer::BatchHandler& onBatch,
                                    const platform::FileReadFunction& read, const StatusErrno& statusErrno) {
  const fs::path root = scanRoot(sourceNamespace, bookmark);
  logDetail("Scanning folder source at URL: " + root.string());
  const ScopedAccess access(root);
  if (!rootIsFolder(root)) return {};

  const auto& extensions = FolderSourceAdapter::sharedSupportedExtensions();
  std::vector<IndexedFile> files;
  std::int64_t found = 0;
  std::int64_t pdfs = 0;
  const auto isDocument = [&extensions](const fs::path& path) {
    return extensions.contains(asciiLowercased(pathExtension(path.filename().string())));
  };
  const bool enumerated =
      enumerateTree(root, statusErrno, files, isDocument, [&](const fs::directory_entry& entry, bool isFile) {
        ++found;
        const fs::path& path = entry.path();
        const std::string name = path.filename().string();
        const std::string extension = asciiLowercased(pathExtension(name));
        if (!isFile || !extensions.contains(extension)) return;
        const std::string text = path.string();
        for (std::string_view part : kFolderSkippedPathParts) {
          if (text.find(part) != std::string::npos) return;
        }
        std::optional<DbDate> date;
        try {
          date = modificationDate(path);
          files.push_back(
              {text, *date, folderContent(path, name, extension, pdfs, read), std::nullopt, std::nullopt});
        } catch (const std::system_error& error) {
          LogError("Error reading file " + name + ": " + error.what(), kCategory);
          if (date) files.push_back(unreadableFile(path, *date));
        } catch (const std::exception& error) {
          LogError("Error reading file " + name + ": " + error.what(), kCategory);
        }
      });
  if (!enumerated) {
    LogError(std::string(kCouldNotCreateEnumerator) + root.string(), kCategory);
    return {};
  }

  logDetail("Folder scan complete: " + count(found) + " files found, " + count(readCount(files)) +
            " files indexed (" + count(pdfs) + " PDFs)");
  sortNewestFirst(files);
  if (onBatch) onBatch(files);
  return files;
}

// The scan on executor (the global queue when empty), its batch handed on there, while the scan
// holds the access to its root.
template <class Scan>
asio::awaitable<std::vector<IndexedFile>> scannedOn(asio::any_io_executor executor, Scan scan) {
  auto scanning =
      platform::runOn(executor ? executor : platform::GlobalQueue::shared().executor(), std::move(scan));
  co_return co_await std::move(scanning);
}

}  // namespace

asio::awaitable<std::vector<IndexedFile>> ObsidianSourceIndexer::scan(
    std::string sourceNamespace, std::optional<Bookmark> bookmark, std::optional<std::int64_t> /*batchSize*/,
    BatchHandler onBatch) {
  auto scan = [type = std::string(type()), sourceNamespace = std::move(sourceNamespace),
               bookmark = std::move(bookmark), onBatch = std::move(onBatch), read = read_,
               statusErrno = statusErrno_] {
    return scanVault(type, sourceNamespace, bookmark, onBatch, read, statusErrno);
  };
  co_return co_await scannedOn(executor_, std::move(scan));
}

asio::awaitable<std::vector<IndexedFile>> FolderSourceIndexer::scan(std::string sourceNamespace,
                                                                    std::optional<Bookmark> bookmark,
                                                                    std::optional<std::int64_t> /*batchSize*/,
                                                                    BatchHandler onBatch) {
  auto scan = [sourceNamespace = std::move(sourceNamespace), bookmark = std::move(bookmark),
               onBatch = std::move(onBatch), read = read_, statusErrno = statusErrno_] {
    return scanFolder(sourceNamespace, bookmark, onBatch, read, statusErrno);
  };
  co_return co_await scannedOn(executor_, std::move(scan));
}

// --- Browser clips ---

ChromeSourceIndexer::ChromeSourceIndexer(Options options)
    : options_{options.compatibleClipsDirectories
                   ? std::move(options.compatibleClipsDirectories)
                   : [](const std::optional<fs::path>& preferred, bool includeLegacyPaths) {
                       return ChromeClipStorage::compatibleClipsDirectoryURLs(preferred, includeLegacyPaths);
                     },
               options.clipsDirectory ? std::move(options.clipsDirectory)
                                      : [] { return ChromeClipStorage::clipsDirectoryURL(); }} {}

asio::awaitable<std::vector<IndexedFile>> ChromeSourceIndexer::scan(std::string sourceNamespace,
                                                                    std::optional<Bookmark> /*bookmark*/,
                                                                    std::optional<std::int64_t> /*batchSize*/,
                                                                    BatchHandler onBatch) {
  // A namespace such as "browser-clips:<set>" is no path; a relative one would be read against the
  // working folder, so only an absolute path that names something is taken as a clip folder.
  const fs::path preferred(sourceNamespace);
  std::error_code error;
  const bool preferredExists = preferred.is_absolute() && fs::exists(fs::symlink_status(preferred, error));
  std::vector<fs::path> folders = options_.compatibleClipsDirectories(
      preferredExists ? std::optional<fs::path>(preferred) : std::nullopt, true);
  if (folders.empty() && !preferredExists) folders.push_back(options_.clipsDirectory());

  std::vector<ChromeClipEnvelope> clips;
  for (const fs::path& folder : folders) {
    const auto children = visibleChildren(folder);
    if (!children) continue;
    for (const fs::directory_entry& child : *children) {
      const std::string name = child.path().filename().string();
      // Only regular files: opening a pipe dropped into the shared folder would never return.
      if (asciiLowercased(pathExtension(name)) != "json" || !isRegularFile(child)) continue;
      try {
        clips.push_back(ChromeClipEnvelope::load(child.path()));
      } catch (const std::exception& failure) {
        LogError("ChromeSourceIndexer failed to parse " + name + ": " + failure.what(), kCategory);
      }
    }
  }
  std::stable_sort(clips.begin(), clips.end(), [](const ChromeClipEnvelope& a, const ChromeClipEnvelope& b) {
    return a.timestamp > b.timestamp;
  });

  std::vector<IndexedFile> files;
  files.reserve(clips.size());
  for (const ChromeClipEnvelope& clip : clips) {
    files.push_back(
        {clip.fileURL.string(), clip.timestamp, clip.content, clip.metadataDictionary(), clip.stableId});
  }
  if (onBatch) onBatch(files);
  co_return files;
}

}  // namespace quorvel
