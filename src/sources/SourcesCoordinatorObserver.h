// What observers of the source coordinator hear: the sorted namespaces of the active sources.
// Every callback has an empty default; the coordinator's other callbacks join when it is built.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

class SourcesCoordinatorObserver {
 public:
  virtual ~SourcesCoordinatorObserver() = default;
  virtual void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& /*namespaces*/,
                                                           bool /*isHydrated*/) {}
  virtual void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>& /*namespaces*/) {}
};

}  // namespace quorvel
