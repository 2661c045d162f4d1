// The user's side of moving Browser Clips to another Set: picks the clips out of the selection,
// checks they come from one Set, asks for the destination, decides and confirms whether their AI
// output must go, holds the pipeline's language-model work around a reset, runs the move
// transaction and then carries the safety copies along, announces the change, reports the outcome
// and can switch to the destination Set.
//
// Owned by the timeline's view controller (std::make_shared). A run holds it weakly: once the pane
// is gone a run shows nothing more, but a committed move still carries its safety copies and a
// raised hold always falls again. Main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "sources/clips/BrowserClipMove.h"

namespace quorvel {

class AlertPresenter;
class ProcessingPipelineControl;
class SearchController;
class SelectionModel;
class SetManager;
class SetSwitchAwaiter;
class SourcesDatabase;
class UIModeController;

namespace platform {
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

class BrowserClipMoveFlow : public std::enable_shared_from_this<BrowserClipMoveFlow> {
 public:
  static constexpr std::chrono::nanoseconds kSetSwitchWait{10'000'000'000};

  // Required unless noted; each outlives the pane. The database, the pipeline and the safety-copy
  // executor are used after the pane is gone too.
  struct Services {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    // The current Set and the Sets' AI settings; the standard store when null.
    platform::UserDefaults* defaults = nullptr;
    // Without the database, the Set manager or the alerts nothing is moved.
    SourcesDatabase* database = nullptr;
    SetManager* setManager = nullptr;
    AlertPresenter* alerts = nullptr;
    SetSwitchAwaiter* setSwitchAwaiter = nullptr;   // optional: no wait for the switch without it
    ProcessingPipelineControl* pipeline = nullptr;  // the shared pipeline when null
    // Optional: stops the local AI helper once the pipeline is held.
    std::function<asio::awaitable<void>()> stopLocalAIForHold;
    // Optional: the shared clip folder; throws when there is none.
    std::function<std::filesystem::path()> clipsDirectory;
    // Where the safety copies are carried; the global queue when absent.
    std::optional<asio::any_io_executor> safetyCopyExecutor;
    SelectionModel* selectionModel = nullptr;
    UIModeController* uiModeController = nullptr;
    SearchController* searchController = nullptr;  // optional
    // Optional: deselects every row of the table.
    std::function<void()> deselectAllRows;
  };

  explicit BrowserClipMoveFlow(Services services);

  // Any order, repeats allowed. Never throws: every outcome is told to the user or ends silently.
  asio::awaitable<void> moveBrowserClipsToOtherSet(std::vector<std::int64_t> itemIds);

  // The result alert's text: the fixed first line, then the duplicates, the cleared AI output and
  // the failed safety copies when there are any.
  static std::string resultText(const MoveBrowserClipsDBResult& result,
                                const MoveBrowserClipsSafetyResult& safety);
  static std::string chooserText(std::size_t candidates, std::int64_t others);

 private:
  using Weak = std::weak_ptr<BrowserClipMoveFlow>;
  static asio::awaitable<void> run(Weak weak, std::vector<std::int64_t> itemIds);

  Services services_;
};

}  // namespace quorvel
