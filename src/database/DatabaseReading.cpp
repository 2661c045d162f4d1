#include "database/DatabaseReading.h"

#include "database/EngineInternals.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

DatabaseReading readDatabaseReading(SourcesDatabase& database, sqlite3* connection, std::string scope) {
  DatabaseReading reading;
  reading.writeCommits = database.internals().writeCommitCount();
  reading.connection = connection;
  reading.dataVersion = -1;
  // Kept prepared: every memoised answer asks it first, on every request that reads a count.
  ReusableStatements::Lease version = database.reusableStatements().take(connection, "PRAGMA data_version");
  if (version.ok() && version.step() == SQLITE_ROW) reading.dataVersion = sqlite3_column_int64(version, 0);
  reading.scope = std::move(scope);
  return reading;
}

}  // namespace quorvel
