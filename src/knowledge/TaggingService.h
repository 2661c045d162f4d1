// The source coordinator's tagging service: it holds the database and a set of stop words and
// offers no operations; the coordinator keeps a reference to the program's one.
#pragma once

#include <set>
#include <string>

namespace quorvel {

class SourcesDatabase;

class TaggingService {
 public:
  // Made on first use over the shared database, never released.
  static TaggingService& shared();

  explicit TaggingService(SourcesDatabase& database) : db_(database) {}
  TaggingService(const TaggingService&) = delete;
  TaggingService& operator=(const TaggingService&) = delete;

  SourcesDatabase& database() const { return db_; }

 private:
  SourcesDatabase& db_;
  // No operation reads them yet.
  [[maybe_unused]] std::set<std::string> stopWords_;
};

}  // namespace quorvel
