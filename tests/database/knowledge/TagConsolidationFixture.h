// A small library for the consolidation of model tags: the tag store's tests and the consolidation
// service's tests apply the same mappings to it and expect the same rewrite.
#pragma once

#include <vector>

#include "database/knowledge/KnowledgeStore.h"

namespace quorvel::testing_support {

// Sources a and b. Model tags unless said: item 1 "Machine Learning" 0.7 and "ml" 0.4; 2 "ML" (no
// confidence) and explicit "ml" 1.0; 3 deleted, "ml"; 4 in b, "ml"; 5 "machine learning" 0.6;
// 6 "Machine Learning" 0.9; 7 explicit "Python" 1.0 and "python" 0.3. Every item was stamped at 50.
inline constexpr const char* kTagConsolidationFixture =
    "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'a', 1), (2, 'folder', 'b', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, deleted, tags_llm_ts) VALUES"
    "  (1, 1, 'i1', 'One', 'One', 0, 50), (2, 1, 'i2', 'Two', 'Two', 0, 50),"
    "  (3, 1, 'i3', 'Three', 'Three', 1, 50), (4, 2, 'i4', 'Four', 'Four', 0, 50),"
    "  (5, 1, 'i5', 'Five', 'Five', 0, 50), (6, 1, 'i6', 'Six', 'Six', 0, 50),"
    "  (7, 1, 'i7', 'Seven', 'Seven', 0, 50);"
    "INSERT INTO tags(id, name) VALUES (1, 'Machine Learning'), (2, 'ml'), (3, 'ML'), (4, 'machine "
    "learning'),"
    "  (5, 'Python'), (6, 'python');"
    "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES"
    "  (1, 1, 'llm', 0.7), (1, 2, 'llm', 0.4),"
    "  (2, 3, 'llm', NULL), (2, 2, 'explicit', 1.0),"
    "  (3, 2, 'llm', 0.5),"
    "  (4, 2, 'llm', NULL),"
    "  (5, 4, 'llm', 0.6),"
    "  (6, 1, 'llm', 0.9),"
    "  (7, 5, 'explicit', 1.0), (7, 6, 'llm', 0.3);";

inline const std::vector<KnowledgeStore::ScopedTagConsolidationMapping> kTagConsolidationFixtureMappings = {
    {"Machine Learning", {"machine  learning", "ML"}},
    {"Python", {"python"}},
    {"Other", {"ml"}},
};

}  // namespace quorvel::testing_support
