/*
 * Builds the main toolbar's widgets and ties them to a TimelineToolbarController. Clicks go to the
 * controller, which calls back through setChanged; applyState then copies its whole state onto the
 * widgets and ends by fitting them to the toolbar's width. When the full look is too wide, a
 * compact look with icon-only chat buttons and a narrower search field takes over. The view also
 * serves the controller as its search editor: open presents the query editor as a popover, and the
 * didClose callback runs once for each open, whichever way the popover goes away.
 */
#include "ui/qt/toolbar/TimelineToolbarView.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QSizePolicy>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/qt/BundledIcons.h"
#include "ui/qt/MenuTitle.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/search/SearchQueryEditorPopoverView.h"
#include "ui/qt/toolbar/TimelineSearchFieldWidget.h"

namespace quorvel {

namespace {

constexpr int kToolbarGroupSpacing = 8;
// The Set switcher's title ("Set: " and the Set's name) takes at most this much of the toolbar.
constexpr int kSetSwitcherMaximumTitleWidth = 100;

QString toolbarQString(const std::string& text) { return QString::fromStdString(text); }

// A button with a title (and the symbol of the freedesktop icon name before it), as wide as its
// contents: push buttons keep a minimum width in most styles that the toolbar cannot spare at the
// default window size.
QToolButton* toolbarTextButton(const QString& title, const char* themeIconName = nullptr) {
  auto* button = new QToolButton();
  button->setText(title);
  button->setAutoRaise(false);
  if (themeIconName == nullptr) {
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  } else {
    button->setIcon(bundledThemeIcon(themeIconName));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  }
  return button;
}

}  // namespace

// The toolbar is the QObject parent and so owns this view. The draft source, queue and clock are
// taken from collaborators here because the struct is moved into the controller further down.
TimelineToolbarView::TimelineToolbarView(QToolBar& toolbar,
                                         TimelineToolbarController::Collaborators collaborators)
    : QObject(&toolbar),
      toolbar_(toolbar),
      draftSource_(std::make_unique<SearchControllerDraftSource>(*collaborators.searchController)),
      mainQueue_(collaborators.mainQueue),
      clock_(collaborators.clock) {
  // Both hooks into this view have to be in place before create, which takes the collaborators
  // over. The focus hook can be called only later, yet checks searchField_ for null because the
  // field is not built at this point.
  collaborators.searchEditor = this;
  collaborators.focusSearchField = [this] {
    if (searchField_ != nullptr && searchField_->isVisible()) searchField_->setFocus(Qt::ShortcutFocusReason);
  };
  controller_ = TimelineToolbarController::create(std::move(collaborators));
  TimelineToolbarController& model = *controller_;

  setSwitcherButton_ = new QToolButton();
  setSwitcherButton_->setObjectName("ui.toolbar.setSwitcher");
  setSwitcherButton_->setText(QStringLiteral("Set"));
  setSwitcherButton_->setToolTip(QStringLiteral("Switch Set"));
  // A press opens the menu straight away, so the button itself needs no clicked handler.
  setSwitcherButton_->setPopupMode(QToolButton::InstantPopup);
  setSwitcherButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  setMenu_ = new QMenu(setSwitcherButton_);
  setSwitcherButton_->setMenu(setMenu_);

  sourcesButton_ = toolbarTextButton(QStringLiteral("Sources"));
  sourcesButton_->setObjectName("ui.toolbar.sources");
  connect(sourcesButton_, &QToolButton::clicked, this, [this] { controller_->showSources(); });

  titlesControl_ = makeSegmentedControl("ui.toolbar.titles", {"Original", "AI"}, titlesGroup_);
  // idClicked comes from clicks and not from setChecked, so applyState can set the segment without
  // calling toggleTitles again. The ids are 0 for Original and 1 for AI.
  connect(titlesGroup_, &QButtonGroup::idClicked, this, [this](int id) { controller_->toggleTitles(id); });

  searchScopeControl_ = makeSegmentedControl("ui.toolbar.search.scope",
                                             {"Titles", "Summary", "Content", "Semantic"}, searchScopeGroup_);
  connect(searchScopeGroup_, &QButtonGroup::idClicked, this,
          [this](int id) { controller_->handleSearchScopeChanged(id); });

  fuzzyToggleButton_ = toolbarTextButton(QStringLiteral("Fuzzy"));
  fuzzyToggleButton_->setObjectName("ui.toolbar.search.fuzzy");
  fuzzyToggleButton_->setCheckable(true);
  fuzzyToggleButton_->setAccessibleName(QStringLiteral("Fuzzy title matching"));
  // As with the segments, clicked is not emitted by setChecked; connecting toggled instead would
  // send the controller's own state back to it.
  connect(fuzzyToggleButton_, &QToolButton::clicked, this,
          [this](bool on) { controller_->handleFuzzyToggle(on); });

  searchField_ = new TimelineSearchFieldWidget(model.searchFieldController());

  searchExpandButton_ = new QToolButton();
  searchExpandButton_->setObjectName("ui.toolbar.search.advanced");
  searchExpandButton_->setToolTip(QStringLiteral("Advanced Search"));
  searchExpandButton_->setAccessibleName(QStringLiteral("Advanced Search"));
  searchExpandButton_->setIcon(bundledThemeIcon("view-fullscreen"));
  connect(searchExpandButton_, &QToolButton::clicked, this,
          [this] { controller_->handleSearchExpandTapped(); });

  searchMoreInfoButton_ = new QToolButton();
  searchMoreInfoButton_->setObjectName("ui.toolbar.search.info");
  searchMoreInfoButton_->setToolTip(QStringLiteral("More Info"));
  searchMoreInfoButton_->setAccessibleName(QStringLiteral("More Info"));
  searchMoreInfoButton_->setIcon(bundledThemeIcon("dialog-information"));
  connect(searchMoreInfoButton_, &QToolButton::clicked, this,
          [this] { controller_->handleSearchMoreInfoTapped(); });

  chatButton_ = toolbarTextButton(QStringLiteral("Library"), "internet-group-chat");
  chatButton_->setObjectName("ui.toolbar.chat.all");
  connect(chatButton_, &QToolButton::clicked, this, [this] { controller_->chatWithAllOrFiltered(); });

  chatSelectedButton_ = toolbarTextButton(QStringLiteral("Selection"), "edit-select-all");
  chatSelectedButton_->setObjectName("ui.toolbar.chat.selection");
  chatSelectedButton_->setAccessibleDescription(QStringLiteral("Chat with Selected"));
  connect(chatSelectedButton_, &QToolButton::clicked, this, [this] { controller_->chatWithSelected(); });

  chatKnowledgeBaseButton_ = toolbarTextButton(QStringLiteral("KB"), "help-contents");
  chatKnowledgeBaseButton_->setObjectName("ui.toolbar.chat.kb");
  chatKnowledgeBaseButton_->setAccessibleName(QStringLiteral("Chat with Knowledge Base"));
  connect(chatKnowledgeBaseButton_, &QToolButton::clicked, this,
          [this] { controller_->chatWithKnowledgeBase(); });

  auto* searchGroup = new QWidget();
  auto* searchLayout = new QHBoxLayout(searchGroup);
  searchLayout->setContentsMargins(0, 0, 0, 0);
  searchLayout->setSpacing(kToolbarGroupSpacing);
  for (QWidget* widget : std::initializer_list<QWidget*>{
           searchScopeControl_, fuzzyToggleButton_, searchField_, searchExpandButton_, searchMoreInfoButton_})
    searchLayout->addWidget(widget, 0, Qt::AlignVCenter);

  auto* chatGroup = new QWidget();
  auto* chatLayout = new QHBoxLayout(chatGroup);
  chatLayout->setContentsMargins(0, 0, 0, 0);
  chatLayout->setSpacing(kToolbarGroupSpacing);
  for (QWidget* widget :
       std::initializer_list<QWidget*>{chatSelectedButton_, chatButton_, chatKnowledgeBaseButton_})
    chatLayout->addWidget(widget, 0, Qt::AlignVCenter);

  // The toolbar takes each widget and wraps it in an action. The actions are remembered because
  // they, not the widgets, are what the destructor has to delete.
  const auto add = [this](QWidget* item) { itemActions_.emplace_back(toolbar_.addWidget(item)); };
  add(makeItem(TimelineToolbarController::ItemID::setSwitcher, kSetCaption, setSwitcherButton_));
  add(makeItem(TimelineToolbarController::ItemID::sources, kSourcesCaption, sourcesButton_));
  add(makeItem(TimelineToolbarController::ItemID::titles, kTitlesCaption, titlesControl_));
  auto* space = new QWidget();
  space->setObjectName("quorvel.toolbar.flexibleSpace");
  // The empty widget takes up the spare width and so pushes search and chat to the far end of the
  // toolbar.
  space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  add(space);
  add(makeItem(TimelineToolbarController::ItemID::search, kSearchCaption, searchGroup));
  add(makeItem(TimelineToolbarController::ItemID::chatButtons, kChatCaption, chatGroup));

  // From here a change in the controller may run applyState, which uses nearly every widget built
  // above without a null check, so this has to follow their creation.
  model.setChanged([this] { applyState(); });
  model.setSwitcherItemCreated();
  // Called directly so that the widgets show the current state whether or not the call above
  // reported a change.
  applyState();
  toolbar_.installEventFilter(this);
}

// The order matters. The controller's callback goes first, so nothing calls applyState on widgets
// being torn down. didClose_ is emptied before the popover is deleted, because the popover's
// destroyed signal still reaches fireDidClose and would otherwise run the callback during
// destruction.
TimelineToolbarView::~TimelineToolbarView() {
  controller_->setChanged({});
  didClose_ = nullptr;
  // The editor reads the draft source this view owns: it goes first.
  delete popover_.data();
  // An action that removeToolbarItem deleted earlier has left a null QPointer here, and deleting
  // null does nothing.
  for (const QPointer<QAction>& action : itemActions_) delete action.data();
}

// Stacks the content above its caption. The identifier becomes the object name, which is the key
// itemWidget and removeToolbarItem search by, so it has to be unique within the toolbar.
QWidget* TimelineToolbarView::makeItem(std::string_view identifier, const char* caption, QWidget* content) {
  auto* item = new QWidget();
  item->setObjectName(QString::fromUtf8(identifier.data(), static_cast<qsizetype>(identifier.size())));
  auto* layout = new QVBoxLayout(item);
  layout->setContentsMargins(2, 0, 2, 0);
  layout->setSpacing(2);
  layout->addWidget(content, 0, Qt::AlignHCenter);
  auto* label = new QLabel(QString::fromLatin1(caption));
  label->setObjectName("caption");
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignHCenter);
  layout->addWidget(label, 0, Qt::AlignHCenter);
  return item;
}

