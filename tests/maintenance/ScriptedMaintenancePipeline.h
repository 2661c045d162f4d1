// The processing pipeline as maintenance tests script it: the in-flight figures a run reads, whether
// a hold is granted, and a record of the holds, releases and kicks it was asked for.
#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "maintenance/MaintenancePipeline.h"

namespace quorvel::testing_support {

class ScriptedMaintenancePipeline final : public MaintenancePipeline {
 public:
  asio::awaitable<Snapshot> maintenanceSnapshot() override {
    ++snapshots;
    if (duringSnapshot) std::exchange(duringSnapshot, nullptr)();
    co_return snapshot;
  }
  asio::awaitable<bool> acquireMaintenanceHold(std::chrono::duration<double> timeout) override {
    holdTimeouts.push_back(timeout.count());
    if (grantHold) ++held;
    co_return grantHold;
  }
  asio::awaitable<void> releaseMaintenanceHold() override {
    ++releases;
    --held;
    co_return;
  }
  void kick() override { ++kicks; }

  Snapshot snapshot;
  bool grantHold = true;
  // Runs once, inside the next run, just after its idle gate.
  std::function<void()> duringSnapshot;
  int snapshots = 0;
  std::vector<double> holdTimeouts;
  int releases = 0;
  // Holds granted and not given back.
  int held = 0;
  int kicks = 0;
};

}  // namespace quorvel::testing_support
