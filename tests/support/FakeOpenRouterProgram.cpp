// The fake online service as a program of its own, for tests that run the real desktop program
// in another process (the system test): SystemRoadReplies' answers on a free port of 127.0.0.1.
// It prints "port <n>" once it listens, then one line per request it received ("<METHOD>
// <path> <kind>[ streamed]", kind being one of SystemRoadReplies' kind names or - for a request
// that is no chat, and "streamed" ending the line of a chat request that asked for a stream),
// flushed within a moment so the test can read the log while the program runs, and serves until
// its standard input closes.
//
//   FakeOpenRouterProgram > requests.log < <a pipe the test holds open>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/FakeOpenRouterServer.h"
#include "support/SystemRoadReplies.h"

namespace {

namespace replies = quorvel::testing_support::SystemRoadReplies;
using quorvel::testing_support::FakeRequest;

std::string_view chatKindName(const FakeRequest& request) {
  if (request.path() != replies::kChatPath) return "-";
  return replies::chatKindName(replies::chatKind(request));
}

void printRequest(const FakeRequest& request) {
  const bool streamed = request.path() == replies::kChatPath && replies::isStreamed(request);
  std::printf("%s %s %s%s\n", request.method.c_str(), request.path().c_str(),
              std::string(chatKindName(request)).c_str(), streamed ? " streamed" : "");
}

}  // namespace

int main() {
  try {
    quorvel::testing_support::FakeOpenRouterServer server;
    replies::install(server);
    std::printf("port %d\n", server.port());
    std::fflush(stdout);

    // The log: the requests the server recorded, printed as they come, until stdin closes.
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable wake;
    std::thread printer([&] {
      std::size_t printed = 0;
      std::unique_lock lock(mutex);
      for (;;) {
        const std::vector<FakeRequest> requests = server.requests();
        for (; printed < requests.size(); ++printed) printRequest(requests[printed]);
        std::fflush(stdout);
        if (done) break;
        wake.wait_for(lock, std::chrono::milliseconds(50));
      }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    wake.notify_all();
    printer.join();
    return EXIT_SUCCESS;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "FakeOpenRouterProgram: %s\n", error.what());
    return EXIT_FAILURE;
  }
}
