#include "ui/qt/markdown/RemoteImageFetcher.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <asio/strand.hpp>

#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "platform/GlobalQueue.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "ui/qt/images/BoundedImageDecoder.h"
#include "ui/qt/images/SvgDrawingQueue.h"

namespace quorvel {

struct RemoteImageFetcher::HostPermissions {
  std::mutex mutex;
  std::map<std::string, PublicFetchAddresses::Permission> byHost;
};

namespace {

// What the rule says of the address, its host looked up only the first time it is asked. Blocks.
PublicFetchAddresses::Permission remoteImagePermission(
    const Url& url, const PublicFetchAddresses::HostAddressResolver& resolve,
    RemoteImageFetcher::HostPermissions& known) {
  const std::string host = asciiLowercased(url.hostName().value_or(""));
  {
    const std::lock_guard lock(known.mutex);
    if (const auto found = known.byHost.find(host); found != known.byHost.end()) return found->second;
  }
  PublicFetchAddresses::Permission permission = PublicFetchAddresses::check(url, resolve);
  const std::lock_guard lock(known.mutex);
  return known.byHost.emplace(host, std::move(permission)).first->second;
}

constexpr std::string_view kSvgMediaType = "image/svg+xml";

struct RemoteImageBody {
  std::string bytes;
  // The answer's Content-Type, without its parameters, lower-cased.
  std::string mediaType;
};

// The body of a 200 answer, given up as soon as it passes the bound.
asio::awaitable<std::optional<RemoteImageBody>> fetchRemoteImageBytes(platform::HttpClient& client,
                                                                      platform::HttpRequest request) {
  request.idleTimeout = std::chrono::seconds(30);
  request.totalTimeout = std::chrono::seconds(120);
  // A proxy would look the host up itself, past the addresses checked.
  request.proxy = platform::HttpProxy::none;
  RemoteImageBody body;
  try {
    platform::HttpResponse response = co_await client.send(std::move(request));
    if (response.status() != 200) co_return std::nullopt;
    const std::string type = response.header("Content-Type").value_or("");
    body.mediaType = asciiLowercased(asciiTrimmedView(std::string_view(type).substr(0, type.find(';'))));
    while (std::optional<std::string> piece = co_await response.next()) {
      if (body.bytes.size() + piece->size() > RemoteImageFetcher::kMaxBytes) co_return std::nullopt;
      body.bytes += *piece;
    }
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return body;
}

struct RemoteImageFetch {
  std::weak_ptr<RemoteImageFetcher*> liveness;
  platform::HttpClient& client;
  QUrl name;
  RemoteImageFetcher::Arrived arrived;
  RemoteImageFetcher::Reach reach;
  asio::any_io_executor lookups;
  asio::any_io_executor decoding;
  asio::any_io_executor svgDrawing;
  std::shared_ptr<RemoteImageFetcher::HostPermissions> permissions;
};

asio::awaitable<void> runRemoteImageFetch(RemoteImageFetch fetch) {
  std::optional<RemoteImageBody> body;
  if (const std::optional<Url> url = Url::parse(fetch.name.toString(QUrl::FullyEncoded).toStdString())) {
    const PublicFetchAddresses::HostAddressResolver resolve =
        fetch.reach.resolveHost ? fetch.reach.resolveHost : PublicFetchAddresses::resolveIPAddresses;
    PublicFetchAddresses::Permission permission = co_await platform::runOn(
        fetch.lookups, [&] { return remoteImagePermission(*url, resolve, *fetch.permissions); });
    if (platform::aliveObject(fetch.liveness) == nullptr) co_return;
    if (!permission.refusal) {
      platform::HttpRequest request;
      request.url = url->absoluteString();
      request.resolvePins = PublicFetchAddresses::resolvePins(*url, permission.addresses);
      request.connectTo = fetch.reach.connectTo;
      auto fetching = fetchRemoteImageBytes(fetch.client, std::move(request));
      body = co_await std::move(fetching);
    }
  }
  if (platform::aliveObject(fetch.liveness) == nullptr) co_return;
  std::optional<QImage> image;
  if (body) {
    // Off the main queue; an SVG on the drawing thread, as its drawing may take long.
    auto decoding =
        platform::runOn(body->mediaType == kSvgMediaType ? fetch.svgDrawing : fetch.decoding,
                        [&body] { return RemoteImageFetcher::decode(body->bytes, body->mediaType); });
    image = co_await std::move(decoding);
  }
  if (platform::aliveObject(fetch.liveness) == nullptr) co_return;
  fetch.arrived(fetch.name, std::move(image));
}

}  // namespace

RemoteImageFetcher::RemoteImageFetcher(platform::HttpClient& client, platform::MainQueue& mainQueue,
                                       Arrived arrived, Reach reach)
    : client_(client),
      mainQueue_(mainQueue),
      arrived_(std::move(arrived)),
      reach_(std::move(reach)),
      lookups_(asio::make_strand(platform::GlobalQueue::shared().executor())),
      decoding_(asio::make_strand(platform::GlobalQueue::shared().executor())),
      permissions_(std::make_shared<HostPermissions>()),
      liveness_(std::make_shared<RemoteImageFetcher*>(this)) {}

RemoteImageFetcher::~RemoteImageFetcher() {
  liveness_.reset();
  for (auto& [name, task] : fetches_) task.cancel();
}

bool RemoteImageFetcher::request(const QUrl& name) {
  const QString scheme = name.scheme().toLower();
  if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return false;
  const QString key = name.toString(QUrl::FullyEncoded);
  if (fetches_.count(key) == 0) {
    fetches_.emplace(
        key, platform::coSpawn(mainQueue_.executor(),
                               runRemoteImageFetch({liveness_, client_, name, arrived_, reach_, lookups_,
                                                    decoding_, svgDrawingExecutor(), permissions_})));
  }
  return true;
}

std::optional<QImage> RemoteImageFetcher::decode(std::string_view bytes, std::string_view mediaType) {
  // An SVG only when the server says so, as a browser takes one.
  ImageFormats taken = kQtRasterImageFormats;
  if (mediaType == kSvgMediaType) taken = taken.with(ImageFormat::svg);
  return decodeBoundedImage(bytes, {taken, kMaxPixels});
}

}  // namespace quorvel
