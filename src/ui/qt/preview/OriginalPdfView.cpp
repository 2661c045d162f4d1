/*
 * Draws one PDF page at a time on a separate executor and shows the bitmap in a label inside a
 * scroll area. A page turn or a settled width change asks for a drawing, which runs under the
 * document's lock and posts its image back to the main queue. Each request has a generation
 * number, and a result is shown only if its number is still the newest. The drawing task shares
 * ownership of the document but holds just a weak token for the view, so the view can go away
 * while a page is being drawn.
 */
#include "ui/qt/preview/OriginalPdfView.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QScrollBar>
#include <asio/post.hpp>

#include "core/diagnostics/LogManager.h"
#include "platform/Clock.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"

namespace quorvel {

// poppler's documents are not safe to share between threads: every use takes the lock.
struct OriginalPdfView::Document {
  std::mutex mutex;
  std::unique_ptr<poppler::document> document;
};

namespace {

// The page drawn at the given width in pixels, kept within the pixel budget; null when it cannot
// be drawn.
QImage drawOriginalPdfPage(poppler::document& document, int index, int widthPixels) {
  // create_page hands over ownership, and gives null for a page it cannot make.
  std::unique_ptr<poppler::page> page(document.create_page(index));
  if (!page) return {};
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  const double widthPoints = box.width();
  const double heightPoints = box.height();
  // Written as a negated comparison so that a NaN size is turned away too.
  if (!(widthPoints > 0) || !(heightPoints > 0) || widthPixels <= 0) return {};
  double scale = widthPixels / widthPoints;
  const double pixels = widthPoints * scale * heightPoints * scale;
  // The area grows with the square of the scale, hence the root: a square page asked for at 16000
  // pixels wide would take 256 million, so the scale is multiplied by sqrt(64/256) = 0.5 and the
  // page comes out 8000 by 8000.
  if (pixels > static_cast<double>(OriginalPdfView::kMaxPdfPagePixels))
    scale *= std::sqrt(static_cast<double>(OriginalPdfView::kMaxPdfPagePixels) / pixels);
  // A tiny page width can push the scale to infinity or NaN. The height limit stops extreme strips
  // that fit the budget: more than a million pixels high within 64 million means less than 64
  // pixels wide.
  if (!std::isfinite(scale) || scale <= 0 || heightPoints * scale > 1e6) return {};
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_render_hint(poppler::page_renderer::antialiasing);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
  // A PDF point is 1/72 inch, so scale 1 is 72 dpi; a 612-point page drawn 1224 pixels wide has
  // scale 2 and 144 dpi.
  const double dotsPerInch = 72.0 * scale;
  const poppler::image drawn = renderer.render_page(page.get(), dotsPerInch, dotsPerInch);
  if (!drawn.is_valid()) return {};
  // This QImage only borrows the pixels of drawn, which die with this function; the copy returned
  // below owns its own.
  const QImage view(reinterpret_cast<const uchar*>(drawn.const_data()), drawn.width(), drawn.height(),
                    drawn.bytes_per_row(), QImage::Format_ARGB32);
  return view.copy();
}

}  // namespace

OriginalPdfView* OriginalPdfView::create(std::string_view data, const Services& services, QWidget* parent) {
  auto document = std::make_shared<Document>();
  if (!data.empty()) {
    poppler::byte_array bytes(data.begin(), data.end());
    // load_from_data takes the bytes over.
    document->document.reset(poppler::document::load_from_data(&bytes));
  }
  // The pointer is also null for empty data, which was never given to poppler. No drawing task
  // knows the document yet, so these calls need no lock.
  if (!document->document || document->document->is_locked()) {
    LogManager::shared().logPDF("Failed to create PDFDocument from data (" + std::to_string(data.size()) +
                                " bytes)");
    return nullptr;
  }
  // Read before the call below, whose arguments move the document away.
  const int pageCount = document->document->pages();
  return new OriginalPdfView(std::move(document), pageCount, services, parent);
}

OriginalPdfView::OriginalPdfView(std::shared_ptr<Document> document, int pageCount, const Services& services,
                                 QWidget* parent)
    : QScrollArea(parent),
      document_(std::move(document)),
      pageCount_(pageCount),
      services_(services),
      settleTimer_(services.scroll.clock.makeTimer(services.scroll.mainQueue.executor())),
      liveness_(std::make_shared<OriginalPdfView*>(this)) {
  setObjectName(QStringLiteral("originalPdfView"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setFocusPolicy(Qt::StrongFocus);
  pageLabel_ = new QLabel;
  pageLabel_->setObjectName(QStringLiteral("originalPdfPage"));
  setWidget(pageLabel_);
  ScrollEventGateAttachment::attach(*this, ScrollStateController::Source::originalPreviewScrollView,
                                    services_.scroll);
  // The first drawing uses whatever width the viewport has now; a layout that changes it goes
  // through resizeEvent and draws again.
  renderCurrentPage();
}

OriginalPdfView::~OriginalPdfView() {
  // Dropped first, so that a timer or drawing callback already queued finds no view and does
  // nothing.
  liveness_.reset();
  settleTimer_->cancel();
}

QImage OriginalPdfView::renderedPage() const { return pageLabel_->pixmap().toImage(); }

void OriginalPdfView::goToPreviousPage() { goToPage(currentPage_ - 1); }
void OriginalPdfView::goToNextPage() { goToPage(currentPage_ + 1); }

void OriginalPdfView::goToPage(int index) {
  // Past either end, or on the same page, nothing is drawn and pageChanged stays silent.
  if (index < 0 || index >= pageCount_ || index == currentPage_) return;
  // Set before the signal, because listeners read currentPageIndex() from it.
  currentPage_ = index;
  verticalScrollBar()->setValue(0);
  renderCurrentPage();
  Q_EMIT pageChanged();
}

void OriginalPdfView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_PageDown:
    case Qt::Key_Right:
      goToNextPage();
      // Accepted even on the last page, where nothing turns, so the key does not travel on to a
      // parent widget.
      event->accept();
      return;
    case Qt::Key_PageUp:
    case Qt::Key_Left:
      goToPreviousPage();
      event->accept();
      return;
    default:
      QScrollArea::keyPressEvent(event);
  }
}

void OriginalPdfView::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  // A change of height alone needs no new drawing.
  if (viewport()->width() == renderedWidth_) return;
  // Drawn again once the width has settled, not at every step of a drag.
  settleTimer_->expiresAfter(kWidthSettleDelay);
  std::weak_ptr<OriginalPdfView*> liveness = liveness_;
  settleTimer_->asyncWait([liveness](std::error_code error) {
    if (error) return;
    if (OriginalPdfView* self = platform::aliveObject(liveness)) {
      // Compared again because the width may have gone back to the drawn one during the delay, in
      // which case the bitmap still fits.
      if (self->viewport()->width() != self->renderedWidth_) self->renderCurrentPage();
    }
  });
}

