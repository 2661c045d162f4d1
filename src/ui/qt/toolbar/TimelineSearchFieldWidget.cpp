/*
 * Turns a QLineEdit into a two-way view of its controller. User signals go out through handlers
 * connected in the constructor; the controller's changed callback comes back through refresh,
 * which writes text, placeholder, tool tip and style onto the field. The loop ends there because
 * setText emits no textEdited. The menu is filled only when asked for, and its actions report
 * their index in the controller's list.
 */
#include "ui/qt/toolbar/TimelineSearchFieldWidget.h"

#include <QAction>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPalette>
#include <QToolTip>

#include "ui/qt/BundledIcons.h"
#include "ui/qt/MenuTitle.h"
#include "ui/toolbar/TimelineSearchFieldController.h"

namespace quorvel {

namespace {

QString searchFieldQString(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

QSize TimelineSearchFieldWidget::sizeHint() const {
  return {TimelineSearchFieldController::kFieldWidth, QLineEdit::sizeHint().height()};
}

TimelineSearchFieldWidget::TimelineSearchFieldWidget(TimelineSearchFieldController& controller,
                                                     QWidget* parent)
    : QLineEdit(parent), controller_(controller), menu_(new QMenu(this)) {
  setObjectName(kObjectName);
  // As wide as the controller says while there is room; the toolbar takes it down to the minimum
  // rather than hide its search behind the overflow button.
  setMinimumWidth(kMinimumWidth);
  setMaximumWidth(TimelineSearchFieldController::kFieldWidth);
  // Preferred lets a layout shrink the field below its size hint, down to the minimum width, while
  // the maximum set above stops it growing.
  setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
  setAttribute(Qt::WA_MacShowFocusRect, false);
  menu_->setTitle(
      QString::fromUtf8(TimelineSearchFieldController::kMenuTitle.data(),
                        static_cast<qsizetype>(TimelineSearchFieldController::kMenuTitle.size())));

  menuAction_ = addAction(bundledThemeIcon("edit-find"), QLineEdit::LeadingPosition);
  menuAction_->setToolTip(menu_->title());
  connect(menuAction_, &QAction::triggered, this, [this] {
    QMenu* menu = searchMenu();
    menu->popup(mapToGlobal(QPoint(0, height())));
  });
  clearAction_ = addAction(bundledThemeIcon("edit-clear"), QLineEdit::TrailingPosition);
  clearAction_->setToolTip(QStringLiteral("Clear"));
  clearAction_->setVisible(false);
  connect(clearAction_, &QAction::triggered, this, [this] { controller_.clearButtonPressed(); });

  // Only the user's edits: a text set by the controller emits no textEdited.
  connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
    clearAction_->setVisible(!text.isEmpty());
    const std::string value = text.toStdString();
    controller_.controlTextDidChange(value);
    // An emptied field has ended searching, as the clear button does.
    if (text.isEmpty()) controller_.searchFieldDidEndSearching(value);
  });
  connect(this, &QLineEdit::returnPressed, this, [this] { controller_.handleSearchAction(); });
  // The callback holds this, so the destructor has to take it back. The first refresh is called by
  // hand to copy the state the controller already had.
  controller_.setChanged([this] { refresh(); });
  refresh();
}

TimelineSearchFieldWidget::~TimelineSearchFieldWidget() { controller_.setChanged({}); }

void TimelineSearchFieldWidget::keyPressEvent(QKeyEvent* event) {
  const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Caught before QLineEdit sees it, which would emit returnPressed and run the plain search
  // action. testFlag tolerates further modifiers, so Alt with the keypad's Enter counts too.
  if (isReturn && event->modifiers().testFlag(Qt::AltModifier)) {
    controller_.handleExpandCommand();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

QColor TimelineSearchFieldWidget::backgroundColor() const {
  QColor color;
  switch (controller_.tint()) {
    case SearchFieldTint::orange:
      color = QColor(255, 149, 0);
      break;
    case SearchFieldTint::accent:
      color = palette().color(QPalette::Highlight);
      break;
    case SearchFieldTint::clear:
      // The untinted field returns before the alpha below is applied and keeps the palette's base
      // colour as it is.
      return palette().color(QPalette::Base);
  }
  color.setAlphaF(static_cast<float>(TimelineSearchFieldController::kTintAlpha));
  return color;
}

void TimelineSearchFieldWidget::refresh() {
  const QString text = searchFieldQString(controller_.text());
  // setText moves the cursor to the end and clears the undo history, so text that already matches,
  // as after the user's own typing, is left alone.
  if (this->text() != text) setText(text);
  clearAction_->setVisible(!text.isEmpty());
  setPlaceholderText(searchFieldQString(controller_.placeholder()));
  // A search that did not run says why at the field, at once and while the pointer rests on it.
  const QString notice = controller_.notice() ? searchFieldQString(*controller_.notice()) : QString();
  // Compared with the tool tip set last, so a refresh with the same notice does not pop it up
  // again.
  if (notice != toolTip()) {
    setToolTip(notice);
    if (notice.isEmpty()) {
      QToolTip::hideText();
    } else if (isVisible()) {
      QToolTip::showText(mapToGlobal(QPoint(0, height())), notice, this);
    }
  }
  const QColor background = backgroundColor();
  // Each arg fills the lowest-numbered marker left: the radius goes to %1, then red, green, blue
  // and alpha to %2 to %5.
  setStyleSheet(
      QStringLiteral("QLineEdit { border: 1px solid palette(mid); border-radius: %1px; padding: 2px 4px;"
                     " background-color: rgba(%2, %3, %4, %5); }")
          .arg(static_cast<int>(TimelineSearchFieldController::kCornerRadius))
          .arg(background.red())
          .arg(background.green())
          .arg(background.blue())
          .arg(background.alphaF()));
}

QMenu* TimelineSearchFieldWidget::searchMenu() {
  rebuildMenu();
  return menu_;
}

void TimelineSearchFieldWidget::rebuildMenu() {
  // clear deletes the actions the menu owns, and their connections with them, so handlers do not
  // pile up over rebuilds.
  menu_->clear();
  const std::vector<SearchMenuEntry>& entries = controller_.menu();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const SearchMenuEntry& entry = entries[index];
    if (entry.kind == SearchMenuEntry::Kind::separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(menuTitleFromData(searchFieldQString(entry.title)));
    action->setEnabled(entry.kind == SearchMenuEntry::Kind::action);
    if (entry.kind != SearchMenuEntry::Kind::action) continue;
    // The index counts every entry, separators included: in a list of disabled title, separator
    // and action, the action reports 2.
    connect(action, &QAction::triggered, this, [this, index] { controller_.chooseMenuEntry(index); });
  }
}

}  // namespace quorvel
