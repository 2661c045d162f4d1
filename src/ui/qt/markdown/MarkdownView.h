// The one view that shows Markdown or plain text from outside (summaries, originals, chat answers)
// as a safe rich-text page: a QTextBrowser that never navigates (links go to the link policy),
// never loads a resource itself (local images come through the private scheme's resolver, data
// images are decoded here by the formats they name, nothing else loads; a local SVG is drawn off the
// main queue and shown once drawn, missing until then), renders only when content or configuration change
// (an identical call keeps the reader's scroll position) and reports its scrolling through a
// scroll gate. A right-click on a citation link offers the citation menu. Main queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include <QTextBrowser>

#include "ui/markdown/LocalFileSchemeResolver.h"
#include "ui/markdown/MarkdownContent.h"
#include "ui/markdown/MarkdownLinkPolicy.h"
#include "ui/markdown/MarkdownPalette.h"
#include "ui/qt/markdown/RemoteImageFetcher.h"

class QMenu;

namespace quorvel {

class ItemOpening;
class ScrollStateController;
namespace platform {
class Clock;
class HttpClient;
class MainQueue;
class NotificationCenter;
}  // namespace platform

class MarkdownView final : public QTextBrowser {
  Q_OBJECT

 public:
  using Content = MarkdownContent;
  using Configuration = MarkdownConfiguration;

  // Bounds of an image written into the page as a data address.
  static constexpr qsizetype kMaxDataImageBytes = 5 * 1024 * 1024;
  // The most pixels one image may decode to.
  static constexpr qint64 kMaxImagePixels = 64'000'000;

  // All outlive the view.
  struct Services {
    platform::NotificationCenter& center;
    ItemOpening& opening;
    MarkdownLinkPolicy::ItemLookup& lookup;
    ScrollStateController& scrollState;
    platform::MainQueue& mainQueue;
    platform::Clock& clock;
    // Only the original preview's pages: fetches their http and https images from public hosts
    // (none: such an image stays a link and nothing is sent).
    platform::HttpClient* remoteImages = nullptr;
    // How those hosts are found; a test's own resolver and local server.
    RemoteImageFetcher::Reach remoteImageReach;
  };

  MarkdownView(Content content, Configuration configuration, const Services& services,
               QWidget* parent = nullptr);
  ~MarkdownView() override;

  // Without a configuration the current one stays. Renders only when something changed.
  void setContent(Content content, std::optional<Configuration> configuration = std::nullopt);

  const Configuration& configuration() const { return configuration_; }
  // How many pages this view has rendered.
  int renderCount() const { return renderCount_; }

  // The citation menu for a link, or none (another link, or no select notice).
  std::unique_ptr<QMenu> citationContextMenu(const QString& anchor);

  // Every resource the page asks for. Never the base class, which reads files.
  QVariant loadResource(int type, const QUrl& name) override;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void render();
  void ensureScrollGate();
  void openAnchor(const QUrl& link);
  MarkdownPalette currentPalette() const;
  QImage localImage(const QUrl& name);
  // The SVG's drawing when it is there; else asks for it and gives nothing.
  QImage drawnSvg(const QUrl& name, std::string bytes);
  void svgDrawn(const QUrl& name, std::uint64_t generation, std::optional<QImage> image);
  static QImage dataImage(const QUrl& name);
  void remoteImageArrived(const QUrl& name, std::optional<QImage> image);

  // A local SVG, by its address: the bytes drawn (or being drawn), kept across renders of the page.
  struct SvgDrawing {
    std::string bytes;
    std::uint64_t generation = 0;
    // Nothing while it is drawn; a null image when it could not be.
    std::optional<QImage> image;
  };

  Services services_;
  MarkdownLinkPolicy policy_;
  LocalFileSchemeResolver resolver_;
  Configuration configuration_;
  std::optional<Content> lastRenderedContent_;
  std::optional<Configuration> lastRenderedConfiguration_;
  std::optional<ScrollStateController::Source> observedScrollSource_;
  std::unique_ptr<RemoteImageFetcher> remoteImages_;
  // The remote images that arrived, kept across renders of the page.
  std::map<QString, QImage> remoteImageCache_;
  std::map<QString, SvgDrawing> svgDrawings_;
  std::uint64_t svgGeneration_ = 0;
  // Where its SVGs are drawn (SvgDrawingQueue.h).
  asio::any_io_executor svgDrawing_;
  std::shared_ptr<MarkdownView*> liveness_;
  int renderCount_ = 0;
  // The modifiers of the click that is activating a link; the keyboard's for a link activated by key.
  std::optional<Qt::KeyboardModifiers> clickModifiers_;
};

}  // namespace quorvel
