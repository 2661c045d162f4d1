/*
 * Stacks widgets in a box layout, using a fixed spacer item for each gap so that gaps can differ.
 * Appending a view first inserts the spacer after the previous view, sized by that view's custom
 * spacing or the default. The lists of views and spacers must change together, as a view's index
 * is also that of the spacer below it.
 */
#include "ui/qt/settings/SettingsStackView.h"

#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvel {

SettingsStackView::SettingsStackView(int spacing, QWidget* parent)
    : QWidget(parent), spacing_(spacing), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
}

int SettingsStackView::customSpacing(QWidget* after) const {
  const auto found = customSpacing_.find(after);
  return found != customSpacing_.end() ? found->second : spacing_;
}

void SettingsStackView::addArrangedSubview(QWidget* view, bool fillsWidth) {
  if (!views_.empty()) {
    auto* gap = new QSpacerItem(0, customSpacing(views_.back()), QSizePolicy::Minimum, QSizePolicy::Fixed);
    gaps_.push_back(gap);
    layout_->addItem(gap);
  }
  views_.push_back(view);
  layout_->addWidget(view, 0, fillsWidth ? Qt::Alignment() : Qt::AlignLeft);
  view->show();
}

void SettingsStackView::setCustomSpacing(int spacing, QWidget* after) {
  const auto position = std::find(views_.begin(), views_.end(), after);
  if (position == views_.end()) return;
  customSpacing_[after] = spacing;
  const auto index = static_cast<std::size_t>(position - views_.begin());
  // The last view has no spacer yet, so its value is only stored until another view is appended.
  // With three views, index 1 resizes gaps_[1], while index 2 just waits.
  if (index < gaps_.size()) {
    gaps_[index]->changeSize(0, spacing, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout_->invalidate();
  }
}

std::vector<QWidget*> SettingsStackView::takeAll() {
  // Deleting a widget's layout item leaves the widget itself alone.
  while (QLayoutItem* item = layout_->takeAt(0)) delete item;
  gaps_.clear();
  customSpacing_.clear();
  std::vector<QWidget*> taken = std::move(views_);
  views_.clear();
  for (QWidget* view : taken) {
    // A parentless widget that is shown becomes a window. addArrangedSubview() shows a reused view
    // again.
    view->hide();
    view->setParent(nullptr);
  }
  return taken;
}

}  // namespace quorvel
