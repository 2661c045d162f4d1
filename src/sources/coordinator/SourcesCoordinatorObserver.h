// What observers of the source coordinator hear: the sorted namespaces of the active sources, which
// every observer must take, and the indexing flag and progress, which each may ignore.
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
  virtual void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& namespaces,
                                                           bool isHydrated) = 0;
  virtual void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>& namespaces) = 0;
  // Whether an index run is active.
  virtual void sourcesCoordinatorIndexingDidChange(bool /*isIndexing*/) {}
  virtual void sourcesCoordinatorDidUpdateStartupProgress(const StartupProgressUpdate& /*update*/) {}
  virtual void sourcesCoordinatorDidUpdateSourceTimelineLoad(const SourceTimelineLoadUpdate& /*update*/) {}
  virtual void sourcesCoordinatorDidUpdateSourceTimelineRemoval(
      const SourceTimelineRemovalUpdate& /*update*/) {}
  // A folder or vault source's folder went missing or came back (SourcesCoordinating::folderNotice).
  virtual void sourcesCoordinatorFolderNoticesDidChange() {}
};

}  // namespace quorvel
