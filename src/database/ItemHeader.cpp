/*
 * Builds light item headers from a note record or from the current row of a statement, and
 * converts item types to and from their raw text. Both builders form the row key through noteId,
 * so one row id gives the same key on either path.
 */
#include "database/ItemHeader.h"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace quorvel {

std::string_view toString(ItemType type) { return rawValue(type); }

std::string_view rawValue(ItemType type) {
  switch (type) {
    case ItemType::note:
      return "note";
    case ItemType::file:
      return "file";
    case ItemType::mail:
      return "mail";
  }
  return "note";
}

std::optional<ItemType> itemTypeFromRawValue(std::string_view raw) {
  // Compares against rawValue, so each spelling stands once; a new case must join this list too,
  // or its text is not recognised. Case matters: "Note" gives nothing.
  for (ItemType type : {ItemType::note, ItemType::file, ItemType::mail}) {
    if (rawValue(type) == raw) return type;
  }
  return std::nullopt;
}

std::string ItemHeader::noteId(std::int64_t rowId) { return "note:" + std::to_string(rowId); }

ItemHeader ItemHeader::fromNote(const NoteHeader& note, std::string sourceNamespace) {
  ItemHeader header;
  header.id = noteId(note.id);
  header.type = ItemType::note;
  header.itemId = note.id;
  header.sourceNamespace = std::move(sourceNamespace);
  header.filepath = note.filepath;
  header.title = note.title;
  header.modifiedAt = note.modifiedAt;
  header.wordCount = note.wordCount;
  return header;
}

ItemHeader ItemHeader::fromSearchRow(sqlite3_stmt* row, int modifiedAtColumn) {
  ItemHeader header;
  const std::int64_t rowId = sqlite3_column_int64(row, 0);
  header.id = noteId(rowId);
  header.type = ItemType::note;
  header.itemId = rowId;
  header.filepath = columnNullableText(row, 1);
  header.title = columnText(row, 2);
  // With the default of 3 the date comes from column 3 and the word count from column 4; a NULL
  // word count reads as 0.
  header.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(row, modifiedAtColumn));
  header.wordCount = sqlite3_column_int64(row, modifiedAtColumn + 1);
  return header;
}

}  // namespace quorvel