// Makes a row of checkable buttons of which one at a time can be checked. The group is handed back
// through the reference, so callers can connect to it only after this returns; it is a child of
// the control and is deleted with it.
QWidget* TimelineToolbarView::makeSegmentedControl(const char* objectName,
                                                   const std::vector<const char*>& labels,
                                                   QButtonGroup*& group) {
  auto* control = new QWidget();
  control->setObjectName(objectName);
  auto* layout = new QHBoxLayout(control);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  group = new QButtonGroup(control);
  group->setExclusive(true);
  // Ids follow the order of the labels: Titles, Summary, Content and Semantic become 0, 1, 2 and
  // 3. The controller's segment numbers are matched against these, so reordering labels changes
  // what a click means.
  int id = 0;
  for (const char* label : labels) {
    auto* button = new QToolButton();
    button->setText(QString::fromLatin1(label));
    button->setCheckable(true);
    button->setAutoRaise(false);
    group->addButton(button, id++);
    layout->addWidget(button);
  }
  return control;
}

// Maps each control the controller knows to its widget. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a new one; a value outside them gives null.
QWidget* TimelineToolbarView::controlWidget(TimelineToolbarControl control) const {
  switch (control) {
    case TimelineToolbarControl::sourcesButton:
      return sourcesButton_;
    case TimelineToolbarControl::titlesControl:
      return titlesControl_;
    case TimelineToolbarControl::chatButton:
      return chatButton_;
    case TimelineToolbarControl::chatSelectedButton:
      return chatSelectedButton_;
    case TimelineToolbarControl::chatKnowledgeBaseButton:
      return chatKnowledgeBaseButton_;
    case TimelineToolbarControl::searchScopeControl:
      return searchScopeControl_;
    case TimelineToolbarControl::fuzzyToggleButton:
      return fuzzyToggleButton_;
    case TimelineToolbarControl::searchField:
      return searchField_;
    case TimelineToolbarControl::searchExpandButton:
      return searchExpandButton_;
  }
  return nullptr;
}

