#include "sources/indexing/StoredContentHash.h"

#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"

namespace quorvel {

std::string computeStoredContentHash(std::string_view content) {
  return ItemStore::computeContentHash(ProcessingStateStore::stripDataURIImages(content));
}

}  // namespace quorvel
