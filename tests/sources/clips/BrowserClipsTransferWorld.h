// The Browser Clips import's and safety sync's world: the library world's database, Sets, sources
// and clips, a coordinator whose pipeline kick, maintenance requests and items-mutated notices
// land in one list in the order they happen, clip files written by the clip writer or by hand,
// and a trigger that makes one write fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/net/CanonicalURL.h"
#include "database/DatabaseMaintenanceTrigger.h"
#include "database/ItemNotifications.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/clips/BrowserClipMarkdown.h"
#include "sources/clips/BrowserClipsLibraryWorld.h"
#include "sources/clips/ClipsTestSupport.h"

namespace quorvel::testing_support {

// 2024-05-01T12:34:56.789Z, the time the files below carry unless told otherwise.
inline const DbDate kClipTime = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} +
                                std::chrono::hours(12) + std::chrono::minutes(34) + std::chrono::seconds(56) +
                                std::chrono::milliseconds(789);

// A clip file as the writer lays it out.
struct ClipFile {
  std::string url = "https://example.com/a";
  std::string title = "A page";
  DbDate timestamp = kClipTime;
  std::string content = "one two three";
  std::string aiTitle;
  std::string summaryLang;
  std::string summary;
  std::vector<std::string> tags;
  std::optional<nlohmann::json> metadata;
};

class BrowserClipsTransferWorld : public BrowserClipsLibraryWorld {
 protected:
  using Strings = std::vector<std::string>;

  BrowserClipsTransferWorld() {
    observation =
        center.addObserver(std::string(quorvelItemsMutated), [this](const platform::Notification& n) {
          const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(n);
          ASSERT_TRUE(event);
          notices.push_back(*event);
          announced.push_back("notice " + std::string(toString(event->reason)) + " " +
                              std::to_string(event->changedCount));
        });
    onMain([&] {
      SourcesCoordinator::Options o = options();
      o.pipeline = &kicks;
      o.enqueueMaintenance = [this](DatabaseMaintenanceTrigger trigger) {
        announced.push_back("enqueue " + std::string(toString(trigger)));
      };
      o.notifyHighChurn = [this](std::optional<std::int64_t> estimate) {
        announced.push_back(estimate ? "highChurn " + std::to_string(*estimate) : "highChurn");
      };
      coordinator = SourcesCoordinator::create(Mode::manual, db.db(), registry, std::move(o));
    });
  }

  // The Set "S", current, with its active Browser Clips source.
  std::int64_t setUpCurrentSet() {
    addSet("S");
    makeCurrent("S");
    return addClipsSource("S");
  }

  static std::string markdown(const ClipFile& file) {
    const auto canonical = CanonicalURL::canonicalize(file.url);
    BrowserClipMarkdownFields fields;
    fields.stableId = canonical->stableId;
    fields.url = file.url;
    fields.canonicalURL = canonical->canonicalURL.absoluteString();
    fields.timestamp = file.timestamp;
    fields.originalTitle = file.title;
    fields.aiTitle = file.aiTitle;
    fields.summaryLang = file.summaryLang;
    fields.summary = file.summary;
    fields.tags = file.tags;
    fields.content = file.content;
    fields.metadata = file.metadata;
    return browserClipMarkdown(fields);
  }
  static void writeClipFile(const std::filesystem::path& path, const ClipFile& file) {
    writeTextFile(path, markdown(file));
  }

  // Makes every insert or update of the item with this stable id fail, like a full disk would.
  void failWritesOf(const std::string& stableId) {
    for (const char* event : {"INSERT", "UPDATE"}) {
      db.onWriteQueue([&] {
        db->executeSQLThrowing(std::string("CREATE TEMP TRIGGER fail_") + event + " BEFORE " + event +
                                   " ON items WHEN NEW.item_id = '" + stableId +
                                   "' BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                               "test.trigger");
      });
    }
  }

  // One column of every row the query gives, joined by "\n".
  std::string rows(const std::string& sql) {
    return query("WITH q(x) AS (" + sql + ") SELECT COALESCE(group_concat(x, char(10)), '') FROM q");
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  std::string itemCount() { return query("SELECT COUNT(*) FROM items"); }

  // The message of the error a transfer ends with, else "no failure".
  template <class Transfer>
  static std::string failureOf(Transfer transfer) {
    try {
      transfer();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }

  // Records the kicks in the one list.
  struct KickRecorder : ProcessingPipelineControl {
    explicit KickRecorder(Strings& into) : into(into) {}
    void kick() override { into.push_back("kick"); }
    Strings& into;
  };

  // Notices, maintenance requests and kicks, in order.
  Strings announced;
  std::vector<ItemsMutatedEvent> notices;
  KickRecorder kicks{announced};
  platform::NotificationCenter::Observation observation;
};

}  // namespace quorvel::testing_support
