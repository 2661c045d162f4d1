/*
 * Builds a scrolling settings column on first use and supplies the labels, link buttons and card
 * groups that panes fill it with. The constructor makes only the empty scroll area;
 * loadViewIfNeeded(), normally reached through the first showEvent(), creates contentStack_ and
 * then calls buildContent(). Panes add their groups from there, and the addGroup() overloads all
 * end in the one that takes a stack. The overloads without a stack argument use contentStack_,
 * which is null until the pane is loaded.
 */
#include "ui/qt/settings/SettingsPaneViewController.h"

#include "ui/qt/PlainText.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsStackView.h"
#include "ui/qt/settings/WheelOnlyWithFocus.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quorvel {

SettingsPaneViewController::SettingsPaneViewController(QWidget* parent)
    : QWidget(parent), scrollView_(new QScrollArea(this)), documentView_(new QWidget) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scrollView_);
  scrollView_->setFrameShape(QFrame::NoFrame);
  scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The viewport decides the document's width, so wrapping labels break at the visible edge. With
  // an inset of 24, a viewport 700 wide leaves the stack 652.
  scrollView_->setWidgetResizable(true);
  scrollView_->viewport()->setAutoFillBackground(false);
  documentView_->setAutoFillBackground(false);
  scrollView_->setWidget(documentView_);
}

void SettingsPaneViewController::loadViewIfNeeded() {
  if (loaded_) return;
  // Set before anything is built, so a second call made while buildContent() runs returns at once
  // instead of building twice. The work cannot move into the constructor, where virtual calls
  // would not reach a derived pane.
  loaded_ = true;
  // Read through the virtual members, so each pane's own values apply.
  contentStack_ = new SettingsStackView(stackSpacing());
  const int inset = contentInset();
  auto* layout = new QVBoxLayout(documentView_);
  layout->setContentsMargins(inset, inset, inset, inset);
  layout->setSpacing(0);
  layout->addWidget(contentStack_);
  // Short content stays at the top; the document is at least as tall as the visible area.
  layout->addStretch(1);
  buildContent();
  // Also the controls a pane made before its content and placed in it now.
  takeWheelOnlyWithFocusBelow(this);
}

void SettingsPaneViewController::showEvent(QShowEvent* event) {
  loadViewIfNeeded();
  QWidget::showEvent(event);
}

QLabel* SettingsPaneViewController::makeTitleLabel(const QString& text) {
  auto* label = plainTextLabel(new QLabel(text));
  label->setFont(SettingsCardMetrics::font(22, QFont::DemiBold));
  return label;
}

QLabel* SettingsPaneViewController::makeGroupHeader(const QString& text) {
  auto* label = plainTextLabel(new QLabel(text));
  label->setFont(SettingsCardMetrics::font(11, QFont::DemiBold));
  SettingsCardMetrics::makeSecondary(label);
  return label;
}

QLabel* SettingsPaneViewController::makeCaption(const QString& text) {
  auto* label = plainTextLabel(new QLabel(text));
  label->setFont(SettingsCardMetrics::font(11));
  SettingsCardMetrics::makeSecondary(label);
  label->setWordWrap(true);
  return label;
}

void SettingsPaneViewController::configureNestedWrappingLabel(QLabel* label) {
  SettingsCardMetrics::configureWrapping(label);
}

QPushButton* SettingsPaneViewController::makeLinkButton(const QString& title) {
  auto* button = new QPushButton(title);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(SettingsCardMetrics::font(12));
  // palette(link) is looked up in the button's palette, so no fixed colour is needed here.
  button->setStyleSheet(
      QStringLiteral("QPushButton { text-align: left; border: none; padding: 0; color: palette(link); }"));
  return button;
}

void SettingsPaneViewController::appendWithLabelHandling(SettingsStackView* stack, QWidget* view) {
  auto* label = qobject_cast<QLabel*>(view);
  // Anything but a label keeps its natural width. A label must fill the stack instead, since
  // wrapping needs a width to wrap at.
  if (label == nullptr) {
    stack->addArrangedSubview(view, false);
    return;
  }
  label->setWordWrap(true);
  if (stack != contentStack_) configureNestedWrappingLabel(label);
  stack->addArrangedSubview(label, true);
}

// A view's gap is set after it has been appended, because setCustomSpacing() ignores views that
// are not in the stack.
SettingsCardView* SettingsPaneViewController::addGroup(SettingsStackView* stack,
                                                       const std::optional<QString>& header,
                                                       const std::vector<QWidget*>& above,
                                                       SettingsCardView* card,
                                                       const std::vector<QWidget*>& below) {
  if (header) {
    QLabel* headerLabel = makeGroupHeader(*header);
    appendWithLabelHandling(stack, headerLabel);
    stack->setCustomSpacing(kHeaderSpacing, headerLabel);
  }
  for (QWidget* view : above) {
    appendWithLabelHandling(stack, view);
    stack->setCustomSpacing(kHeaderSpacing, view);
  }
  stack->addArrangedSubview(card, true);
  // The last view so far carries the gap that ends the group. With one caption below, the card
  // gets 6 and the caption 18; with nothing below, the card itself gets 18.
  QWidget* last = card;
  for (QWidget* view : below) {
    stack->setCustomSpacing(kHeaderSpacing, last);
    appendWithLabelHandling(stack, view);
    last = view;
  }
  stack->setCustomSpacing(kGroupSpacing, last);
  return card;
}

SettingsCardView* SettingsPaneViewController::addGroup(const std::optional<QString>& header,
                                                       const std::vector<QWidget*>& above,
                                                       SettingsCardView* card,
                                                       const std::vector<QWidget*>& below) {
  return addGroup(contentStack_, header, above, card, below);
}

SettingsCardView* SettingsPaneViewController::addGroup(const std::optional<QString>& header,
                                                       SettingsCardView* card,
                                                       const std::optional<QString>& caption) {
  std::vector<QWidget*> below;
  if (caption) below.push_back(makeCaption(*caption));
  return addGroup(contentStack_, header, {}, card, below);
}

}  // namespace quorvel
