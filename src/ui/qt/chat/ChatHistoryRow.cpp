/*
 * Builds one history row from an entry and keeps its look in step with hover and focus. The
 * constructor lays out a flat button holding the glyph and texts, with an area of small action
 * buttons beside it. Enter, leave and focus events set two flags and call
 * updateActionsVisibility(), which asks showsActions() and then repaints. Clicks and keys on the
 * main button meet in activate(), while the action buttons and the context menu call copies of the
 * same handlers. The free functions turn colour tokens, categories and symbol names into palette
 * colours and icons, and the history sheet uses them as well.
 */
#include "ui/qt/chat/ChatHistoryRow.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/Clock.h"
#include "ui/qt/BundledIcons.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/timeline/TimelineSymbolImages.h"

namespace quorvel {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString historyRowText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The history's symbols by the desktop theme's name (its symbolic form) and the name of the
// program's own drawing of it.
struct HistorySymbolIcon {
  // Empty for a symbol the table lacks, which chatHistorySymbolIcon() takes as "ask no theme".
  QString themeName;
  std::string_view bundledName;
};

// The table is built on the first call. std::less<> lets a string_view be looked up without making
// a std::string, and an unknown symbol gives an entry with both names empty.
HistorySymbolIcon historySymbolIconNames(std::string_view symbolName) {
  static const std::map<std::string, HistorySymbolIcon, std::less<>> names = {
      {"book", {QStringLiteral("accessories-dictionary-symbolic"), "accessories-dictionary"}},
      {"questionmark.circle", {QStringLiteral("help-about-symbolic"), "help-about"}},
      {"doc.text", {QStringLiteral("text-x-generic-symbolic"), "text-x-generic"}},
      {"doc.on.doc", {QStringLiteral("edit-copy-symbolic"), "edit-copy"}},
      {"calendar", {QStringLiteral("x-office-calendar-symbolic"), "x-office-calendar"}},
      {"tag", {QStringLiteral("tag-symbolic"), "tag"}},
      {"magnifyingglass", {QStringLiteral("system-search-symbolic"), "edit-find"}},
      {"bubble.left.and.bubble.right", {QStringLiteral("user-available-symbolic"), "internet-group-chat"}},
      {"star", {QStringLiteral("non-starred-symbolic"), "non-starred"}},
      {"star.fill", {QStringLiteral("starred-symbolic"), "starred"}},
      {"pencil", {QStringLiteral("document-edit-symbolic"), "document-edit"}},
      {"trash", {QStringLiteral("user-trash-symbolic"), "user-trash"}},
      {"ellipsis.circle", {QStringLiteral("view-more-symbolic"), "view-more"}},
      {"xmark", {QStringLiteral("window-close-symbolic"), "window-close"}},
      {"xmark.circle.fill", {QStringLiteral("edit-clear-symbolic"), "edit-clear"}},
      {"clock.arrow.circlepath", {QStringLiteral("document-open-recent-symbolic"), "document-open-recent"}},
  };
  const auto found = names.find(symbolName);
  return found == names.end() ? HistorySymbolIcon{} : found->second;
}

// The row's face: a flat push button whose texts are laid out inside it. A push button sizes itself
// by its own text and icon, of which it has none, so its height follows the layout of its texts,
// and with it the fonts they are set in.
class ChatHistoryRowFace final : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // Only the height is taken from the texts. With an own size of 80 by 24 and texts of 300 by 52
  // the hint is 80 by 52; the row's stretch then supplies the width, and a long title cannot force
  // the row wider.
  QSize sizeHint() const override {
    return layout() == nullptr ? QPushButton::sizeHint()
                               : withHeight(QPushButton::sizeHint(), layout()->sizeHint());
  }
  QSize minimumSizeHint() const override {
    return layout() == nullptr ? QPushButton::minimumSizeHint()
                               : withHeight(QPushButton::minimumSizeHint(), layout()->minimumSize());
  }

 private:
  static QSize withHeight(QSize own, QSize texts) {
    return {own.width(), std::max(own.height(), texts.height())};
  }
};

}  // namespace

