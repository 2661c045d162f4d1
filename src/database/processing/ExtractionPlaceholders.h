// The item contents that stand in for text still to be extracted (an image awaiting OCR, saved HTML
// awaiting extraction). The pipeline's queries treat an item holding one as having no text yet;
// they compare the whole column value, byte-exact.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::array<std::string_view, 4> kExtractionPlaceholders = {
    "[Image - OCR pending]",
    "[HTML - Extraction pending]",
    "[HTML - Press \xE2\xAC\x87 to extract]",  // the arrow is U+2B07
    "[HTML - Readability pending]",
};

// The four as a parenthesised list of SQL literals, for "content NOT IN" tests. Built from the
// constants above, none of which holds a quote.
inline const std::string& extractionPlaceholderSqlList() {
  static const std::string list = [] {
    std::string sql = "(";
    for (std::size_t index = 0; index < kExtractionPlaceholders.size(); ++index) {
      if (index > 0) sql += ", ";
      sql += '\'';
      sql += kExtractionPlaceholders[index];
      sql += '\'';
    }
    sql += ')';
    return sql;
  }();
  return list;
}

}  // namespace quorvel
