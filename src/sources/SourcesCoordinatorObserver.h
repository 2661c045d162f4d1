// What observers of the source coordinator hear: the sorted namespaces of the active sources.
// Every callback has an empty default; the coordinator's other callbacks join when it is built.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

struct StartupProgressUpdate;
struct SourceTimelineLoadUpdate;
struct SourceTimelineRemovalUpdate;

class SourcesCoordinatorObserver {
 public:
  virtual ~SourcesCoordinatorObserver() = default;
  virtual void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& /*namespaces*/,
                                                           bool /*isHydrated*/) {}
  virtual void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>& /*namespaces*/) {}
  // Whether an index run is active.
  virtual void sourcesCoordinatorIndexingDidChange(bool /*isIndexing*/) {}
  virtual void sourcesCoordinatorDidUpdateStartupProgress(const StartupProgressUpdate& /*update*/) {}
  virtual void sourcesCoordinatorDidUpdateSourceTimelineLoad(const SourceTimelineLoadUpdate& /*update*/) {}
  virtual void sourcesCoordinatorDidUpdateSourceTimelineRemoval(
      const SourceTimelineRemovalUpdate& /*update*/) {}
};

}  // namespace quorvel
