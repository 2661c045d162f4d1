// What the program hands the AI rebuild services that ai/ cannot reach itself: the alert presenter
// of the windows, and the writer of the items-mutated notice, which belongs to the source
// coordinator. Installed once at start-up, before the first shared() of the guard, the language
// reprocess or the re-embed service; those read it when they are made. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quorvel {

class AlertPresenter;

// The items-mutated notice a re-embed posts: reason reembedReset, no source id or generation, the
// snapshot to be reloaded.
struct ReembedResetMutation {
  std::string sourceNamespace;
  std::string setId;
  std::int64_t changedCount = 0;

  bool operator==(const ReembedResetMutation&) const = default;
};

struct AIRebuildWiring {
  AlertPresenter* alertPresenter = nullptr;
  // Posts the notice on the calling (main) thread; nothing is posted while it is empty.
  std::function<void(const ReembedResetMutation&)> postItemsMutated;

  static void install(AIRebuildWiring wiring);
  static AIRebuildWiring installed();
};

}  // namespace quorvel
