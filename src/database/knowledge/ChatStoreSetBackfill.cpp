// The one-time back-fill of chat sessions from before Sets: they are given the Set the migration
// moves the old library into, so the per-Set history lists find them.
#include "database/knowledge/ChatStore.h"

#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

constexpr std::string_view kAssignSetToSessionsSql =
    "UPDATE chat_sessions\n"
    "SET set_id = ?\n"
    "WHERE set_id IS NULL OR set_id = ''";

}  // namespace

void ChatStore::assignDataSetIdToChatSessionsWhereMissing(std::string_view setId) {
  database_.debugAssertOnDBQueue("assignDataSetIdToChatSessionsWhereMissing(setId:)");
  // Lenient: the migration that calls it goes on whatever happens here.
  database_.executeUpdate(kAssignSetToSessionsSql,
                          [&](sqlite3_stmt* statement) { database_.bindText(setId, statement, 1); });
}

}  // namespace quorvel
