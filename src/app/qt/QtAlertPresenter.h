// Alerts as Qt message boxes. A box is opened with open(), so presenting never waits for the user
// nor starts a loop of its own; the choice comes back later through the main queue.
#pragma once

#include <QMessageBox>
#include <QPointer>

#include <cstdint>
#include <map>

#include "core/shell/AlertPresenter.h"

class QWidget;

namespace quorvel {
namespace platform {
class MainQueue;
}

class QtAlertPresenter final : public AlertPresenter {
 public:
  // Choices are handed to onChoice on mainQueue (the program's shared one when null).
  explicit QtAlertPresenter(platform::MainQueue* mainQueue = nullptr);

  using AlertPresenter::present;
  // An icon for the style; the alert's buttons in their order (an "OK" when it names none), the
  // first the default and the last the one Escape presses. The box deletes itself once closed;
  // onChoice is called once, with the index of the button that closed it (the last when it was
  // closed otherwise). It opens centred over the window it belongs to: while a window-modal dialog
  // is up, as that dialog's own and modal to it, else modal to the application.
  void present(const Alert& alert, ChoiceHandler onChoice) override;
  // The same box, modal to the window-modal dialog up, else the active window (else the first
  // visible one) only.
  bool presentSheet(const Alert& alert, ChoiceHandler onChoice) override;
  // The same box; a choice list shows as its label over a drop-down list (360 wide, the first
  // entry selected) between the text and the buttons, and its selected entry comes back with the
  // button.
  void presentForAnswer(const Alert& alert, AlertModality modality, AnswerHandler onAnswer) override;
  // The same box as present's, modal to nothing: every window takes input while it is up.
  std::uint64_t presentNotice(const Alert& alert) override;
  void dismissNotice(std::uint64_t noticeId) override;

 private:
  // The window-modal dialog up, else the active window, else the first visible window or dialog
  // that is no alert (menus and tool tips are none); null without one.
  static QWidget* sheetParent();
  // A window of its own when parent is null; modal unless it is a notice.
  QMessageBox* open(const Alert& alert, AnswerHandler onAnswer, QWidget* parent, bool notice = false);

  platform::MainQueue& mainQueue_;
  // The notices up, by id; a closed one has deleted itself.
  std::map<std::uint64_t, QPointer<QMessageBox>> notices_;
  std::uint64_t nextNoticeId_ = 1;
};

}  // namespace quorvel