// The token's opacity multiplies the alpha the palette colour already has: 0.5 on an opaque role
// gives 0.5, on a half-transparent one 0.25. A new base needs a case here, or the colour stays
// invalid.
QColor chatHistoryTokenColor(const ChatHistoryTokenColor& token, const QPalette& palette) {
  QColor color;
  switch (token.base) {
    case ChatHistoryTokenColor::Base::windowBackground:
      color = palette.color(QPalette::Window);
      break;
    case ChatHistoryTokenColor::Base::textBackground:
      color = palette.color(QPalette::Base);
      break;
    case ChatHistoryTokenColor::Base::separator:
      color = palette.color(QPalette::Mid);
      break;
    case ChatHistoryTokenColor::Base::label:
      color = palette.color(QPalette::WindowText);
      break;
    case ChatHistoryTokenColor::Base::controlBackground:
      color = palette.color(QPalette::Button);
      break;
  }
  color.setAlphaF(static_cast<float>(color.alphaF() * token.opacity));
  return color;
}

// The channels are fractions from 0 to 1, as fromRgbF() expects them.
QColor chatHistoryTintColor(ChatHistoryScopeCategory category, const QPalette& palette) {
  const std::optional<TimelineColor> color = tint(category);
  if (!color) return palette.color(QPalette::PlaceholderText);
  return QColor::fromRgbF(static_cast<float>(color->red), static_cast<float>(color->green),
                          static_cast<float>(color->blue), static_cast<float>(color->alpha));
}

// A theme icon is returned as it is, without using the tint or the size, so callers still ask the
// icon for a pixmap of the size they want. The rest of the function serves names the theme does
// not have.
QIcon chatHistorySymbolIcon(std::string_view symbolName, const QColor& tint, int size) {
  const HistorySymbolIcon names = historySymbolIconNames(symbolName);
  if (!names.themeName.isEmpty() && QIcon::hasThemeIcon(names.themeName))
    return QIcon::fromTheme(names.themeName);
  // Drawn at twice the size for dense screens: size 15 makes a 30 by 30 pixmap, yet with the ratio
  // set the painter still works in coordinates from 0 to 15.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Where the theme lacks the name, the program's own drawing of it, in the symbol's tint: the
  // timeline's glyphs know only the kinds of items, and draw every other symbol as a document.
  if (const QIcon drawn = bundledIcon(names.bundledName); !drawn.isNull()) {
    // The composition below needs an alpha channel, which this format has whatever the drawing
    // came in.
    QImage image =
        drawn.pixmap(QSize(size, size), 2.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
      // This painter lives in its own block, so it has finished with the image before the image is
      // drawn.
      QPainter tinting(&image);
      // SourceIn keeps the drawing's alpha and replaces its colour: a clear pixel stays clear, and
      // a half-covered edge pixel gets the tint at half strength. The plain mode would fill the
      // whole square.
      tinting.setCompositionMode(QPainter::CompositionMode_SourceIn);
      tinting.fillRect(image.rect(), tint);
    }
    painter.drawImage(QRectF(0, 0, size, size), image);
  } else {
    TimelineSymbolImages::paint(painter, QRectF(0, 0, size, size), symbolName, tint);
  }
  // Painting ends before the icon takes the pixmap, as a pixmap should not be copied while a
  // painter is active on it.
  painter.end();
  return QIcon(pixmap);
}

