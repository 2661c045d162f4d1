/*
 * Carries links between two starts of the program as lines of text: start writes the links and the
 * token as lines, and linksFromLines and activationTokenFromLines read them back in the running
 * instance. Handlers are only ever called from jobs on the main queue. This start's own links are
 * posted before the channel begins accepting, so they are queued ahead of those handed over later.
 */
#include "app/qt/QtDeepLinkDelivery.h"

#include "core/diagnostics/LogManager.h"
#include "platform/MainQueue.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

namespace {

// The scheme test drops plain words and options among the arguments, even where they parse as a
// relative URL.
std::optional<Url> linkWithScheme(std::string_view text) {
  std::optional<Url> url = Url::parse(text);
  if (!url) return std::nullopt;
  const std::optional<std::string>& scheme = url->components().scheme;
  if (!scheme || scheme->empty()) return std::nullopt;
  return url;
}

}  // namespace

std::vector<Url> QtDeepLinkDelivery::linksFromArguments(int argc, const char* const* argv) {
  std::vector<Url> links;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (auto link = linkWithScheme(argv[i])) links.push_back(std::move(*link));
  }
  return links;
}

std::vector<Url> QtDeepLinkDelivery::linksFromLines(const std::vector<std::string>& lines) {
  std::vector<Url> links;
  for (const std::string& line : lines) {
    if (line.starts_with(kActivationTokenLinePrefix)) continue;
    if (auto link = linkWithScheme(line)) links.push_back(std::move(*link));
  }
  return links;
}

std::string QtDeepLinkDelivery::activationTokenFromLines(const std::vector<std::string>& lines) {
  std::string token;
  for (const std::string& line : lines) {
    // The prefix ends in its space, so "activation-token abc" gives "abc". A later token line
    // replaces an earlier one.
    if (line.starts_with(kActivationTokenLinePrefix)) token = line.substr(kActivationTokenLinePrefix.size());
  }
  return token;
}

QtDeepLinkDelivery::QtDeepLinkDelivery(platform::MainQueue& mainQueue, Handlers handlers,
                                       platform::LocalInstanceChannel::Options channelOptions)
    : mainQueue_(mainQueue),
      handlers_(std::make_shared<const Handlers>(std::move(handlers))),
      channelOptions_(std::move(channelOptions)) {}

QtDeepLinkDelivery::~QtDeepLinkDelivery() = default;

QtDeepLinkDelivery::Role QtDeepLinkDelivery::start(const std::vector<Url>& links,
                                                   const std::string& activationToken) {
  std::vector<std::string> texts;
  texts.reserve(links.size() + 1);
  // First, so that the channel's cap on a connection's lines never leaves it out.
  if (!activationToken.empty()) texts.push_back(std::string(kActivationTokenLinePrefix) + activationToken);
  for (const Url& link : links) texts.push_back(link.absoluteString());

  Role role = Role::alone;
  try {
    platform::LocalInstanceChannel::Start started =
        platform::LocalInstanceChannel::start(texts, channelOptions_);
    // Both early returns leave before the links are posted below, so a process that is about to
    // end opens nothing itself.
    switch (started.outcome) {
      case platform::LocalInstanceChannel::Outcome::handedOver:
        return Role::handedOver;
      case platform::LocalInstanceChannel::Outcome::unanswered:
        LogError("tessaro is already running but did not answer; this start ends without opening its links",
                 LogCategory::startup);
        return Role::unanswered;
      case platform::LocalInstanceChannel::Outcome::listening:
        channel_ = std::move(started.channel);
        role = Role::firstInstance;
        break;
    }
  } catch (const std::exception& error) {
    // Only a warning: role stays alone, and this start's links are still posted below.
    LogWarning("Links from later starts will not reach this instance: " + std::string(error.what()),
               LogCategory::startup);
  }

  // The job holds its own copy of the links and a share of the handlers, as it runs after start
  // has returned.
  if (!links.empty()) mainQueue_.post([handlers = handlers_, links] { handlers->openURLs(links); });
  if (channel_) {
    // Runs on the channel's thread, so it captures the queue and the handlers but not this. The
    // queue is held by reference and has to outlive the channel.
    channel_->startAccepting([&queue = mainQueue_, handlers = handlers_](std::vector<std::string> lines) {
      std::vector<Url> received = linksFromLines(lines);
      std::string token = activationTokenFromLines(lines);
      LogInfo("Another start handed over " + std::to_string(received.size()) + " link(s)",
              LogCategory::startup);
      queue.post([handlers, received = std::move(received), token = std::move(token)] {
        // Links and reopen share one job, so no other job of the queue comes between them; a start
        // without links still counts as a reopen.
        if (!received.empty()) handlers->openURLs(received);
        handlers->reopen(token);
      });
    });
  }
  return role;
}

std::optional<std::filesystem::path> QtDeepLinkDelivery::socketPath() const {
  if (!channel_) return std::nullopt;
  return channel_->socketPath();
}

}  // namespace quorvel
