/*
 * Builds the shared service once, even when several threads ask first together.
 */
#include "knowledge/TaggingService.h"

#include "database/SourcesDatabase.h"

namespace quorvel {

TaggingService& TaggingService::shared() {
  static TaggingService* service = new TaggingService(SourcesDatabase::shared());
  return *service;
}

}  // namespace quorvel
