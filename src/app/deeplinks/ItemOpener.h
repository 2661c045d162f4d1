// Opens a stored item's original (its file, web page or mail message) in the default application,
// refusing demo-library items with an alert. Every address passes one check before it reaches the
// desktop: web and mail links open; files open only for items of folder, vault or mail sources and
// only inside that source's folder; vault links only for vault items. A vault link that no
// application of the desktop takes opens the note's file instead, and an alert says what happened:
// the file opened, or why neither the link nor the file could be. Whether something opened is
// xdg-open's status, waited for off the main queue; an original that did not open is told too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/Item.h"

namespace quorvel {

class AlertPresenter;
class PublicDemoManager;
class SourcesDatabase;
namespace platform {
class MainQueue;
class ProcessLauncher;
}  // namespace platform

class ItemOpener {
 public:
  // What one read gathers about an item to open.
  struct Candidate {
    Item item;
    std::optional<std::string> adapterAddress;
    std::string sourceType;
    std::string sourceFolder;
  };

  static constexpr std::string_view kNoVaultApplicationTitle = "No application opens Obsidian links";
  static constexpr std::string_view kOpenedNoteFileText =
      "Nothing on this desktop is set to open obsidian: links, so the note's file was opened instead.";
  static constexpr std::string_view kNoNoteFileText =
      "Nothing on this desktop is set to open obsidian: links, and the note has no file to open instead.";
  static constexpr std::string_view kMissingNoteFileText =
      "Nothing on this desktop is set to open obsidian: links, and the note's file is not there to open "
      "instead: it was moved or deleted since the vault was read.";
  // Followed by why (desktopOpenFailureReason) and what was tried.
  static constexpr std::string_view kFileNotOpenedPrefix =
      "Nothing on this desktop is set to open obsidian: links, and the note's file could not be opened "
      "instead: ";
  // The alert of an original the desktop did not open, above desktopOpenFailureText.
  static constexpr std::string_view kOpenFailedTitle = "Could not open the original";
  // Followed by the file's type and the end of the sentence.
  static constexpr std::string_view kNoFileApplicationPrefix =
      "Nothing on this desktop is set to open obsidian: links, nor files of the note's type (";
  static constexpr std::string_view kNoFileApplicationSuffix =
      "), so the note could not be opened. Choose an application for such files in your desktop's "
      "settings, or install the vault's own program.";

  // The desktop is asked which application takes a vault link on workExecutor (the shared pool
  // when empty): the answer may take a moment.
  ItemOpener(SourcesDatabase& database, PublicDemoManager& demoManager, AlertPresenter& alerts,
             platform::ProcessLauncher& launcher, platform::MainQueue& mainQueue,
             asio::any_io_executor workExecutor = {});

  // Returns at once; the work runs on the main queue and the database's read queue.
  void open(std::int64_t itemId);
  asio::awaitable<void> openAsync(std::int64_t itemId);

  // The first address that may be opened: the adapter's, the metadata "filepath", the metadata
  // "url"; nothing when none passes the check.
  static std::optional<std::string> openableTarget(const Candidate& candidate);

  // The path, normalised, when it is a file inside the item's own source folder: the same check
  // the files opened pass. Nothing for a missing item or any other path. One read.
  asio::awaitable<std::optional<std::string>> fileInsideItemSource(std::int64_t itemId, std::string path);

 private:
  asio::awaitable<std::optional<Candidate>> readCandidate(std::int64_t itemId);
  // Opens the note's file where the desktop can; the alert's text says what became of it.
  asio::awaitable<std::string> openNoteFileInstead(const Candidate& candidate);

  SourcesDatabase& database_;
  PublicDemoManager& demoManager_;
  AlertPresenter& alerts_;
  platform::ProcessLauncher& launcher_;
  platform::MainQueue& mainQueue_;
  asio::any_io_executor workExecutor_;
};

}  // namespace quorvel
