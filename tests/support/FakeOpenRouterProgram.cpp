// The fake online service as a program of its own, for tests that run the real desktop program
// in another process (the system test): SystemRoadReplies' answers on a free port of 127.0.0.1.
// It prints "port <n>" once it listens, then one line per request it received ("<METHOD>
// <path> <kind>[ streamed]", kind being one of SystemRoadReplies' kind names or - for a request
// that is no chat, and "streamed" ending the line of a chat request that asked for a stream),
// written and flushed as each request arrives so the test can read the log while the program
// runs, and serves until its standard input closes.
//
//   FakeOpenRouterProgram > requests.log < <a pipe the test holds open>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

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
    // The log is the program's output: the server need not keep the requests as well.
    server.keepRequests(false);
    // Each request is printed and flushed on the server's thread as it comes, before its reply.
    server.setRequestObserver([](const FakeRequest& request) {
      printRequest(request);
      std::fflush(stdout);
    });
    std::printf("port %d\n", server.port());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return EXIT_SUCCESS;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "FakeOpenRouterProgram: %s\n", error.what());
    return EXIT_FAILURE;
  }
}
