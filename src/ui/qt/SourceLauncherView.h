// The source-launcher tiles: a title, a subtitle and one tile per kind of source a user can start
// adding, in their fixed order: one row of six where there is room for it (568 wide), else as many
// rows as the width needs, so that no tile covers another. Choosing a tile hands its action to
// onSelectAction, the view's only output; the host turns it into the add flow. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/SourceLaunchAction.h"

class QLabel;
class QResizeEvent;
class QVBoxLayout;

namespace quorvel {

// One 88×88 tile: a 34×34 coloured chip with the action's white icon above its title. Its look
// follows resting, hovering (pointer inside while the window is active) and pressed, and is
// resolved again from the palette whenever that changes; being disabled changes clicks, not looks.
class SourceLauncherTileButton final : public QAbstractButton {
 public:
  static constexpr int kSize = 88;
  static constexpr int kChipSize = 34;
  // What a symbol the icon table does not hold is shown as.
  static constexpr std::string_view kFallbackSymbolName = "tray.full";

  struct Look {
    QColor background;
    QColor border;
  };

  explicit SourceLauncherTileButton(SourceLaunchAction action, QWidget* parent = nullptr);

  SourceLaunchAction launchAction() const { return action_; }
  static QColor chipColor(SourceLaunchAction action);
  // The table entry the icon is drawn from: the symbol itself, or the fallback when unknown.
  static std::string shownSymbolName(std::string_view systemSymbolName);
  const std::string& iconSymbolName() const { return iconSymbol_; }

  bool isHovering() const { return hovering_; }
  void setHovering(bool hovering);
  // The look as last resolved.
  const Look& look() const { return look_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void updateAppearance();

  SourceLaunchAction action_;
  std::string iconSymbol_;
  bool hovering_ = false;
  Look look_;
};

// The tiles in rows of as many as the width holds, 8 apart; the rows keep to the leading edge or
// are centred. Its height follows its width.
class SourceLauncherTileGrid final : public QWidget {
 public:
  static constexpr int kSpacing = 8;

  SourceLauncherTileGrid(bool centred, QWidget* parent);

  void addTile(QWidget* tile);
  // How many tiles a row of this width holds: at least one, at most all.
  int columnsFor(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placeTiles();

  bool centred_;
  std::vector<QWidget*> tiles_;
};

class SourceLauncherView final : public QWidget {
 public:
  enum class ContentAlignment { leading, centered };

  SourceLauncherView(const std::string& title, const std::string& subtitle, ContentAlignment alignment,
                     QWidget* parent = nullptr);

  // Called with the chosen tile's action; nothing happens while unset.
  std::function<void(SourceLaunchAction)> onSelectAction;

  // Sets every tile's enabled state.
  void setLaunchersEnabled(bool enabled);
  bool launchersEnabled() const { return launchersEnabled_; }

  QLabel& titleLabel() const { return *title_; }
  QLabel& subtitleLabel() const { return *subtitle_; }
  // The six tiles in action order; each is named by its action's accessibility identifier.
  const std::vector<SourceLauncherTileButton*>& tileButtons() const { return tiles_; }

 private:
  void tileSelected(SourceLaunchAction action);

  QLabel* title_;
  QLabel* subtitle_;
  SourceLauncherTileGrid* grid_;
  std::vector<SourceLauncherTileButton*> tiles_;
  bool launchersEnabled_ = true;
};

}  // namespace quorvel
