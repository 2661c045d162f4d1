// The walkthrough's card as the coordinator drives it: made for one tip with a look and two
// handlers, shown at an anchor, faded in, closed. The Qt layer draws it (QtWalkthroughCard); tests
// pass recording cards. Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/window/MainWindowPanes.h"
#include "app/window/TipEngine.h"

namespace quorvel {

// The two looks of the cards and of their buttons: the standard one of the manual tour and the
// lighter one of the onboarding's excerpt.
enum class WalkthroughStyle { standard, excerpt };

struct WalkthroughCardContent {
  std::string title;
  std::string message;
  // One button per action, in order; none hides the button row.
  std::vector<TipAction> actions;
};

class WalkthroughCardView {
 public:
  struct Handlers {
    // A button was pressed: its action's identifier.
    std::function<void(const std::string& actionIdentifier)> actionPressed;
    // The card was closed by anything but close() (the window system, its parent going away).
    std::function<void()> closedFromOutside;
  };

  virtual ~WalkthroughCardView() = default;

  // Shows the card at the anchor's edge; it stays until close() is called.
  virtual void show(const WalkthroughAnchor& anchor) = 0;
  virtual bool isShown() const = 0;
  // Brings a shown card from transparent to opaque in 0.18 s; nothing for a card not shown.
  virtual void fadeIn() = 0;
  // The owner's closing: never reported to closedFromOutside.
  virtual void close() = 0;
};

using WalkthroughCardFactory = std::function<std::unique_ptr<WalkthroughCardView>(
    const WalkthroughCardContent& content, WalkthroughStyle style, WalkthroughCardView::Handlers handlers)>;

}  // namespace quorvel
