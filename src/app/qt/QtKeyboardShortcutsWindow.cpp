/*
 * Lists keyboard shortcuts in a scrollable two-column grid, commands on the left and keys on the
 * right. The constructor builds the empty frame once, and setSections() then replaces the labels
 * in the grid, as often as it is called. The window keeps its own copy of the sections, so the
 * caller's list may go afterwards.
 */
#include "app/qt/QtKeyboardShortcutsWindow.h"

#include <QFont>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayoutItem>
#include <QPalette>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>

namespace quorvel {

namespace {

QString shortcutsText(const std::string& text) { return QString::fromStdString(text); }

constexpr int kWidth = 440;
constexpr int kHeight = 560;

}  // namespace

// Qt::Window keeps this a separate window even with a parent, which still owns it.
QtKeyboardShortcutsWindow::QtKeyboardShortcutsWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("keyboardShortcutsWindow"));
  setWindowTitle(QString::fromLatin1(kTitle));
  resize(kWidth, kHeight);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  content_ = new QWidget(scroll);
  grid_ = new QGridLayout(content_);
  grid_->setContentsMargins(20, 16, 20, 20);
  grid_->setHorizontalSpacing(24);
  grid_->setVerticalSpacing(6);
  // The command column takes the spare width, which pushes the keys to the right edge.
  grid_->setColumnStretch(0, 1);
  scroll->setWidget(content_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
}

void QtKeyboardShortcutsWindow::setSections(const std::vector<KeyboardShortcutSection>& sections) {
  sections_ = sections;
  // takeAt() hands over the layout item but does not delete its label, so both are deleted here.
  while (QLayoutItem* item = grid_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // Counts grid rows, gaps included: a first menu with two commands fills rows 0 to 2, row 3 is
  // the gap and the second heading lands in row 4.
  int row = 0;
  for (const KeyboardShortcutSection& section : sections_) {
    auto* heading = new QLabel(shortcutsText(section.menu), content_);
    heading->setObjectName(QStringLiteral("shortcutMenu"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    // A little air above every menu but the first.
    if (row > 0) grid_->setRowMinimumHeight(row++, 10);
    grid_->addWidget(heading, row++, 0, 1, 2);
    for (const KeyboardShortcutSection::Row& entry : section.rows) {
      auto* command = new QLabel(shortcutsText(entry.command), content_);
      command->setObjectName(QStringLiteral("shortcutCommand"));
      auto* keys = new QLabel(shortcutsText(entry.keys), content_);
      keys->setObjectName(QStringLiteral("shortcutKeys"));
      keys->setForegroundRole(QPalette::PlaceholderText);
      keys->setTextInteractionFlags(Qt::TextSelectableByMouse);
      grid_->addWidget(command, row, 0);
      grid_->addWidget(keys, row++, 1, Qt::AlignRight);
    }
  }
  grid_->setRowStretch(row, 1);
}

// A plain QWidget, unlike QDialog, does not close on Escape by itself. close() only hides the
// window, as WA_DeleteOnClose is not set here.
void QtKeyboardShortcutsWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace quorvel
