#include "ui/qt/markdown/RemoteImageFetcher.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include "platform/HttpClient.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"

namespace quorvel {

namespace {

// The body of a 200 answer, given up as soon as it passes the bound.
asio::awaitable<std::optional<std::string>> fetchRemoteImageBytes(platform::HttpClient& client,
                                                                  std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.idleTimeout = std::chrono::seconds(30);
  request.totalTimeout = std::chrono::seconds(120);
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

asio::awaitable<void> runRemoteImageFetch(std::weak_ptr<RemoteImageFetcher*> liveness,
                                          platform::HttpClient& client, QUrl name,
                                          RemoteImageFetcher::Arrived arrived) {
  std::optional<std::string> bytes;
  {
    auto fetching = fetchRemoteImageBytes(client, name.toString(QUrl::FullyEncoded).toStdString());
    bytes = co_await std::move(fetching);
  }
  if (platform::aliveObject(liveness) == nullptr) co_return;
  arrived(name, bytes ? RemoteImageFetcher::decode(*bytes) : std::nullopt);
}

}  // namespace

RemoteImageFetcher::RemoteImageFetcher(platform::HttpClient& client, platform::MainQueue& mainQueue,
                                       Arrived arrived)
    : client_(client),
      mainQueue_(mainQueue),
      arrived_(std::move(arrived)),
      liveness_(std::make_shared<RemoteImageFetcher*>(this)) {}

RemoteImageFetcher::~RemoteImageFetcher() {
  liveness_.reset();
  for (auto& [name, task] : fetches_) task.cancel();
}

bool RemoteImageFetcher::request(const QUrl& name) {
  const QString scheme = name.scheme().toLower();
  if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return false;
  const QString key = name.toString(QUrl::FullyEncoded);
  if (fetches_.count(key) == 0)
    fetches_.emplace(key, platform::coSpawn(mainQueue_.executor(),
                                            runRemoteImageFetch(liveness_, client_, name, arrived_)));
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
