// Alerts shown to the user: a title, a message and buttons. The desktop shell presents them as
// dialogs; code that must tell the user something depends only on this interface.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

struct Alert {
  enum class Style { informational, warning, critical };
  Style style = Style::informational;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Called on the main queue.
  virtual void present(const Alert& alert) = 0;
};

}  // namespace quorvel
