// The Quick Look window: a top-level tool window that stays on top of the main window, 900 by 700,
// titled "Quick Look", resizable, without a minimise button, centred over the window it was opened
// from on every show, holding one
// original preview in its Quick Look presentation. Its close button only hides it, through the
// manager. An application event filter hands the keys typed anywhere in this window to the manager
// before the preview sees them; other windows' events pass untouched. Main queue.
#pragma once

#include <cstdint>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "ui/preview/QuickLookWindowManager.h"
#include "ui/qt/preview/OriginalPreviewWidget.h"

namespace quorvel {

class QuickLookPanelWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 900;
  static constexpr int kHeight = 700;

  QuickLookPanelWindow(QuickLookWindowManager& manager, std::unique_ptr<OriginalPreviewModel> model,
                       const OriginalPreviewWidget::Services& services);
  ~QuickLookPanelWindow() override;

  OriginalPreviewWidget& preview() const { return *preview_; }
  // The key the manager sees for a Qt key code; modifiers make no difference.
  static QuickLookWindowManager::Key managerKey(int qtKey);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QuickLookWindowManager& manager_;
  OriginalPreviewWidget* preview_ = nullptr;
};

class QuickLookWindowController final : public QuickLookWindowControlling {
 public:
  QuickLookWindowController(QuickLookWindowManager& manager, std::unique_ptr<OriginalPreviewModel> model,
                            const OriginalPreviewWidget::Services& services);
  ~QuickLookWindowController() override;

  void show(std::int64_t itemId) override;
  void update(std::int64_t itemId) override;
  void hide() override;

  QuickLookPanelWindow& window() const { return *window_; }

 private:
  std::unique_ptr<QuickLookPanelWindow> window_;
  // The window the panel was last opened from.
  QPointer<QWidget> opener_;
};

}  // namespace quorvel
