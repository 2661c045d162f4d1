/*
 * Shows the saved chats in a dialog that is redrawn from its model. The constructor builds the
 * fixed parts, then creates the model and connects its change call to render(). User actions go to
 * the model and do not alter the widgets directly; render() then refreshes the header, rebuilds
 * the filter pills and the list or empty state, and lets syncOverlays() open or close the rename
 * sheet and the deletion alert. Old widgets are hidden and deleted later, because the click that
 * caused the redraw may still be running inside one of them.
 */
#include "ui/qt/chat/ChatHistorySheet.h"

#include <string>
#include <utility>

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/shell/AlertPresenter.h"
#include "platform/Clock.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/chat/ChatHistoryRow.h"
#include "ui/qt/chat/RenameChatSessionSheet.h"

namespace quorvel {

namespace {

QString historySheetText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Starts from the given font, so the family and other traits are kept and only size and weight
// change.
QFont historySheetFont(const QFont& base, double points, QFont::Weight weight) {
  QFont font = base;
  font.setPointSizeF(points);
  font.setWeight(weight);
  return font;
}

// The icon takes its colour from the parent's palette at this moment and is not redrawn if the
// palette changes.
QToolButton* historySheetIconButton(QWidget* parent, std::string_view symbol, const QString& help) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setFixedSize(28, 28);
  button->setIcon(chatHistorySymbolIcon(symbol, parent->palette().color(QPalette::PlaceholderText), 14));
  button->setProperty("symbolName", QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
  button->setToolTip(help);
  button->setAccessibleName(help);
  return button;
}

QFrame* historySheetDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  return line;
}

}  // namespace