// Searches the toolbar's whole widget tree by object name and gives null when no widget has it.
QWidget* TimelineToolbarView::itemWidget(std::string_view identifier) const {
  return toolbar_.findChild<QWidget*>(
      QString::fromUtf8(identifier.data(), static_cast<qsizetype>(identifier.size())));
}

// Removes the first item whose object name matches; an unknown identifier changes nothing.
void TimelineToolbarView::removeToolbarItem(std::string_view identifier) {
  const QString name = QString::fromUtf8(identifier.data(), static_cast<qsizetype>(identifier.size()));
  for (QAction* action : toolbar_.actions()) {
    QWidget* widget = toolbar_.widgetForAction(action);
    // widgetForAction gives null for an action that has no widget in the toolbar.
    if (widget == nullptr || widget->objectName() != name) continue;
    toolbar_.removeAction(action);
    delete action;
    // Stops at the first match, since the action the loop variable points to is gone.
    return;
  }
}

// Copies the complete state each time rather than a difference, so it can run at any moment and
// repeatedly with the same result.
void TimelineToolbarView::applyState() {
  const TimelineToolbarState& state = controller_->state();
  // A long Set name is shortened at its end: the whole name is the menu's checked entry.
  const QString setTitle = setSwitcherButton_->fontMetrics().elidedText(
      toolbarQString(state.setSwitcherTitle), Qt::ElideRight, kSetSwitcherMaximumTitleWidth);
  // The title is shortened before menuTitleFromData converts it, so the width limit is measured on
  // the title itself.
  setSwitcherButton_->setText(menuTitleFromData(setTitle));
  rebuildSetMenu();
  // An id without a button gives null and leaves the checked segment as it was. Checking one
  // button unchecks its neighbour, because the group is exclusive.
  if (QAbstractButton* button = titlesGroup_->button(state.titlesSelectedSegment)) button->setChecked(true);
  // Without a scope segment in the state, the scope chosen last stays checked.
  if (state.searchScopeSegment) {
    if (QAbstractButton* button = searchScopeGroup_->button(static_cast<int>(*state.searchScopeSegment)))
      button->setChecked(true);
  }
  fuzzyToggleButton_->setVisible(state.fuzzyVisible);
  fuzzyToggleButton_->setEnabled(state.fuzzyEnabled);
  fuzzyToggleButton_->setChecked(state.fuzzyOn);
  fuzzyToggleButton_->setToolTip(plainTextToolTip(state.fuzzyToolTip));
  // An empty style sheet takes the orange away again and returns the button to the normal style.
  fuzzyToggleButton_->setStyleSheet(
      state.fuzzyTintWarning ? QStringLiteral("QToolButton { color: rgb(255, 149, 0); }") : QString());
  chatButton_->setText(toolbarQString(state.chatButtonTitle));
  chatButton_->setToolTip(plainTextToolTip(state.chatButtonToolTip));
  chatButton_->setAccessibleDescription(toolbarQString(state.chatButtonToolTip));
  chatSelectedButton_->setEnabled(state.chatSelectedEnabled);
  chatKnowledgeBaseButton_->setEnabled(state.knowledgeBaseEnabled);
  chatKnowledgeBaseButton_->setToolTip(plainTextToolTip(state.knowledgeBaseToolTip));
  // A new title may make the items wider or narrower.
  fitItems();
}

