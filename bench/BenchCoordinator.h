// A sources coordinator of the benchmarks' own, in manual mode over a BenchDatabase holding one
// active folder source: its main queue (run by the calling thread while it waits), settings in the
// temporary folder with the bench Set current, a notification centre and a pipeline that does
// nothing.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "BenchDatabase.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel::bench {

class BenchCoordinator {
 public:
  // `configure` runs on the main queue before the coordinator is made, with its options filled in.
  explicit BenchCoordinator(std::function<void(SourcesCoordinator::Options&)> configure = {}) {
    defaults_.setString("dataSets.currentSetId", "bench");
    onMain([&] {
      SourcesCoordinator::Options options;
      options.defaults = &defaults_;
      options.notificationCenter = &center_;
      options.mainQueue = &main_;
      options.clock = &platform::Clock::system();
      options.pipeline = &pipeline_;
      if (configure) configure(options);
      coordinator_ = SourcesCoordinator::create(SourcesCoordinator::StartupMode::manual, database_.database(),
                                                database_.registry(), std::move(options));
    });
  }
  ~BenchCoordinator() {
    onMain([this] { coordinator_.reset(); });
  }
  BenchCoordinator(const BenchCoordinator&) = delete;
  BenchCoordinator& operator=(const BenchCoordinator&) = delete;

  SourcesCoordinator& coordinator() { return *coordinator_; }
  BenchDatabase& database() { return database_; }
  platform::UserDefaults& defaults() { return defaults_; }
  std::filesystem::path sourceFolder() const { return database_.identity().sourceNamespace; }

  // Runs fn on the main queue and returns once it did.
  template <class F>
  void onMain(F fn) {
    main_.post([this, fn = std::move(fn)] {
      fn();
      main_.stop();
    });
    main_.run();
  }
  // Awaits the coroutine body on the main queue and returns once it ended.
  template <class F>
  void awaitOnMain(F body) {
    platform::coSpawn(main_.executor(), [this, body = std::move(body)]() -> asio::awaitable<void> {
      co_await body();
      main_.stop();
    });
    main_.run();
  }

 private:
  class NoOpPipeline final : public ProcessingPipelineControl {
   public:
    void kick() override {}
  };

  platform::MainQueue main_;
  BenchDatabase database_{"folder", "Notes", "Notes"};
  platform::UserDefaults defaults_{database_.root() / "coordinator.json"};
  platform::NotificationCenter center_;
  NoOpPipeline pipeline_;
  std::shared_ptr<SourcesCoordinator> coordinator_;
};

}  // namespace quorvel::bench
