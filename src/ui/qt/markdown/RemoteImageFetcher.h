// Fetches the http and https images of a page for the views that may show them (the original
// preview's): one GET per address, without cookies, a referrer or a proxy, following no redirect
// (only a 200 answer counts), reading at most kMaxBytes and decoding at most kMaxPixels, checked on
// the header first. A page is outside text, so its images come only from hosts the public-address
// rule allows, connecting to the addresses it checked: an address of this machine or its networks,
// or a name that resolves to one, is never asked and its image is missing. Names are looked up off
// the main queue, one at a time for each fetcher and once per host. Every fetch ends in one call of
// the arrival handler, with the image or without one. Dropping the fetcher cancels what is running.
// Main queue.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QImage>
#include <QString>
#include <QUrl>

#include "core/net/PublicFetchAddresses.h"
#include "platform/Coroutines.h"
#include "platform/HttpClient.h"

namespace quorvel {

namespace platform {
class MainQueue;
}  // namespace platform

class RemoteImageFetcher {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{20} << 20;
  static constexpr qint64 kMaxPixels = 64'000'000;

  using Arrived = std::function<void(const QUrl& name, std::optional<QImage> image)>;

  // How the hosts are found: the system's resolver unless a test names its own, and, for tests
  // only, connections sent to a local server instead.
  struct Reach {
    PublicFetchAddresses::HostAddressResolver resolveHost;
    std::vector<platform::HttpConnectTo> connectTo;
  };
  // The rule's answers so far, by host, shared with the lookups under way (defined where they run).
  struct HostPermissions;
  // The client and the queue outlive the fetcher.
  RemoteImageFetcher(platform::HttpClient& client, platform::MainQueue& mainQueue, Arrived arrived,
                     Reach reach = {});
  ~RemoteImageFetcher();
  RemoteImageFetcher(const RemoteImageFetcher&) = delete;
  RemoteImageFetcher& operator=(const RemoteImageFetcher&) = delete;

  // Starts the fetch of an http or https address once; false for any other address.
  bool request(const QUrl& name);

  // The image in the bytes within kMaxPixels, as a raster format or, when the answer's media type
  // (lower-cased, without parameters) is "image/svg+xml", as SVG; nothing otherwise. Never on the
  // window's thread, where an SVG gives nothing.
  static std::optional<QImage> decode(std::string_view bytes, std::string_view mediaType);

 private:
  platform::HttpClient& client_;
  platform::MainQueue& mainQueue_;
  Arrived arrived_;
  Reach reach_;
  // A strand over the global queue: a lookup blocks its thread, and a page may name many hosts.
  asio::any_io_executor lookups_;
  // Another: the images arrived are decoded off the main queue, one at a time (SVGs are drawn on
  // the SVG drawing thread).
  asio::any_io_executor decoding_;
  std::shared_ptr<HostPermissions> permissions_;
  std::map<QString, platform::TaskHandle> fetches_;
  std::shared_ptr<RemoteImageFetcher*> liveness_;
};

}  // namespace quorvel