// The toolbar already has its new size when a resize event arrives, so fitItems measures against
// the current width. The event is only observed and still reaches the toolbar.
bool TimelineToolbarView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &toolbar_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) fitItems();
  return QObject::eventFilter(watched, event);
}

// Adds up margins, item minimums and the gaps between items. With margins of 2 and 2, spacing 4
// and items of 60, 80 and 100, that is 4 + 240 + 2 * 4 = 252. Without items only the margins
// remain.
int TimelineToolbarView::itemsMinimumWidth() const {
  const QLayout* layout = toolbar_.layout();
  const QMargins margins = layout != nullptr ? layout->contentsMargins() : QMargins();
  const int spacing = layout != nullptr ? std::max(0, layout->spacing()) : 0;
  int width = margins.left() + margins.right();
  int count = 0;
  for (QAction* action : toolbar_.actions()) {
    const QWidget* item = toolbar_.widgetForAction(action);
    if (item == nullptr) continue;
    // The larger of the hint and the explicit minimum counts. The flexible space has no layout, so
    // its hint is invalid (-1) and its minimum 0: it adds no width, but still a gap.
    const QSize minimum = item->minimumSizeHint().expandedTo(item->minimumSize());
    width += std::max(0, minimum.width());
    ++count;
  }
  return width + spacing * std::max(0, count - 1);
}

void TimelineToolbarView::fitItems() {
  // Measuring switches the items' looks back and forth: nothing it sets off measures again.
  if (fitting_ || toolbar_.width() <= 0) return;
  fitting_ = true;
  const bool wasCompact = compact_;
  // Measured in the full look whatever look is showing. If the full look needs 900, the compact
  // one 780 and the toolbar has 850, measuring the compact look would find that it fits, switch to
  // full, and flip back on the next pass.
  setCompact(false);
  // An exact fit keeps the full look.
  const bool compact = itemsMinimumWidth() > toolbar_.contentsRect().width();
  setCompact(compact);
  fitting_ = false;
  // Switching there and back for the measurement alone does not count; the toolbar lays out again
  // only when the final look differs from the one before.
  if (compact != wasCompact && toolbar_.layout() != nullptr) toolbar_.layout()->invalidate();
}

