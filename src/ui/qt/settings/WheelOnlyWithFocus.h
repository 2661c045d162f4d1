// Settings controls that change their value on the wheel (popups, spin boxes, sliders) take the
// wheel only while they have the keyboard focus; otherwise it scrolls the pane around them, so
// scrolling through a pane never changes a setting. Every settings pane guards its controls; a
// control made after the pane's content guards itself. Main thread only.
#pragma once

class QWidget;

namespace quorvel {

// Guards one control; guarding it again changes nothing. The wheel no longer gives it the focus.
void takeWheelOnlyWithFocus(QWidget* control);
// Guards every popup, spin box and slider below root; scroll bars, which the wheel is for, stay as
// they are.
void takeWheelOnlyWithFocusBelow(QWidget* root);

}  // namespace quorvel
