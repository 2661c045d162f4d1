// How links reach the application delegate on Linux: those among the program's arguments before the
// launch, and those a later start of the program hands to the running one, each such start also
// counting as a reopen. The first start of the user's session listens for later ones; a later start
// hands its links over and ends, with the activation token its launcher gave it, so that the running
// instance may bring its window to the front. One per process, made by the program's entry point.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/Url.h"
#include "platform/LocalInstanceChannel.h"

namespace quorvel {
namespace platform {
class MainQueue;
}

class QtDeepLinkDelivery {
 public:
  // Called on the main queue.
  struct Handlers {
    // The delegate's applicationOpenURLs; never with an empty list.
    std::function<void(const std::vector<Url>&)> openURLs;
    // The delegate's reopen answer, with the later start's activation token (empty when it had
    // none).
    std::function<void(const std::string& activationToken)> reopen;
  };

  enum class Role {
    // This process listens for later starts.
    firstInstance,
    // The running instance took this start's links: the process ends with success.
    handedOver,
    // An instance runs but did not answer: the process ends with failure, without a second window.
    unanswered,
    // The channel could not be set up (logged): this process runs on its own, without listening.
    alone,
  };

  // The line that carries a later start's activation token beside its links. A space can stand in
  // no link, so no link is ever read as a token, nor a token as a link.
  static constexpr std::string_view kActivationTokenLinePrefix = "activation-token ";

  // Every argument after the program's name that parses as a URL with a scheme, in order.
  static std::vector<Url> linksFromArguments(int argc, const char* const* argv);
  // The same choice over the lines a later start sent.
  static std::vector<Url> linksFromLines(const std::vector<std::string>& lines);
  // The token of the lines' last token line, or empty.
  static std::string activationTokenFromLines(const std::vector<std::string>& lines);

  QtDeepLinkDelivery(platform::MainQueue& mainQueue, Handlers handlers,
                     platform::LocalInstanceChannel::Options channelOptions = {});
  // Stops listening; what was already posted to the main queue still runs.
  ~QtDeepLinkDelivery();
  QtDeepLinkDelivery(const QtDeepLinkDelivery&) = delete;
  QtDeepLinkDelivery& operator=(const QtDeepLinkDelivery&) = delete;

  // Hands the links, and the activation token when there is one, to the running instance, or else
  // posts the links to openURLs (when there are any) and, as the first instance, starts listening.
  // Call it once, before the launch is posted, so that the links are the delegate's before its
  // launch begins. The token is the one this start's launcher gave it (XDG_ACTIVATION_TOKEN).
  Role start(const std::vector<Url>& links, const std::string& activationToken = {});
  // Where this process listens, as the first instance; nothing otherwise.
  std::optional<std::filesystem::path> socketPath() const;

 private:
  platform::MainQueue& mainQueue_;
  // Shared with the jobs posted from the channel's thread, which may run after this is gone.
  std::shared_ptr<const Handlers> handlers_;
  platform::LocalInstanceChannel::Options channelOptions_;
  std::unique_ptr<platform::LocalInstanceChannel> channel_;
};

}  // namespace quorvel