void TimelineToolbarView::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  // The chat buttons keep their names for screen readers; the one without a tool tip of its own
  // shows its name as one while the name is not shown.
  for (QToolButton* button : {chatSelectedButton_, chatButton_, chatKnowledgeBaseButton_})
    button->setToolButtonStyle(compact ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
  // The compact tool tip is the description set in the constructor, "Chat with Selected"; the full
  // look clears it.
  chatSelectedButton_->setToolTip(compact ? chatSelectedButton_->accessibleDescription() : QString());
  // The compact minimum is 120 instead of 160, which frees 40 pixels beyond what the hidden button
  // titles save.
  searchField_->setMinimumWidth(compact ? TimelineSearchFieldWidget::kCompactMinimumWidth
                                        : TimelineSearchFieldWidget::kMinimumWidth);
  // The groups' layouts keep their measures until told: the items are measured again at once.
  for (QWidget* changed : {static_cast<QWidget*>(chatButton_), static_cast<QWidget*>(searchField_)}) {
    // Goes up from the widget and stops short of the toolbar: for the search field that is the
    // field, its group and the captioned item. chatButton_ stands for all three chat buttons, as
    // they share one group.
    for (QWidget* widget = changed; widget != nullptr && widget != &toolbar_;
         widget = widget->parentWidget()) {
      if (QLayout* layout = widget->layout()) layout->invalidate();
      widget->updateGeometry();
    }
  }
}

// Rebuilds the menu from the state. Entries without a Set id are neither checkable nor connected,
// so choosing one does nothing.
void TimelineToolbarView::rebuildSetMenu() {
  setMenu_->clear();
  for (const SetSwitcherMenuEntry& entry : controller_->state().setSwitcherMenu) {
    QAction* action = setMenu_->addAction(menuTitleFromData(toolbarQString(entry.title)));
    action->setEnabled(entry.enabled);
    action->setCheckable(entry.setId.has_value());
    action->setChecked(entry.checked);
    if (!entry.setId) continue;
    // The id is copied into the handler because entry refers to the controller's state, which may
    // have changed by the time the user chooses.
    const std::string id = *entry.setId;
    connect(action, &QAction::triggered, this, [this, id] { controller_->setSwitcherSelectionChanged(id); });
  }
}

// Presents the query editor with the callbacks handed in. The anchor asked for counts only while
// the search field is hidden: with the field visible, even Anchor::expandButton puts the editor at
// the field.
void TimelineToolbarView::open(Anchor anchor, std::function<void(const std::string&)> onApply,
                               std::function<void()> onClose, std::function<void()> didClose) {
  QWidget* anchorWidget = anchor == Anchor::expandButton ? static_cast<QWidget*>(searchExpandButton_)
                                                         : static_cast<QWidget*>(searchField_);
  // Under the search field whenever the search group is in the toolbar.
  if (searchField_->isVisible()) anchorWidget = searchField_;
  didClose_ = std::move(didClose);
  SearchQueryEditorModel::Options options;
  options.mainQueue = mainQueue_;
  options.clock = clock_;
  popover_ = presentSearchQueryEditor(anchorWidget, *draftSource_, std::move(onApply), std::move(onClose),
                                      std::move(options));
  // Covers a popover that goes away without close being called here: its destruction then runs
  // didClose.
  if (popover_) connect(popover_, &QObject::destroyed, this, [this] { fireDidClose(); });
}

// Closes the popover if there is one, then reports the close at once without waiting for its
// destruction. The destroyed signal that follows finds didClose_ empty and does nothing.
void TimelineToolbarView::close() {
  if (popover_) {
    QPointer<SearchQueryEditorPopover> popover = popover_;
    // Cleared before the popover is closed, so a close call made from within finds no popover and
    // does not close it twice.
    popover_ = nullptr;
    popover->close();
  }
  fireDidClose();
}

void TimelineToolbarView::fireDidClose() {
  // The member is emptied before the callback runs. That keeps it to one run per open, and a
  // callback that opens the editor again can store a new didClose_ without it being wiped
  // afterwards.
  if (auto didClose = std::exchange(didClose_, nullptr)) didClose();
}

}  // namespace quorvel
