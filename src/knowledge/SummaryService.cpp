#include "knowledge/SummaryService.h"

namespace quorvel {

SummaryService::NamespaceSignature SummaryService::canonicalNamespaceSignature(
    const std::vector<std::string>& namespaces) {
  return ::quorvel::canonicalNamespaceSignature(namespaces);
}

}  // namespace quorvel