void OriginalPdfView::renderCurrentPage() {
  const std::uint64_t generation = ++renderGeneration_;
  // Recorded at the request, not on arrival, so resizes during the drawing are compared with the
  // width already asked for.
  renderedWidth_ = viewport()->width();
  // From logical to device pixels: a viewport 800 wide at ratio 1.5 asks for 1200.
  const int widthPixels = static_cast<int>(std::lround(std::max(1, renderedWidth_) * devicePixelRatioF()));
  std::weak_ptr<OriginalPdfView*> liveness = liveness_;
  platform::MainQueue& mainQueue = services_.scroll.mainQueue;
  asio::post(services_.renderExecutor,
             [document = document_, index = currentPage_, widthPixels, generation, liveness, &mainQueue] {
               QImage image;
               {
                 // Held for the drawing only and released before the result is posted.
                 std::lock_guard lock(document->mutex);
                 image = drawOriginalPdfPage(*document->document, index, widthPixels);
               }
               mainQueue.post([liveness, generation, image = std::move(image)]() mutable {
                 if (OriginalPdfView* self = platform::aliveObject(liveness))
                   self->showRendered(generation, std::move(image));
               });
             });
}

void OriginalPdfView::showRendered(std::uint64_t generation, QImage image) {
  // After two quick page turns only the second drawing is shown, whichever finishes last.
  if (generation != renderGeneration_) return;
  // Must precede the label's sizeHint: 1200 pixels at ratio 1.5 then lay out as 800.
  image.setDevicePixelRatio(devicePixelRatioF());
  pageLabel_->setPixmap(QPixmap::fromImage(image));
  pageLabel_->resize(pageLabel_->sizeHint());
  ++renderCount_;
}

}  // namespace quorvel
