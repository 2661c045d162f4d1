// A real library file holding one active folder source of notes, for the timeline's end-to-end
// tests, with items written by id, title and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "database/items/ItemReadTestSupport.h"

namespace quorvel::testing_support {

class TimelineLibraryTest : public ItemReadTest {
 protected:
  static constexpr const char* kNotes = "/home/u/notes";

  TimelineLibraryTest() {
    exec(std::string("INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', '") + kNotes +
         "', 1);");
  }

  // A note of five words in the source, modified at the time.
  void insertItem(std::int64_t id, const std::string& title, std::chrono::system_clock::time_point at) {
    const double seconds = std::chrono::duration<double>(at.time_since_epoch()).count();
    exec("INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, word_count) VALUES (" +
         std::to_string(id) + ", 1, 'i" + std::to_string(id) + "', 'notes/" + std::to_string(id) + ".md', '" +
         title + "', " + std::to_string(seconds) + ", 5);");
  }
};

}  // namespace quorvel::testing_support
