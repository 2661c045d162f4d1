// Which AI models can be used now. The process keeps one; the environment hands it to the panes.
// Its state comes with the local model runtime.
#pragma once

namespace quorvel {

class ModelAvailability {
 public:
  static ModelAvailability& shared();
  ModelAvailability() = default;
  ModelAvailability(const ModelAvailability&) = delete;
  ModelAvailability& operator=(const ModelAvailability&) = delete;
};

}  // namespace quorvel
