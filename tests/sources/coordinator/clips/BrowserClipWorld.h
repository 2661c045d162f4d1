// The coordinator's world for the Browser Clips queue: the Set "S" current, its Browser Clips source
// registered and active, the shared clip queue folder and the Set's safety folder under the test's
// own folders (the safety folder beside the test's database file), and envelopes written as the
// clip receivers write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clips/BrowserClipsSafety.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/files/QuorvelPaths.h"
#include "core/net/CanonicalURL.h"
#include "platform/WholeFile.h"
#include "sources/clips/BrowserClipOutcomes.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/watchers/WatcherBatchTestSupport.h"

namespace quorvel::testing_support {

class BrowserClipWorld : public CoordinatorWatcherWorld {
 protected:
  using Outcome = ChromeClipProcessingOutcome;
  using Strings = std::vector<std::string>;
  static constexpr const char* kClips = "browser-clips:S";

  BrowserClipWorld() {
    environment.set(QuorvelPaths::kDatabaseOverrideVariable, db.file().string());
    queue = ChromeClipStorage::clipsDirectoryURL();
    source = registerActiveSource(db, registry, "chrome", kClips, "S", "Browser Clips");
  }

  // The coordinator in manual mode, with the Browser Clips source active.
  void makeClipCoordinator(const std::function<void(SourcesCoordinator::Options&)>& adjust = nullptr) {
    makeCoordinator(Mode::manual, [this, adjust](SourcesCoordinator::Options& o) {
      o.beforeBrowserClipAcknowledge = [this] {
        if (beforeAcknowledge) beforeAcknowledge();
      };
      if (adjust) adjust(o);
    });
    activate({kClips});
  }

  // A clip as the receivers write it; without a timestamp the clip time is the time of loading.
  static nlohmann::json clip(const std::string& url, const std::string& content,
                             std::optional<std::string> timestamp = std::nullopt) {
    nlohmann::json json{{"url", url}, {"content", content}, {"title", ""}};
    if (timestamp) json["timestamp"] = *timestamp;
    return json;
  }
  std::filesystem::path writeClip(const std::string& fileName, const nlohmann::json& json) {
    return writeEnvelope(fileName, json.dump());
  }
  std::filesystem::path writeEnvelope(const std::string& fileName, const std::string& text) {
    const std::filesystem::path path = queue / fileName;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  Outcome intake(const std::filesystem::path& path, const std::string& sourceNamespace = kClips) {
    return run(coordinator->processChromeClip(path, source.identity.sourceId, sourceNamespace, source.token));
  }
  // The intake with what it printed.
  Outcome intake(const std::filesystem::path& path, Strings& lines,
                 const std::string& sourceNamespace = kClips) {
    captureOutput();
    const Outcome outcome = intake(path, sourceNamespace);
    lines = output();
    return outcome;
  }

  static std::string stableIdOf(const std::string& url) { return CanonicalURL::canonicalize(url)->stableId; }
  static std::filesystem::path safetyFolder() { return *BrowserClipsSafety::safetyFolderURL("S", false); }
  static std::filesystem::path safetyFile(const std::string& url) {
    return safetyFolder() / BrowserClipsSafety::safetyFileName(stableIdOf(url));
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  std::string rowOf(const std::string& url, const std::string& column) {
    return query("SELECT " + column + " FROM items WHERE item_id = '" + stableIdOf(url) +
                 "' AND deleted = 0");
  }
  std::string itemCount() { return query("SELECT COUNT(*) FROM items"); }

  // What the failure log printed: an error line of the shared logger.
  static std::string failureLine(const std::string& message) { return error("fileWatcher", message); }
  static std::string infoLine(const std::string& message) { return info("fileWatcher", message); }

  std::filesystem::path queue;
  RegisteredSource source;
  // Runs on the main queue right before each acknowledgement.
  std::function<void()> beforeAcknowledge;
};

}  // namespace quorvel::testing_support
