// Which local models could be used: a process-wide record made at launch and handed to every
// window in the environment. It keeps the fields of the retired local model server's check with
// their first values; nothing reads or changes them after creation.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class ModelAvailability {
 public:
  using ModelNames = std::vector<std::string>;

  static ModelAvailability& shared();
  ModelAvailability() = default;
  ModelAvailability(const ModelAvailability&) = delete;
  ModelAvailability& operator=(const ModelAvailability&) = delete;

  bool isOllamaAvailable() const { return isOllamaAvailable_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::optional<std::pair<ModelNames, std::chrono::system_clock::time_point>>& cache() const {
    return cache_;
  }
  const std::optional<std::shared_future<ModelNames>>& inflight() const { return inflight_; }
  // Seconds.
  double ttl() const { return ttl_; }

 private:
  bool isOllamaAvailable_ = true;
  std::optional<std::string> lastError_;
  std::optional<std::pair<ModelNames, std::chrono::system_clock::time_point>> cache_;
  std::optional<std::shared_future<ModelNames>> inflight_;
  double ttl_ = 3.0;
};

}  // namespace quorvel
