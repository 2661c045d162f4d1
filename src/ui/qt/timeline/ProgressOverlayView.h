// The start-up progress card that floats at the top of the timeline: a title, a detail line shown
// only when there is one, a bar that runs indeterminate until a fraction is known, and a close
// button. Main thread only.
#pragma once

#include <QFrame>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QToolButton;

namespace quorvel {

class ProgressOverlayView final : public QFrame {
 public:
  explicit ProgressOverlayView(QWidget* parent = nullptr);

  // Run by the close button, when set.
  std::function<void()> onClose;

  void setDismissHidden(bool hidden);
  // An absent or empty detail hides its line; no percent makes the bar indeterminate, else it
  // shows percent times 100, clamped to 0 to 100.
  void update(const std::string& title, const std::optional<std::string>& detail,
              std::optional<double> percent);

  QLabel& titleLabel() const { return *title_; }
  QLabel& detailLabel() const { return *detail_; }
  QProgressBar& progressBar() const { return *bar_; }
  QToolButton& closeButton() const { return *close_; }

 private:
  QLabel* title_;
  QLabel* detail_;
  QProgressBar* bar_;
  QToolButton* close_;
};

}  // namespace quorvel
