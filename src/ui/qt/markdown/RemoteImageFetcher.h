// Fetches the http and https images of a page for the views that may show them (the original
// preview's): one GET per address, without cookies or a referrer, following no redirect (only a
// 200 answer counts), reading at most kMaxBytes and decoding at most kMaxPixels, checked on the
// header first. Every fetch ends in one call of the arrival handler, with the image or without
// one. Dropping the fetcher cancels what is running. Main queue.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QImage>
#include <QString>
#include <QUrl>

#include "platform/Coroutines.h"

namespace quorvel {

namespace platform {
class HttpClient;
class MainQueue;
}  // namespace platform

class RemoteImageFetcher {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{20} << 20;
  static constexpr qint64 kMaxPixels = 64'000'000;

  using Arrived = std::function<void(const QUrl& name, std::optional<QImage> image)>;

  // The client and the queue outlive the fetcher.
  RemoteImageFetcher(platform::HttpClient& client, platform::MainQueue& mainQueue, Arrived arrived);
  ~RemoteImageFetcher();
  RemoteImageFetcher(const RemoteImageFetcher&) = delete;
  RemoteImageFetcher& operator=(const RemoteImageFetcher&) = delete;

  // Starts the fetch of an http or https address once; false for any other address.
  bool request(const QUrl& name);

  // The image in the bytes within kMaxPixels; nothing otherwise.
  static std::optional<QImage> decode(const std::string& bytes);

 private:
  platform::HttpClient& client_;
  platform::MainQueue& mainQueue_;
  Arrived arrived_;
  std::map<QString, platform::TaskHandle> fetches_;
  std::shared_ptr<RemoteImageFetcher*> liveness_;
};

}  // namespace quorvel
