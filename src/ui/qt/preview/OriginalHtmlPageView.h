// An HTML original as the preview shows it: the page (already made safe by the content loader) in
// a rich-text browser that runs no script, never navigates and never reads a file on its own:
// links go to the Markdown pages' link policy. With an HTTP client it fetches the page's http and
// https images itself from public hosts only, without cookies, a referrer or a proxy, following no
// redirect, within kMaxRemoteImageBytes and the preview's pixel budget, and lays the page out again
// as each arrives; without one, or when a fetch is refused or fails, the image shows as missing.
// Reports its scrolling under originalPreviewScrollView. Main queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QTextBrowser>

#include "ui/markdown/MarkdownLinkPolicy.h"
#include "ui/qt/markdown/MarkdownView.h"
#include "ui/qt/markdown/RemoteImageFetcher.h"

namespace quorvel {

namespace platform {
class HttpClient;
}

class OriginalHtmlPageView final : public QTextBrowser {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxRemoteImageBytes = RemoteImageFetcher::kMaxBytes;

  OriginalHtmlPageView(const std::string& page, const MarkdownView::Services& services,
                       platform::HttpClient* remoteImages, QWidget* parent = nullptr);
  ~OriginalHtmlPageView() override;

  QVariant loadResource(int type, const QUrl& name) override;

  // How many remote images have been fetched and shown, and how many fetches ended without one.
  int remoteImagesShown() const { return remoteImagesShown_; }
  int remoteImagesFailed() const { return remoteImagesFailed_; }

 private:
  void remoteImageArrived(const QUrl& name, std::optional<QImage> image);

  MarkdownView::Services services_;
  MarkdownLinkPolicy policy_;
  int remoteImagesShown_ = 0;
  int remoteImagesFailed_ = 0;
  std::unique_ptr<RemoteImageFetcher> remoteImages_;
};

}  // namespace quorvel