// The handlers stay in actions_ after the buttons have received their copies, because
// makeContextMenu() needs them later. The clock is read once for the metadata line and not kept,
// so that text changes only when a new row is built.
ChatHistoryRow::ChatHistoryRow(Entry entry, bool isLoading, bool isActivationDisabled, Actions actions,
                               const platform::Clock& clock, QWidget* parent)
    : QWidget(parent),
      entry_(std::move(entry)),
      isLoading_(isLoading),
      isActivationDisabled_(isActivationDisabled),
      actions_(std::move(actions)) {
  // Asks Qt for a repaint when the pointer enters or leaves.
  setAttribute(Qt::WA_Hover);
  const ChatHistoryScopeCategory scope = ChatHistorySheetPresentation::scopeCategory(entry_);
  const QColor scopeTint = chatHistoryTintColor(scope, palette());

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(14, 10, 14, 10);
  outer->setSpacing(12);

  mainButton_ = new ChatHistoryRowFace(this);
  mainButton_->setFlat(true);
  // Inside the sheet's dialog a push button would take Return from the search field.
  mainButton_->setAutoDefault(false);
  mainButton_->setObjectName(QStringLiteral("historyRowMainButton"));
  mainButton_->setStyleSheet(QStringLiteral("QPushButton { border: none; text-align: left; }"));
  // A disabled button neither clicks nor takes the focus. activate() tests the same flag again,
  // since it is public and can be called without the button.
  mainButton_->setEnabled(!isActivationDisabled_);
  mainButton_->installEventFilter(this);
  connect(mainButton_, &QPushButton::clicked, this, [this] { activate(); });
  auto* face = new QHBoxLayout(mainButton_);
  face->setContentsMargins(0, 0, 0, 0);
  face->setSpacing(12);

  const std::string_view symbol = ChatHistoryRowPresentation::symbolName(entry_.contextType());
  glyphLabel_ = new QLabel(mainButton_);
  glyphLabel_->setFixedSize(30, 30);
  glyphLabel_->setAlignment(Qt::AlignCenter);
  // The pixmap does not carry the symbol's name, so the name is kept as a property.
  glyphLabel_->setProperty("symbolName", historyRowText(symbol));
  QColor glyphBackground = scopeTint;
  // HexArgb below keeps this alpha in the style sheet: 0.18 of 255 is about 46, written as 2e in
  // front of the colour. The plain name() would drop it and give a solid square.
  glyphBackground.setAlphaF(0.18f);
  glyphLabel_->setStyleSheet(
      QStringLiteral("background: %1; border-radius: 8px;").arg(glyphBackground.name(QColor::HexArgb)));
  glyphLabel_->setPixmap(chatHistorySymbolIcon(symbol, scopeTint, 15).pixmap(15, 15));
  face->addWidget(glyphLabel_, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  // A long title or preview ends in "…" where the row runs out, the whole text in the tooltip.
  titleLabel_ = new ElidedLabel(historyRowText(entry_.displayTitle()), Qt::ElideRight, mainButton_);
  QFont titleFont = titleLabel_->font();
  titleFont.setPointSizeF(13);
  titleFont.setWeight(QFont::DemiBold);
  titleLabel_->setFont(titleFont);
  texts->addWidget(titleLabel_);
  // Without a preview no label is made, previewLabel_ stays null and the row is one line shorter.
  if (const std::optional<std::string> preview = ChatHistoryRowPresentation::previewLine(entry_)) {
    previewLabel_ = new ElidedLabel(historyRowText(*preview), Qt::ElideRight, mainButton_);
    previewLabel_->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(previewLabel_);
  }
  auto* metadata = new QHBoxLayout();
  metadata->setSpacing(6);
  // The label and the dot that parts it from the metadata come together, so a row without a scope
  // label does not begin with a stray dot.
  if (showsRowLabel(scope)) {
    scopeLabel_ = new QLabel(historyRowText(label(scope)), mainButton_);
    scopeLabel_->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(scopeTint.name()));
    metadata->addWidget(scopeLabel_);
    auto* dot = new QLabel(QStringLiteral("\u00b7"), mainButton_);
    dot->setObjectName(QStringLiteral("historyRowDot"));
    metadata->addWidget(dot);
  }
  auto* metadataLine = plainTextLabel(new QLabel(historyRowText(entry_.metadataLine(clock)), mainButton_));
  metadataLine->setObjectName(QStringLiteral("historyRowMetadata"));
  metadataLine->setForegroundRole(QPalette::PlaceholderText);
  metadata->addWidget(metadataLine);
  metadata->addStretch(1);
  texts->addLayout(metadata);
  face->addLayout(texts, 1);
  outer->addWidget(mainButton_, 1);

  actionsArea_ = new QWidget(this);
  auto* actionsLayout = new QHBoxLayout(actionsArea_);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  actionsLayout->setSpacing(2);
  const QColor secondary = palette().color(QPalette::PlaceholderText);
  const bool pinned = entry_.pinnedAt.has_value();
  // The icon and tooltip are settled from the entry as it is now; pinning does not alter this row,
  // which has to be rebuilt to show the new state.
  pinButton_ = makeActionButton(ChatHistoryRowPresentation::pinSymbolName(entry_),
                                ChatHistoryRowPresentation::pinToolTip(entry_),
                                pinned ? QColor(Qt::yellow) : secondary, actions_.togglePin);
  renameButton_ = makeActionButton("pencil", "Rename chat", secondary, actions_.rename);
  deleteButton_ = makeActionButton("trash", "Delete chat", secondary, actions_.remove);
  // The three buttons are made even while loading, since updateActionsVisibility() and the
  // accessors use them; they are hidden and the progress indicator takes their place.
  if (isLoading_) {
    auto* progress = new QProgressBar(actionsArea_);
    // An equal minimum and maximum make the bar show activity without a percentage.
    progress->setRange(0, 0);
    progress->setFixedSize(26, 26);
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Loading chat"));
    pinButton_->hide();
    renameButton_->hide();
    deleteButton_->hide();
    actionsLayout->addWidget(progress);
  }
  actionsLayout->addWidget(pinButton_);
  actionsLayout->addWidget(renameButton_);
  actionsLayout->addWidget(deleteButton_);
  actionsOpacity_ = new QGraphicsOpacityEffect(actionsArea_);
  // The widget takes ownership of the effect; actionsOpacity_ only refers to it.
  actionsArea_->setGraphicsEffect(actionsOpacity_);
  outer->addWidget(actionsArea_, 0, Qt::AlignVCenter);
  // Has to come last, as it uses the opacity effect and all three buttons.
  updateActionsVisibility();
}

