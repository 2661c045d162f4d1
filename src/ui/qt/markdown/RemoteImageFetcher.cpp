#include "ui/qt/markdown/RemoteImageFetcher.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <asio/strand.hpp>

#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "platform/GlobalQueue.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"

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

// The body of a 200 answer, given up as soon as it passes the bound.
asio::awaitable<std::optional<std::string>> fetchRemoteImageBytes(platform::HttpClient& client,
                                                                  platform::HttpRequest request) {
  request.idleTimeout = std::chrono::seconds(30);
  request.totalTimeout = std::chrono::seconds(120);
  // A proxy would look the host up itself, past the addresses checked.
  request.proxy = platform::HttpProxy::none;
  std::string body;
  try {
    platform::HttpResponse response = co_await client.send(std::move(request));
    if (response.status() != 200) co_return std::nullopt;
    while (std::optional<std::string> piece = co_await response.next()) {
      if (body.size() + piece->size() > RemoteImageFetcher::kMaxBytes) co_return std::nullopt;
      body += *piece;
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
  std::shared_ptr<RemoteImageFetcher::HostPermissions> permissions;
};

asio::awaitable<void> runRemoteImageFetch(RemoteImageFetch fetch) {
  std::optional<std::string> bytes;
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
      bytes = co_await std::move(fetching);
    }
  }
  if (platform::aliveObject(fetch.liveness) == nullptr) co_return;
  fetch.arrived(fetch.name, bytes ? RemoteImageFetcher::decode(*bytes) : std::nullopt);
}

}  // namespace

RemoteImageFetcher::RemoteImageFetcher(platform::HttpClient& client, platform::MainQueue& mainQueue,
                                       Arrived arrived, Reach reach)
    : client_(client),
      mainQueue_(mainQueue),
      arrived_(std::move(arrived)),
      reach_(std::move(reach)),
      lookups_(asio::make_strand(platform::GlobalQueue::shared().executor())),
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
        key, platform::coSpawn(mainQueue_.executor(), runRemoteImageFetch({liveness_, client_, name, arrived_,
                                                                           reach_, lookups_, permissions_})));
  }
  return true;
}

std::optional<QImage> RemoteImageFetcher::decode(const std::string& bytes) {
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0 ||
      static_cast<qint64>(size.width()) * size.height() > kMaxPixels)
    return std::nullopt;
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

}  // namespace quorvel
