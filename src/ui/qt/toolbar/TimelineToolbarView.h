// The main toolbar in Qt: it fills a QToolBar with the Set switcher, the Sources button, the titles
// control, a flexible space, the search group and the chat buttons, each item a widget named by its
// identifier with its caption under it, and copies the TimelineToolbarController's state onto
// them. Its buttons are as wide as their contents and the search field gives up room down to a
// minimum, so every item fits at the default window width of 1152. Narrower (the default window of a
// small screen, 922 on a 1152 × 720 one) it turns compact rather than hide its last items behind the
// overflow button: the chat buttons show only their symbols and the search field goes narrower still.
// It owns the controller (made from the program's collaborators) and opens the advanced search editor
// for it. Main thread only.
#pragma once

#include <QAction>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/qt/search/SearchQueryEditorPopoverView.h"
#include "ui/search/SearchDraftSource.h"
#include "ui/toolbar/TimelineToolbarController.h"

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QMenu;
class QToolBar;
class QToolButton;
class QWidget;

namespace quorvel {

class SearchController;
class TimelineSearchFieldWidget;

class TimelineToolbarView final : public QObject, public SearchEditorPresenting {
  Q_OBJECT
 public:
  // Captions under the items.
  static constexpr const char* kSetCaption = "Set";
  static constexpr const char* kSourcesCaption = "Manage Sources";
  static constexpr const char* kTitlesCaption = "Titles";
  static constexpr const char* kSearchCaption = "Search";
  static constexpr const char* kChatCaption = "Chat";

  // The collaborators' editor and focus function are this view's; the rest are the program's.
  TimelineToolbarView(QToolBar& toolbar, TimelineToolbarController::Collaborators collaborators);
  ~TimelineToolbarView() override;

  TimelineToolbarController& controller() const { return *controller_; }
  QToolBar& toolbar() const { return toolbar_; }
  // The widget a walkthrough step's control is.
  QWidget* controlWidget(TimelineToolbarControl control) const;
  // The item widget of an identifier, or null.
  QWidget* itemWidget(std::string_view identifier) const;
  // Removes the first item with the identifier; nothing when none has it.
  void removeToolbarItem(std::string_view identifier);

  QToolButton* setSwitcherButton() const { return setSwitcherButton_; }
  QToolButton* sourcesButton() const { return sourcesButton_; }
  QButtonGroup* titlesGroup() const { return titlesGroup_; }
  QButtonGroup* searchScopeGroup() const { return searchScopeGroup_; }
  QToolButton* fuzzyToggleButton() const { return fuzzyToggleButton_; }
  TimelineSearchFieldWidget* searchField() const { return searchField_; }
  QToolButton* searchExpandButton() const { return searchExpandButton_; }
  QToolButton* searchMoreInfoButton() const { return searchMoreInfoButton_; }
  QToolButton* chatButton() const { return chatButton_; }
  QToolButton* chatSelectedButton() const { return chatSelectedButton_; }
  QToolButton* chatKnowledgeBaseButton() const { return chatKnowledgeBaseButton_; }
  SearchQueryEditorPopover* searchEditorPopover() const { return popover_; }

  // Whether the toolbar is compact now for want of room.
  bool isCompact() const { return compact_; }

  void open(Anchor anchor, std::function<void(const std::string&)> onApply, std::function<void()> onClose,
            std::function<void()> didClose) override;
  void close() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Compact exactly when the items at their full minimum widths do not fit the toolbar.
  void fitItems();
  void setCompact(bool compact);
  int itemsMinimumWidth() const;
  QWidget* makeItem(std::string_view identifier, const char* caption, QWidget* content);
  QWidget* makeSegmentedControl(const char* objectName, const std::vector<const char*>& labels,
                                QButtonGroup*& group);
  void applyState();
  void rebuildSetMenu();
  void fireDidClose();

  QToolBar& toolbar_;
  std::shared_ptr<TimelineToolbarController> controller_;
  // The editor's draft is the search controller's; its tasks run on the toolbar's queue and clock.
  std::unique_ptr<SearchControllerDraftSource> draftSource_;
  platform::MainQueue* mainQueue_ = nullptr;
  platform::Clock* clock_ = nullptr;
  QToolButton* setSwitcherButton_ = nullptr;
  QMenu* setMenu_ = nullptr;
  QToolButton* sourcesButton_ = nullptr;
  QWidget* titlesControl_ = nullptr;
  QButtonGroup* titlesGroup_ = nullptr;
  QWidget* searchScopeControl_ = nullptr;
  QButtonGroup* searchScopeGroup_ = nullptr;
  QToolButton* fuzzyToggleButton_ = nullptr;
  TimelineSearchFieldWidget* searchField_ = nullptr;
  QToolButton* searchExpandButton_ = nullptr;
  QToolButton* searchMoreInfoButton_ = nullptr;
  QToolButton* chatButton_ = nullptr;
  QToolButton* chatSelectedButton_ = nullptr;
  QToolButton* chatKnowledgeBaseButton_ = nullptr;
  // The toolbar's actions of the items, which own their widgets: they go before the controller
  // whose state the widgets show.
  std::vector<QPointer<QAction>> itemActions_;
  QPointer<SearchQueryEditorPopover> popover_;
  std::function<void()> didClose_;
  bool compact_ = false;
  bool fitting_ = false;
};

}  // namespace quorvel