QToolButton* ChatHistoryRow::makeActionButton(std::string_view symbolName, std::string_view help,
                                              const QColor& tint, std::function<void()> action) {
  auto* button = new QToolButton(actionsArea_);
  button->setAutoRaise(true);
  button->setFixedSize(26, 26);
  button->setIcon(chatHistorySymbolIcon(symbolName, tint, 13));
  button->setProperty("symbolName", historyRowText(symbolName));
  button->setToolTip(historyRowText(help));
  button->setAccessibleName(historyRowText(help));
  // The connection owns its copy of the handler, and an empty one makes the click do nothing.
  connect(button, &QToolButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

bool ChatHistoryRow::showsActions() const {
  return ChatHistoryRowPresentation::showsActions(isLoading_, isHovered_, isContentFocused_, entry_);
}

void ChatHistoryRow::updateActionsVisibility() {
  const bool shown = showsActions();
  // Transparent rather than hidden, so the row keeps its layout on hover.
  actionsOpacity_->setOpacity(shown ? 1.0 : 0.0);
  for (QToolButton* button : {pinButton_, renameButton_, deleteButton_}) {
    // A widget at zero opacity would still take clicks, so without this an unseen delete button
    // could be pressed.
    button->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
  }
  // The row's own background depends on the same flags, so it is repainted too.
  update();
}

void ChatHistoryRow::activate() {
  if (isActivationDisabled_) return;
  if (actions_.load) actions_.load();
}

// The parent owns the menu. Its handlers are copies, so triggering an item does not read the row's
// actions_.
QMenu* ChatHistoryRow::makeContextMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  auto add = [menu](std::string_view text, const std::function<void()>& action) {
    QAction* made = menu->addAction(historyRowText(text));
    QObject::connect(made, &QAction::triggered, menu, [action] {
      if (action) action();
    });
    return made;
  };
  add(ChatHistoryRowPresentation::pinMenuText(entry_), actions_.togglePin);
  add("Rename", actions_.rename);
  QAction* remove = add("Delete", actions_.remove);
  remove->setIcon(chatHistorySymbolIcon("trash", palette().color(QPalette::WindowText), 16));
  return menu;
}

// Returning true keeps an event from the button. Key presses that open the session are consumed
// here, so activate() runs once for each press, and a Space press never puts the button down.
bool ChatHistoryRow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == mainButton_) {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space) {
        activate();
        return true;
      }
    } else if (event->type() == QEvent::KeyRelease) {
      const auto* key = static_cast<QKeyEvent*>(event);
      // The button would click on the Space release as well.
      if (key->key() == Qt::Key_Space) return true;
    } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      // Focus events are noted but passed on, so the button still does its own focus handling.
      isContentFocused_ = event->type() == QEvent::FocusIn;
      updateActionsVisibility();
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ChatHistoryRow::enterEvent(QEnterEvent* event) {
  isHovered_ = true;
  updateActionsVisibility();
  QWidget::enterEvent(event);
}

void ChatHistoryRow::leaveEvent(QEvent* event) {
  isHovered_ = false;
  updateActionsVisibility();
  QWidget::leaveEvent(event);
}

void ChatHistoryRow::paintEvent(QPaintEvent* event) {
  // A widget paints before its children, so the fill lies behind the texts and buttons. A loading
  // row is filled even without hover or focus.
  if (isHovered_ || isContentFocused_ || isLoading_) {
    QPainter painter(this);
    painter.fillRect(rect(), chatHistoryTokenColor(ChatHistoryTokens::rowHoverBackground, palette()));
  }
  QWidget::paintEvent(event);
}

void ChatHistoryRow::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = makeContextMenu(this);
  // popup() returns at once, so the menu has to outlive this call; it deletes itself when closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

}  // namespace quorvel
