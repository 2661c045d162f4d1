// The light listing record of one item that search results, the timeline, the sidebar and the web
// API pass around instead of full items, and the kind of item it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/Item.h"
#include "database/Statement.h"

struct sqlite3_stmt;

namespace quorvel {

// Raw values "note", "file", "mail"; every header the system builds carries note.
enum class ItemType { note, file, mail };

// The case name, which is also the raw value.
std::string_view toString(ItemType type);
std::string_view rawValue(ItemType type);
// Exact match of a raw value; nothing for any other text.
std::optional<ItemType> itemTypeFromRawValue(std::string_view raw);

struct ItemHeader {
  // "note:" followed by the decimal row id: the row key of lists and selections.
  std::string id;
  ItemType type = ItemType::note;
  // The items row id; every builder sets it.
  std::optional<std::int64_t> itemId;
  // Absent when the builder cannot map the item's source to a namespace.
  std::optional<std::string> sourceNamespace;
  std::optional<std::string> filepath;
  std::string title;
  DbDate modifiedAt{};
  std::int64_t wordCount = 0;

  // "note:" and the decimal row id.
  static std::string noteId(std::int64_t rowId);
  static ItemHeader fromNote(const NoteHeader& note, std::string sourceNamespace);
  // The row of a search-style header statement: the row id, display_name AS filepath and
  // COALESCE(title, '') AS title in columns 0 to 2, modified_at and word_count in modifiedAtColumn
  // and the one after it. The namespace is the caller's to fill.
  static ItemHeader fromSearchRow(sqlite3_stmt* row, int modifiedAtColumn = 3);
};

}  // namespace quorvel
