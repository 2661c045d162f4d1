// The chat controller's world with a library to build contexts from: two folder sources ("ns" and
// "other"), items written with every column the context reads, short and long summaries, chunks
// whose 2-d vectors score a query of (1, 0) by their first element, alias rows, and the clock at
// 2026-07-03 12:00 in Europe/Zurich. The automation log's chat-budget events can be read back.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/EmbeddingsRouter.h"
#include "knowledge/ChatControllerWorld.h"

namespace quorvel::testing_support {

// Noon of a summer day in Europe/Zurich (UTC+2).
inline std::chrono::system_clock::time_point zurichSummerNoon(std::chrono::year_month_day day) {
  return std::chrono::system_clock::time_point(std::chrono::sys_days(day)) + std::chrono::hours(10);
}

class ChatContextWorld : public ChatControllerWorld {
 protected:
  using Date = std::chrono::system_clock::time_point;

  struct ItemRow {
    std::int64_t id = 0;
    std::string title;
    std::string content;
    Date modifiedAt = zurichSummerNoon(std::chrono::year(2026) / 7 / 1);
    std::optional<std::string> metadataJSON;
    std::string displayName = "n.md";
    std::string stableId;  // "i<id>" when empty
    std::optional<std::string> stableUUID;
    std::int64_t sourceId = 1;
    bool deleted = false;
  };

  ChatContextWorld() {
    clock.setWallNow(zurichNoon(std::chrono::year(2026) / 7 / 3));
    exec(
        "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES"
        " (1, 'folder', 'ns', 1, 0), (2, 'folder', 'other', 1, 0);");
  }

  static Date zurichNoon(std::chrono::year_month_day day) { return zurichSummerNoon(day); }

  static std::int64_t secondsOf(Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "chat.context.test"); });
  }

  void addItem(const ItemRow& row) {
    const bool stored = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, title, content, modified_at, "
          "metadata_json, deleted) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          [&](sqlite3_stmt* statement) {
            sqlite3_bind_int64(statement, 1, row.id);
            sqlite3_bind_int64(statement, 2, row.sourceId);
            db->bindText(row.stableId.empty() ? "i" + std::to_string(row.id) : row.stableId, statement, 3);
            if (row.stableUUID) {
              db->bindText(*row.stableUUID, statement, 4);
            } else {
              sqlite3_bind_null(statement, 4);
            }
            db->bindText(row.displayName, statement, 5);
            db->bindText(row.title, statement, 6);
            db->bindText(row.content, statement, 7);
            sqlite3_bind_int64(statement, 8, secondsOf(row.modifiedAt));
            if (row.metadataJSON) {
              db->bindText(*row.metadataJSON, statement, 9);
            } else {
              sqlite3_bind_null(statement, 9);
            }
            sqlite3_bind_int(statement, 10, row.deleted ? 1 : 0);
          });
    });
    ASSERT_TRUE(stored) << "item " << row.id;
  }

  // A short summary, or with `full` a long one, of the item in the language.
  void addSummary(std::int64_t itemId, std::string_view lang, std::string_view text, bool full = false) {
    const std::string table = full ? "item_full_summaries" : "item_summaries";
    const bool stored = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO " + table + "(item_id, lang, inputs_hash, summary) VALUES (?, ?, 'h', ?)",
          [&](sqlite3_stmt* statement) {
            sqlite3_bind_int64(statement, 1, itemId);
            db->bindText(lang, statement, 2);
            db->bindText(text, statement, 3);
          });
    });
    ASSERT_TRUE(stored) << "summary of " << itemId;
  }

  // A chunk whose score against (1, 0) is `score`, stored as the embedding stage stores it.
  void addChunk(std::int64_t id, std::int64_t itemId, std::int64_t chunkIndex, std::string_view content,
                double score = 0.5, std::string modelId = std::string(EmbeddingsRouter::kModelId)) {
    const std::vector<std::uint8_t> blob = testing_support::embeddingBlobOf(
        {static_cast<float>(score), static_cast<float>(std::sqrt(1 - score * score))});
    const bool stored = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO chunks (id, item_id, chunk_index, content, embedding_model_id, embedding_dimensions, "
          "embedding) VALUES (?, ?, ?, ?, ?, 2, ?)",
          [&](sqlite3_stmt* statement) {
            sqlite3_bind_int64(statement, 1, id);
            sqlite3_bind_int64(statement, 2, itemId);
            sqlite3_bind_int64(statement, 3, chunkIndex);
            db->bindText(content, statement, 4);
            db->bindText(modelId, statement, 5);
            sqlite3_bind_blob(statement, 6, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
          });
    });
    ASSERT_TRUE(stored) << "chunk " << id;
  }

  void addAlias(std::string_view aliasUUID, std::int64_t itemId) {
    exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('" + std::string(aliasUUID) + "', " +
         std::to_string(itemId) + ");");
  }

  // Every question is embedded as (1, 0).
  void answerEmbeddingsWithUnitVector() {
    server.setHandler(openrouter_test::kEmbeddingsPath, [](const FakeRequest& request) {
      return FakeOpenRouter::embeddingsReply(request, [](std::string_view) {
        return std::vector<float>{1, 0};
      });
    });
  }

  // The data of every chat-budget event recorded so far.
  std::vector<nlohmann::json> chatBudgetEvents() {
    manual.runUntilIdle();
    std::vector<nlohmann::json> data;
    std::ifstream file(dir / "events.jsonl");
    for (std::string line; std::getline(file, line);) {
      const nlohmann::json event = nlohmann::json::parse(line);
      if (event.value("kind", "") == "chatBudget") data.push_back(event.at("data"));
    }
    return data;
  }
};

}  // namespace quorvel::testing_support