// The order matters: the clock is read before services is moved into the model, and the widgets
// exist before the model can ask for a render.
ChatHistorySheet::ChatHistorySheet(ChatViewAdapter& adapter, ChatHistorySheetModel::Services services,
                                   AlertPresenter& alerts, QWidget* parent)
    : QDialog(parent), alerts_(alerts) {
  // Without a clock in the services the system clock is used. Only a pointer is kept, so a clock
  // handed in has to outlive the sheet.
  clock_ = services.clock != nullptr ? services.clock : &platform::Clock::system();
  setWindowModality(Qt::WindowModal);
  setWindowTitle(QStringLiteral("Chat History"));
  setMinimumSize(452, 560);
  setAutoFillBackground(true);
  QPalette background = palette();
  // The automatic background fill paints the Window role, so that role is replaced with the
  // sheet's colour.
  background.setColor(QPalette::Window, chatHistoryTokenColor(ChatHistoryTokens::sheetBackground, palette()));
  setPalette(background);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  auto* header = new QHBoxLayout();
  header->setContentsMargins(16, 15, 16, 12);
  header->setSpacing(10);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  auto* title = new QLabel(QStringLiteral("Chat History"), this);
  title->setFont(historySheetFont(font(), 15, QFont::DemiBold));
  titles->addWidget(title);
  auto* setRow = new QHBoxLayout();
  setRow->setSpacing(5);
  auto* swatch = new QLabel(this);
  swatch->setFixedSize(7, 7);
  swatch->setStyleSheet(
      QStringLiteral("background: %1; border-radius: 2px;").arg(palette().color(QPalette::Highlight).name()));
  setRow->addWidget(swatch, 0, Qt::AlignVCenter);
  // Stays empty until render() fills it from the model.
  setLine_ = plainTextLabel(new QLabel(this));
  setLine_->setFont(historySheetFont(font(), 11.5, QFont::Normal));
  setLine_->setForegroundRole(QPalette::PlaceholderText);
  setRow->addWidget(setLine_, 1);
  titles->addLayout(setRow);
  header->addLayout(titles, 1);
  moreActions_ = historySheetIconButton(this, "ellipsis.circle", QStringLiteral("More actions"));
  // The button has no action of its own: a click opens the menu straight away.
  moreActions_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(moreActions_);
  deleteAll_ = menu->addAction(QStringLiteral("Delete All Chat History\u2026"));
  moreActions_->setMenu(menu);
  header->addWidget(moreActions_);
  close_ = historySheetIconButton(this, "xmark", QStringLiteral("Close"));
  header->addWidget(close_);
  column->addLayout(header);

  // Search and filter band.
  auto* band = new QVBoxLayout();
  band->setContentsMargins(16, 0, 16, 12);
  band->setSpacing(10);
  auto* field = new QFrame(this);
  field->setFixedHeight(30);
  field->setObjectName(QStringLiteral("historySearchField"));
  // The selector names this one frame, so the border and background do not spread to the line edit
  // and button inside it.
  field->setStyleSheet(
      QStringLiteral("#historySearchField { background: %1; border: 1px solid %2; "
                     "border-radius: 8px; }")
          .arg(chatHistoryTokenColor(ChatHistoryTokens::fieldBackground, palette()).name(QColor::HexArgb),
               chatHistoryTokenColor(ChatHistoryTokens::fieldBorder, palette()).name(QColor::HexArgb)));
  auto* fieldRow = new QHBoxLayout(field);
  fieldRow->setContentsMargins(10, 0, 10, 0);
  fieldRow->setSpacing(8);
  auto* magnifier = new QLabel(field);
  magnifier->setObjectName(QStringLiteral("historySearchGlyph"));
  magnifier->setProperty("symbolName", QStringLiteral("magnifyingglass"));
  magnifier->setPixmap(
      chatHistorySymbolIcon("magnifyingglass", palette().color(QPalette::PlaceholderText), 13)
          .pixmap(13, 13));
  fieldRow->addWidget(magnifier);
  searchField_ = new QLineEdit(field);
  // The surrounding frame draws the border, so the line edit shows none.
  searchField_->setFrame(false);
  searchField_->setPlaceholderText(QStringLiteral("Search chats"));
  fieldRow->addWidget(searchField_, 1);
  clearSearch_ = new QToolButton(field);
  clearSearch_->setAutoRaise(true);
  clearSearch_->setIcon(
      chatHistorySymbolIcon("xmark.circle.fill", palette().color(QPalette::PlaceholderText), 12));
  clearSearch_->setProperty("symbolName", QStringLiteral("xmark.circle.fill"));
  clearSearch_->setToolTip(QStringLiteral("Clear search"));
  clearSearch_->setAccessibleName(QStringLiteral("Clear search"));
  fieldRow->addWidget(clearSearch_);
  band->addWidget(field);
  // The strip scrolls sideways without showing a bar, so pills that do not fit do not widen the
  // sheet.
  auto* pillsScroll = new QScrollArea(this);
  pillsScroll->setFrameShape(QFrame::NoFrame);
  pillsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pillsScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pillsScroll->setWidgetResizable(true);
  // Room for a pill of 25 and the strip's margins of 1 above and 1 below.
  pillsScroll->setFixedHeight(27);
  pillsStrip_ = new QWidget(pillsScroll);
  pillsLayout_ = new QHBoxLayout(pillsStrip_);
  pillsLayout_->setContentsMargins(0, 1, 0, 1);
  pillsLayout_->setSpacing(6);
  pillsScroll->setWidget(pillsStrip_);
  band->addWidget(pillsScroll);
  column->addLayout(band);
  column->addWidget(historySheetDivider(this));

  // Holds one widget at a time, the list or the empty state, and takes the height the header and
  // band leave over.
  contentHolder_ = new QVBoxLayout();
  contentHolder_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(contentHolder_, 1);

  // The services are given away here and must not be read afterwards.
  model_ = std::make_unique<ChatHistorySheetModel>(adapter, std::move(services));
  // When the model ends the sheet the dialog counts as accepted; the close button below rejects
  // it.
  model_->setOnDismiss([this] { accept(); });
  model_->setOnChange([this] { render(); });

  connect(close_, &QToolButton::clicked, this, [this] { reject(); });
  connect(deleteAll_, &QAction::triggered, this, [this] { model_->requestDeleteAll(); });
  // textEdited reports only the user's typing. textChanged would also fire for the setText() in
  // render() and send the model its own text back.
  connect(searchField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_->setSearchText(text.toStdString()); });
  // Only the model is told; the field itself is emptied when render() copies the search text into
  // it.
  connect(clearSearch_, &QToolButton::clicked, this, [this] { model_->setSearchText(""); });
  // The first state is drawn by hand, without waiting for a change call.
  render();
}

// Runs before QDialog deletes the child widgets, so the calls are cut off while everything they
// touch still exists.
ChatHistorySheet::~ChatHistorySheet() {
  // The model's tasks find it gone; its change calls no longer reach the widgets.
  model_->setOnChange(nullptr);
  model_->setOnDismiss(nullptr);
  model_.reset();
}

void ChatHistorySheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The search field gets the focus on each show, but the model hears only of the first one.
  searchField_->setFocus(Qt::OtherFocusReason);
  if (appeared_) return;
  appeared_ = true;
  model_->appeared();
}

// Safe to repeat: it reads the whole state from the model and keeps none of its own. It does
// nothing once the model is gone.
void ChatHistorySheet::render() {
  if (!model_) return;
  setLine_->setText(historySheetText(model_->setLine()));
  deleteAll_->setEnabled(model_->canDeleteAll());
  const QString search = historySheetText(model_->searchText());
  // Writing the same text again would move the cursor to the end while the user types in the
  // middle, so it is set only when it differs.
  if (searchField_->text() != search) searchField_->setText(search);
  clearSearch_->setVisible(model_->showsClearSearch());
  renderPills();
  renderContent();
  syncOverlays();
}

void ChatHistorySheet::renderPills() {
  // takeAt() hands the layout item to the caller, which has to delete it. The closing stretch is
  // an item without a widget. A pill is deleted later, as its own click may have led here, and
  // hidden now so that it does not show among the new ones.
  while (QLayoutItem* item = pillsLayout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  const QColor accent = palette().color(QPalette::Highlight);
  for (const ChatHistorySheetModel::ScopePill& pill : model_->scopePills()) {
    auto* button = new QToolButton(pillsStrip_);
    button->setObjectName(QStringLiteral("historyScopePill"));
    button->setCheckable(true);
    button->setChecked(pill.isSelected);
    button->setFixedHeight(25);
    // A label "Notes" with a count of 3 reads "Notes  3"; the properties below keep the two parts
    // separately.
    button->setText(historySheetText(pill.label) + QStringLiteral("  ") + QString::number(pill.count));
    button->setProperty("pillLabel", historySheetText(pill.label));
    button->setProperty("pillCount", pill.count);
    const QColor tint = pill.category ? chatHistoryTintColor(*pill.category, palette()) : accent;
    if (pill.category) {
      // 14 pixels at a ratio of 2 give a dot 7 wide in the painter's coordinates.
      QPixmap dot(14, 14);
      dot.setDevicePixelRatio(2);
      dot.fill(Qt::transparent);
      QPainter painter(&dot);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setBrush(tint);
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(QRectF(0, 0, 7, 7));
      painter.end();
      button->setIcon(QIcon(dot));
      button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    // A selected pill is filled and bordered in the accent with white text; the others use the
    // card's colours.
    const QColor border =
        pill.isSelected ? accent : chatHistoryTokenColor(ChatHistoryTokens::cardBorder, palette());
    const QColor fill =
        pill.isSelected ? accent : chatHistoryTokenColor(ChatHistoryTokens::cardBackground, palette());
    button->setStyleSheet(
        QStringLiteral("QToolButton { padding: 0 10px; border-radius: 12px; border: 1px solid "
                       "%1; background: %2; color: %3; font-weight: 500; }")
            .arg(border.name(QColor::HexArgb), fill.name(QColor::HexArgb),
                 pill.isSelected ? QStringLiteral("white")
                                 : palette().color(QPalette::PlaceholderText).name()));
    // The click comes long after the loop, so the handler keeps a copy and not a reference to the
    // pill. An empty category is passed on as it is.
    const std::optional<ChatHistoryScopeCategory> category = pill.category;
    connect(button, &QToolButton::clicked, this, [this, category] { model_->selectPill(category); });
    pillsLayout_->addWidget(button);
  }
  // Takes the spare width, so the pills stay together at the left.
  pillsLayout_->addStretch(1);
}

void ChatHistorySheet::renderContent() {
  if (content_ != nullptr) {
    contentHolder_->removeWidget(content_);
    content_->hide();
    // Later: a row's own click may have led here.
    content_->deleteLater();
    content_ = nullptr;
  }
  const ChatHistorySheetModel::Content kind = model_->content();
  // Each kind other than the list uses this layout; only the texts and the button tell having no
  // history from having no match.
  if (kind != ChatHistorySheetModel::Content::list) {
    auto* empty = new QWidget(this);
    auto* layout = new QVBoxLayout(empty);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    layout->addStretch(1);
    auto* symbol = new QLabel(empty);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(
        chatHistorySymbolIcon("clock.arrow.circlepath", palette().color(QPalette::PlaceholderText), 28)
            .pixmap(28, 28));
    layout->addWidget(symbol);
    const bool noHistory = kind == ChatHistorySheetModel::Content::noHistory;
    auto* title = new QLabel(noHistory ? QStringLiteral("No chat history yet")
                                       : QStringLiteral("No chats match this search or filter"),
                             empty);
    title->setObjectName(QStringLiteral("emptyStateTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setFont(historySheetFont(font(), 14, QFont::DemiBold));
    layout->addWidget(title);
    auto* message = new QLabel(
        noHistory ? QStringLiteral("Start a chat, then use New Chat to keep the conversation here.")
                  : QStringLiteral("Clear the search or show all chats in this Set."),
        empty);
    message->setObjectName(QStringLiteral("emptyStateMessage"));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    // As wide as the column, its lines centred: the column measures its height at its own width,
    // so a narrower label would break into more lines than that height shows.
    message->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(message);
    // Showing all helps only when a search or filter hides chats, so without history there is no
    // button and showAllButton() returns null.
    if (!noHistory) {
      auto* showAll = new QToolButton(empty);
      showAll->setObjectName(QStringLiteral("showAllButton"));
      showAll->setText(QStringLiteral("Show All"));
      connect(showAll, &QToolButton::clicked, this, [this] { model_->showAll(); });
      layout->addSpacing(6);
      layout->addWidget(showAll, 0, Qt::AlignHCenter);
    }
    layout->addStretch(1);
    content_ = empty;
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(16);
    // Read once, so that all rows are built from the same loading state.
    const std::optional<std::int64_t> loading = model_->loadingEntryId();
    for (const ChatHistorySectionModel& section : model_->sections()) {
      auto* group = new QVBoxLayout();
      group->setSpacing(7);
      auto* caption = new QHBoxLayout();
      caption->setContentsMargins(2, 0, 2, 0);
      caption->setSpacing(6);
      // Only a group with a symbol gets a star in front of its heading.
      if (const auto symbol = symbolName(section.group)) {
        auto* star = new QLabel(list);
        star->setPixmap(chatHistorySymbolIcon(*symbol, QColor(Qt::yellow), 11).pixmap(11, 11));
        caption->addWidget(star);
      }
      auto* heading = new QLabel(historySheetText(title(section.group)).toUpper(), list);
      heading->setObjectName(QStringLiteral("historySectionTitle"));
      heading->setFont(historySheetFont(font(), 11, QFont::Bold));
      heading->setForegroundRole(QPalette::PlaceholderText);
      caption->addWidget(heading);
      caption->addStretch(1);
      group->addLayout(caption);
      auto* card = new QFrame(list);
      card->setObjectName(QStringLiteral("historyCard"));
      // Named by object name, so the rows and dividers inside do not each get the card's border.
      card->setStyleSheet(
          QStringLiteral("#historyCard { background: %1; border: 1px solid %2; border-radius: 11px; }")
              .arg(chatHistoryTokenColor(ChatHistoryTokens::cardBackground, palette()).name(QColor::HexArgb),
                   chatHistoryTokenColor(ChatHistoryTokens::cardBorder, palette()).name(QColor::HexArgb)));
      auto* rows = new QVBoxLayout(card);
      rows->setContentsMargins(0, 0, 0, 0);
      rows->setSpacing(0);
      bool first = true;
      for (const ChatViewAdapter::HistoryEntry& entry : section.entries) {
        // A divider goes before each row but the first, so three rows have two. Its indent of 56
        // is the row's margin of 14, the glyph's 30 and the spacing of 12, which lines it up with
        // the texts.
        if (!first) {
          auto* divider = new QHBoxLayout();
          divider->setContentsMargins(56, 0, 0, 0);
          divider->addWidget(historySheetDivider(card));
          rows->addLayout(divider);
        }
        first = false;
        ChatHistoryRow::Actions actions;
        // Each handler holds its own copy of the entry, so it does not depend on the section list
        // that is being walked here.
        actions.load = [this, entry] { model_->activate(entry); };
        actions.togglePin = [this, entry] { model_->togglePin(entry); };
        actions.rename = [this, entry] { model_->beginRename(entry); };
        actions.remove = [this, entry] { model_->deleteEntry(entry); };
        // An empty optional equals no id. With 7 loading, row 7 shows progress and activation is
        // off in each row; with nothing loading, both arguments are false throughout.
        rows->addWidget(new ChatHistoryRow(entry, loading == entry.id, loading.has_value(),
                                           std::move(actions), *clock_, card));
      }
      group->addWidget(card);
      layout->addLayout(group);
    }
    layout->addStretch(1);
    // Given to the scroll area after its layout is in place, as QScrollArea requires for the
    // widget to be visible.
    scroll->setWidget(list);
    content_ = scroll;
  }
  contentHolder_->addWidget(content_);
}

// Brings the overlays in line with the model. renameSheet_ and confirmationShown_ record what is
// already on screen; without them each further render() would open another sheet or alert.
void ChatHistorySheet::syncOverlays() {
  const std::optional<ChatViewAdapter::HistoryEntry>& renaming = model_->sessionBeingRenamed();
  if (renaming && renameSheet_ == nullptr) {
    renameSheet_ = new RenameChatSessionSheet(
        ChatHistoryRowPresentation::initialRenameTitle(*renaming),
        [this](std::string title) { model_->saveRename(std::move(title)); },
        [this] { model_->cancelRename(); }, this);
    // open() does not block, so the result arrives through the two callbacks, which tell the
    // model.
    renameSheet_->open();
  } else if (!renaming && renameSheet_ != nullptr) {
    RenameChatSessionSheet* closing = renameSheet_;
    // Cleared before the sheet is hidden, so a render() reached meanwhile does not close it twice.
    // Deletion waits because the sheet's own save or cancel call may still be running.
    renameSheet_ = nullptr;
    closing->hide();
    closing->deleteLater();
  }

  if (model_->showingDeleteAllConfirmation() && !confirmationShown_) {
    // Raised before present(), since the answer lowers it: in the other order an answer given
    // during the call would be overwritten.
    confirmationShown_ = true;
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.title = std::string(ChatHistorySheetModel::kDeleteAllAlertTitle);
    alert.message = model_->deleteAllAlertMessage();
    // The order fixes the indexes the answer reports: 0 is Cancel and 1 is Delete All.
    alert.buttons = {"Cancel", "Delete All"};
    // The answer may come after the sheet is destroyed; the pointer is then null and the answer is
    // dropped.
    QPointer<ChatHistorySheet> guard(this);
    alerts_.present(alert, [guard](std::size_t button) {
      if (guard == nullptr) return;
      // Lowered before the model is told, because the model's change can run syncOverlays() again.
      guard->confirmationShown_ = false;
      if (button == 1) {
        guard->model_->confirmDeleteAll();
      } else {
        guard->model_->cancelDeleteAll();
      }
    });
  }
}

// Walks the layout and not the strip's children, which can still include replaced pills waiting
// for deletion.
QList<QToolButton*> ChatHistorySheet::pillButtons() const {
  QList<QToolButton*> pills;
  for (int index = 0; index < pillsLayout_->count(); ++index) {
    // The closing stretch has no widget, so the cast gives null and it is skipped.
    if (auto* button = qobject_cast<QToolButton*>(pillsLayout_->itemAt(index)->widget()))
      pills.push_back(button);
  }
  return pills;
}

// Searches only the current content, so rows of a replaced list are left out; the empty state
// gives an empty list.
QList<ChatHistoryRow*> ChatHistorySheet::rows() const {
  if (content_ == nullptr) return {};
  return content_->findChildren<ChatHistoryRow*>();
}

// Found by object name, so the result is empty while the list is shown.
QString ChatHistorySheet::emptyStateTitle() const {
  if (content_ == nullptr) return {};
  auto* label = content_->findChild<QLabel*>(QStringLiteral("emptyStateTitle"));
  return label != nullptr ? label->text() : QString();
}

QString ChatHistorySheet::emptyStateMessage() const {
  if (content_ == nullptr) return {};
  auto* label = content_->findChild<QLabel*>(QStringLiteral("emptyStateMessage"));
  return label != nullptr ? label->text() : QString();
}

QToolButton* ChatHistorySheet::showAllButton() const {
  if (content_ == nullptr) return nullptr;
  return content_->findChild<QToolButton*>(QStringLiteral("showAllButton"));
}

}  // namespace quorvel
