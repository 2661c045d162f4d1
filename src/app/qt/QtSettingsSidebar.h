// The settings window's pane list: one 30-high row per pane with a coloured 20 × 20 tile holding
// the pane's white symbol and its 13-point title. Symbols come from the desktop's icon theme where
// it has one that fits, else they are drawn, so every row shows a glyph on any desktop. Main
// thread only.
#pragma once

#include "app/window/SettingsWindowController.h"

#include <QListWidget>
#include <QPixmap>
#include <QWidget>

#include <string_view>
#include <vector>

class QLabel;

namespace quorvel {

// The symbol, white on transparent, size × size device-independent pixels.
QPixmap settingsSymbolPixmap(std::string_view symbolName, int size, qreal devicePixelRatio);

class QtSettingsSidebarCell : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTileSize = 20;
  static constexpr int kSymbolSize = 14;

  explicit QtSettingsSidebarCell(QWidget* parent = nullptr);

  void configure(const SettingsPaneDescriptor& descriptor);
  // A selected row in a focused list shows its title in the selection's text colour.
  void setEmphasized(bool emphasized);

  QWidget* iconContainer() const { return iconContainer_; }
  QLabel* iconView() const { return iconView_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QColor tileColor() const;

 private:
  QWidget* iconContainer_;
  QLabel* iconView_;
  QLabel* titleLabel_;
};

class QtSettingsSidebar : public QListWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 30;

  explicit QtSettingsSidebar(QWidget* parent = nullptr);

  void setPanes(const std::vector<SettingsPaneDescriptor>& panes);
  const std::vector<SettingsPaneDescriptor>& panes() const { return panes_; }
  // Ignored for a row that is no pane or already selected; otherwise selects exactly that row.
  void selectRow(int row);
  QtSettingsSidebarCell* cell(int row) const;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void updateEmphasis();

  std::vector<SettingsPaneDescriptor> panes_;
};

}  // namespace quorvel
