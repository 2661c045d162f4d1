// One saved chat session of the history sheet: its scope glyph, title, preview and metadata line,
// and pin, rename and delete buttons that show on hover, focus, while loading or when the session
// is pinned (they keep their place when hidden). Return or Space on the focused row opens the
// session; a context menu offers the same actions. The row only reports intents.
#pragma once

#include <functional>

#include <QColor>
#include <QPalette>
#include <QWidget>

#include "ui/chat/ChatHistoryPresentation.h"

class QGraphicsOpacityEffect;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace quorvel {

namespace platform {
class Clock;
}

class ElidedLabel;

// The named colour in the palette: its role, at the token's opacity.
QColor chatHistoryTokenColor(const ChatHistoryTokenColor& token, const QPalette& palette);
// The category's tint; the palette's secondary text colour for context.
QColor chatHistoryTintColor(ChatHistoryScopeCategory category, const QPalette& palette);
// A symbol as an icon of the desktop theme, else the program's own drawing of it in the tint (for a
// symbol it has none of, the timeline's glyph).
QIcon chatHistorySymbolIcon(std::string_view symbolName, const QColor& tint, int size);

class ChatHistoryRow final : public QWidget {
  Q_OBJECT

 public:
  using Entry = ChatViewAdapter::HistoryEntry;
  struct Actions {
    std::function<void()> load;
    std::function<void()> togglePin;
    std::function<void()> rename;
    std::function<void()> remove;
  };

  ChatHistoryRow(Entry entry, bool isLoading, bool isActivationDisabled, Actions actions,
                 const platform::Clock& clock, QWidget* parent = nullptr);

  const Entry& entry() const { return entry_; }
  bool showsActions() const;
  // Opens the session unless activation is disabled.
  void activate();
  // The context menu's actions: "Pin"/"Unpin", "Rename", "Delete".
  QMenu* makeContextMenu(QWidget* parent);

  QPushButton* mainButton() const { return mainButton_; }
  ElidedLabel* titleLabel() const { return titleLabel_; }
  // Null when the row shows no preview line.
  ElidedLabel* previewLabel() const { return previewLabel_; }
  // Null for a session without a scope label.
  QLabel* scopeLabel() const { return scopeLabel_; }
  QLabel* glyphLabel() const { return glyphLabel_; }
  QWidget* actionsArea() const { return actionsArea_; }
  QToolButton* pinButton() const { return pinButton_; }
  QToolButton* renameButton() const { return renameButton_; }
  QToolButton* deleteButton() const { return deleteButton_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QToolButton* makeActionButton(std::string_view symbolName, std::string_view help, const QColor& tint,
                                std::function<void()> action);
  void updateActionsVisibility();

  Entry entry_;
  bool isLoading_ = false;
  bool isActivationDisabled_ = false;
  Actions actions_;
  bool isHovered_ = false;
  bool isContentFocused_ = false;

  QPushButton* mainButton_ = nullptr;
  QLabel* glyphLabel_ = nullptr;
  ElidedLabel* titleLabel_ = nullptr;
  ElidedLabel* previewLabel_ = nullptr;
  QLabel* scopeLabel_ = nullptr;
  QWidget* actionsArea_ = nullptr;
  QGraphicsOpacityEffect* actionsOpacity_ = nullptr;
  QToolButton* pinButton_ = nullptr;
  QToolButton* renameButton_ = nullptr;
  QToolButton* deleteButton_ = nullptr;
};

}  // namespace quorvel
