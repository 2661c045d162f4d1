// The original preview's widgets: the content area with the view of the shown content (a Markdown
// view for text, the same kind of safe browser for an HTML page, a PDF page view, an image view,
// or the Quick Look window's summary above a native view), the action bar under it (info line,
// spacer, page controls, Full/Clean control, copy, open), the placeholder sentence, the toast and
// the clean and stale overlays over the dimmed content. It draws its model's presentation record
// and hands the controls' actions to the model. Owns its model. Main queue.
#pragma once

#include <cstdint>
#include <memory>

#include <QWidget>
#include <asio/any_io_executor.hpp>

#include "ui/preview/OriginalPreviewModel.h"
#include "ui/qt/markdown/MarkdownView.h"

class QButtonGroup;
class QGraphicsOpacityEffect;
class QLabel;
class QProgressBar;
class QPushButton;
class QMenu;
class QToolButton;

namespace quorvel {

class OriginalPdfView;
namespace platform {
class HttpClient;
}
class OriginalImageView;

class OriginalPreviewWidget final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSummaryHeight = 300;
  static constexpr int kSummaryGap = 8;

  struct Services {
    MarkdownView::Services markdown;
    // Where PDF pages are drawn: the global queue when empty.
    asio::any_io_executor renderExecutor;
    // Fetches the remote images of HTML pages; none: they are left out.
    platform::HttpClient* remoteImages = nullptr;
  };

  OriginalPreviewWidget(std::unique_ptr<OriginalPreviewModel> model, const Services& services,
                        QWidget* parent = nullptr);
  ~OriginalPreviewWidget() override;

  OriginalPreviewModel& model() { return *model_; }

  QWidget& contentContainer() const { return *contentContainer_; }
  // The view now in the content area, or null.
  QWidget* currentContentView() const { return currentContentView_; }
  // The shown PDF page view, also below a summary; null without one.
  OriginalPdfView* currentPdfView() const { return currentPdfView_; }
  OriginalImageView* currentImageView() const { return currentImageView_; }
  // How many image views were made; each new one starts at the top.
  int scrollResetToken() const { return scrollResetToken_; }
  QLabel& placeholderLabel() const { return *placeholderLabel_; }
  QLabel& infoLabel() const { return *infoLabel_; }
  QToolButton& copyButton() const { return *copyButton_; }
  QToolButton& openButton() const { return *openButton_; }
  QWidget& htmlModeControl() const { return *htmlModeControl_; }
  QToolButton& fullSegment() const { return *fullSegment_; }
  QToolButton& cleanSegment() const { return *cleanSegment_; }
  QWidget& cleanOverlayView() const { return *cleanOverlayView_; }
  QLabel& cleanToastLabel() const { return *cleanToastLabel_; }
  QWidget& staleOverlayView() const { return *staleOverlayView_; }
  QGraphicsOpacityEffect& contentOpacityEffect() const { return *contentOpacityEffect_; }
  QWidget& pdfControlsStack() const { return *pdfControlsStack_; }
  QPushButton& pdfPrevButton() const { return *pdfPrevButton_; }
  QPushButton& pdfNextButton() const { return *pdfNextButton_; }
  QLabel& pdfPageLabel() const { return *pdfPageLabel_; }

  void goToPreviousPDFPage();
  void goToNextPDFPage();

 Q_SIGNALS:
  // The copy and open buttons were clicked, after the model acted on the click.
  void copyButtonClicked();
  void openButtonClicked();

 protected:
  void resizeEvent(QResizeEvent* event) override;

  // The copy or open menu now shown, or null.
  QMenu* actionMenu() const { return actionMenu_.get(); }

 private:
  void buildLayout();
  // Pops the entries up under the button's lower left corner; each runs through the model.
  void showActionMenu(QToolButton& button, const std::vector<OriginalPreviewMenuEntry>& entries);
  void render();
  void renderContentView();
  void renderActionBar();
  void replaceContent(QWidget* view);
  QWidget* makeContentView(const OriginalPreviewContentView& wanted);
  QWidget* makeNativeView(const OriginalPreviewContentView& wanted);
  static MarkdownConfiguration makeMarkdownConfiguration(std::optional<Url> baseURL);
  MarkdownView* makeMarkdownView(MarkdownContent content, std::optional<Url> baseURL,
                                 bool fetchesRemoteImages);
  QWidget* makeSummaryAboveNativeContentView(const std::string& summaryText, QWidget* nativeView);
  void setPDFControlsVisible(bool visible);
  void updatePDFControls();
  void placeFloatingViews();

  std::unique_ptr<OriginalPreviewModel> model_;
  Services services_;
  QWidget* contentContainer_ = nullptr;
  QGraphicsOpacityEffect* contentOpacityEffect_ = nullptr;
  QWidget* currentContentView_ = nullptr;
  MarkdownView* currentMarkdownView_ = nullptr;
  OriginalPdfView* currentPdfView_ = nullptr;
  OriginalImageView* currentImageView_ = nullptr;
  std::uint64_t shownIdentity_ = 0;
  int scrollResetToken_ = 0;
  QLabel* placeholderLabel_ = nullptr;
  QLabel* infoLabel_ = nullptr;
  QWidget* actionBar_ = nullptr;
  QToolButton* copyButton_ = nullptr;
  QToolButton* openButton_ = nullptr;
  std::unique_ptr<QMenu> actionMenu_;
  QWidget* htmlModeControl_ = nullptr;
  QButtonGroup* htmlModeGroup_ = nullptr;
  QToolButton* fullSegment_ = nullptr;
  QToolButton* cleanSegment_ = nullptr;
  QWidget* cleanOverlayView_ = nullptr;
  QProgressBar* cleanProgressIndicator_ = nullptr;
  QLabel* cleanToastLabel_ = nullptr;
  QWidget* staleOverlayView_ = nullptr;
  QProgressBar* staleOverlayProgressIndicator_ = nullptr;
  QWidget* pdfControlsStack_ = nullptr;
  QPushButton* pdfPrevButton_ = nullptr;
  QPushButton* pdfNextButton_ = nullptr;
  QLabel* pdfPageLabel_ = nullptr;
  bool rendering_ = false;
};

}  // namespace quorvel
