// A PDF original, one page at a time: the page fitted to the view's width in a vertical scroll
// area, drawn by poppler away from the main queue and drawn again only once the width has settled
// for 100 ms. Page Up and Page Down (also Left and Right) inside the view turn the page and say so
// through pageChanged, as the buttons' calls do. Every page bitmap stays within
// kMaxPdfPagePixels. Main queue, except the drawing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <QImage>
#include <QScrollArea>
#include <asio/any_io_executor.hpp>

#include "ui/qt/markdown/ScrollEventGateAttachment.h"

class QLabel;

namespace poppler {
class document;
}

namespace quorvel {

namespace platform {
class Timer;
}

class OriginalPdfView final : public QScrollArea {
  Q_OBJECT

 public:
  static constexpr std::int64_t kMaxPdfPagePixels = 64'000'000;
  static constexpr std::chrono::milliseconds kWidthSettleDelay{100};

  struct Services {
    ScrollEventGateAttachment::Services scroll;
    // Where pages are drawn.
    asio::any_io_executor renderExecutor;
  };

  // Nothing (and a "pdf" log line) for bytes poppler cannot open or that are locked.
  static OriginalPdfView* create(std::string_view data, const Services& services, QWidget* parent = nullptr);
  ~OriginalPdfView() override;

  int pageCount() const { return pageCount_; }
  int currentPageIndex() const { return currentPage_; }
  void goToPreviousPage();
  void goToNextPage();
  // How many pages have been drawn and shown; the last one's bitmap.
  int renderCount() const { return renderCount_; }
  QImage renderedPage() const;

 Q_SIGNALS:
  void pageChanged();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Document;

  OriginalPdfView(std::shared_ptr<Document> document, int pageCount, const Services& services,
                  QWidget* parent);
  void goToPage(int index);
  void renderCurrentPage();
  void showRendered(std::uint64_t generation, QImage image);

  std::shared_ptr<Document> document_;
  int pageCount_;
  int currentPage_ = 0;
  Services services_;
  QLabel* pageLabel_ = nullptr;
  std::unique_ptr<platform::Timer> settleTimer_;
  std::uint64_t renderGeneration_ = 0;
  int renderedWidth_ = -1;
  int renderCount_ = 0;
  std::shared_ptr<OriginalPdfView*> liveness_;
};

}  // namespace quorvel
