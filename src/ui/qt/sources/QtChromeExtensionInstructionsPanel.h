// The Chromium extension's instructions panel in Qt: a floating window that stays on top, with the
// instructions, the staged folder as a chip the user drags onto the browser's extensions page, its
// path, and "Copy chrome://extensions", "Reveal Folder" (the folder opened in the file manager)
// and "Done". Main thread only.
#pragma once

#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/shell/DesktopOpen.h"
#include "ui/sources/ChromeExtensionInstallFlow.h"

class QLabel;

namespace quorvel {

class Pasteboard;

// A button that is its own drag source: pressed with a folder set, it drags the folder's file URL,
// offering only a copy, whatever keys are held; without a folder it is a plain button.
class DraggableFolderChip final : public QPushButton {
 public:
  DraggableFolderChip();
  void update(const std::filesystem::path& stagedURL);
  const std::optional<std::filesystem::path>& stagedURL() const { return stagedURL_; }

  // What a drag of the folder carries, and the only operation it offers.
  static std::unique_ptr<QMimeData> dragPasteboardWriter(const std::filesystem::path& folder);
  static constexpr Qt::DropActions kDragOperations = Qt::CopyAction;

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::optional<std::filesystem::path> stagedURL_;
};

// The panel's window; it tells its controller once, when it is about to close.
class ChromeExtensionInstructionsWindow final : public QWidget {
 public:
  explicit ChromeExtensionInstructionsWindow(std::function<void()> onClose);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onClose_;
};

class QtChromeExtensionInstructionsPanel final : public ChromeExtensionInstructionsPanel {
 public:
  // The folder is revealed through opener, which tells when nothing opened it.
  QtChromeExtensionInstructionsPanel(ChromeExtensionInstallFlow::PanelRequest request, Pasteboard& pasteboard,
                                     DesktopOpener opener);
  // The window goes once the event it closed in is over.
  ~QtChromeExtensionInstructionsPanel() override;

  void update(const std::filesystem::path& stagedURL, const std::string& instructionsText) override;
  void show() override;

  QWidget* window() const { return panel_; }
  QLabel* instructionsLabel() const { return instructions_; }
  DraggableFolderChip* folderChip() const { return folderChip_; }
  QLabel* pathLabel() const { return pathLabel_; }
  QPushButton* copyButton() const { return copyButton_; }
  QPushButton* revealButton() const { return revealButton_; }
  QPushButton* doneButton() const { return doneButton_; }

 private:
  void configureContent();
  // Taller than its usual height when the instructions need it: a label cut short hides the last
  // steps, and a fixed window gives it no more room. It never shrinks under the user.
  void fitInstructions();
  void copyExtensionsURL();
  void revealFolder();

  Pasteboard& pasteboard_;
  DesktopOpener opener_;
  std::string chromeExtensionsURLString_;
  std::filesystem::path stagedURL_;
  bool hasShown_ = false;
  QPointer<ChromeExtensionInstructionsWindow> panel_;
  QPointer<QLabel> instructions_;
  QPointer<DraggableFolderChip> folderChip_;
  QPointer<QLabel> pathLabel_;
  QPointer<QPushButton> copyButton_;
  QPointer<QPushButton> revealButton_;
  QPointer<QPushButton> doneButton_;
};

}  // namespace quorvel
