// A vertical stack of views with a gap after each that a caller may set per view (the settings
// panes' content column and their cards' rows). Views either fill the stack's width or keep their
// natural width at the leading edge. Main thread only.
#pragma once

#include <QWidget>

#include <unordered_map>
#include <vector>

class QSpacerItem;
class QVBoxLayout;

namespace quorvel {

class SettingsStackView : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsStackView(int spacing, QWidget* parent = nullptr);

  int spacing() const { return spacing_; }
  const std::vector<QWidget*>& arrangedSubviews() const { return views_; }

  // Appends the view (reparenting it); the gap before it is the one set after the previous view,
  // else spacing().
  void addArrangedSubview(QWidget* view, bool fillsWidth);
  // The gap below view, which must be in the stack; replaces spacing() there.
  void setCustomSpacing(int spacing, QWidget* after);
  int customSpacing(QWidget* after) const;
  // Takes every view out of the stack and out of the widget tree (parentless and hidden); the
  // caller decides whether they live on.
  std::vector<QWidget*> takeAll();

 private:
  int spacing_;
  QVBoxLayout* layout_;
  std::vector<QWidget*> views_;
  // gaps_[i] lies between views_[i] and views_[i + 1].
  std::vector<QSpacerItem*> gaps_;
  std::unordered_map<QWidget*, int> customSpacing_;
};

}  // namespace quorvel
