// The Summary tab of the detail sidebar: draws its model's presentation record (the rendered page,
// the centred placeholder sentence, the caption, a busy indicator, the stale overlay over the dimmed
// page and the row of Regenerate and Copy) and hands the buttons' clicks to the model. The copy menu
// opens under the Copy button when the page has citations to leave out. Owns its model. Main queue.
#pragma once

#include <memory>

#include <QWidget>

#include "ui/qt/markdown/MarkdownView.h"
#include "ui/sidebar/SummaryPaneModel.h"

class QGraphicsOpacityEffect;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace quorvel {

class SummaryPaneWidget final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPlaceholderPointSize = 13;
  static constexpr int kInfoPointSize = 11;

  SummaryPaneWidget(std::unique_ptr<SummaryPaneModel> model, const MarkdownView::Services& markdownServices,
                    QWidget* parent = nullptr);
  ~SummaryPaneWidget() override;

  SummaryPaneModel& model() { return *model_; }

  MarkdownView& markdownView() const { return *markdownView_; }
  QWidget& hostingContainer() const { return *hostingContainer_; }
  QLabel& placeholderLabel() const { return *placeholderLabel_; }
  QLabel& infoLabel() const { return *infoLabel_; }
  QProgressBar& progressIndicator() const { return *progressIndicator_; }
  QWidget& staleOverlayView() const { return *staleOverlayView_; }
  // The page's dimming: enabled, at the presentation's opacity, only under an engaged overlay.
  QGraphicsOpacityEffect& pageOpacityEffect() const { return *pageOpacityEffect_; }
  QPushButton& regenerateButton() const { return *regenerateButton_; }
  QToolButton& copyButton() const { return *copyButton_; }
  // The copy menu last shown, or null.
  QMenu* copyMenu() const { return copyMenu_.get(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildLayout(const MarkdownView::Services& markdownServices);
  void render();
  void placeFloatingViews();
  void handleCopyButton();
  void showCopyMenu();

  std::unique_ptr<SummaryPaneModel> model_;
  QWidget* hostingContainer_ = nullptr;
  QGraphicsOpacityEffect* pageOpacityEffect_ = nullptr;
  MarkdownView* markdownView_ = nullptr;
  QLabel* placeholderLabel_ = nullptr;
  QProgressBar* progressIndicator_ = nullptr;
  QWidget* staleOverlayView_ = nullptr;
  QProgressBar* staleOverlayProgressIndicator_ = nullptr;
  QLabel* infoLabel_ = nullptr;
  QWidget* buttonStack_ = nullptr;
  QToolButton* copyButton_ = nullptr;
  QPushButton* regenerateButton_ = nullptr;
  std::unique_ptr<QMenu> copyMenu_;
};

}  // namespace quorvel
