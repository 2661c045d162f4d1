// What decides which source namespaces a search covers: the user-interface mode controller holds
// the search controller only through this, and tells it the namespaces of the current view.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

class SearchNamespaceScoping {
 public:
  virtual ~SearchNamespaceScoping() = default;
  // On the main queue. The order and repetitions of the list carry no meaning.
  virtual void setActiveNamespaces(std::vector<std::string> namespaces) = 0;
};

}  // namespace quorvel
