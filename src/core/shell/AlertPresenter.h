// Folder core/shell/: the interfaces the desktop shell puts its widgets behind (alerts, the export sheet,
// the folder picker, the clipboard, software updates, the add-source flows), the build's and version's
// facts, and the observer helpers. It includes only platform/ and core/.
//
// Alerts shown to the user: a title, a message and buttons. The desktop shell presents them as
// dialogs; code that must tell the user something depends only on this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

struct Alert {
  enum class Style { informational, warning, critical };
  Style style = Style::informational;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  // A list to pick one entry from, shown under its label above the buttons; the first entry starts
  // selected.
  struct ChoiceList {
    std::string label;
    std::vector<std::string> entries;
    bool operator==(const ChoiceList&) const = default;
  };
  std::optional<ChoiceList> choiceList = std::nullopt;
  // The answer given when the alert is closed without a button (Escape, the window's close); an
  // index past the buttons tells such a close apart from every button. Absent: as the last button.
  std::optional<std::size_t> closeChoice = std::nullopt;
  // A masked one-line field (a password) under the message, empty at first; what was typed comes
  // back with the answer. Presenters never log or keep it.
  struct SecureInput {
    std::string placeholder;
    bool operator==(const SecureInput&) const = default;
  };
  std::optional<SecureInput> secureInput = std::nullopt;
};

// What an alert waits for: the user of the whole application, or of the application's window when
// one is open (of the whole application otherwise).
enum class AlertModality { application, window };

// The button that closed an alert and, for an alert with a non-empty choice list, the entry
// selected when it closed; for an alert with a secure input, the text in it when it closed.
struct AlertAnswer {
  std::size_t buttonIndex = 0;
  std::optional<std::size_t> choiceIndex;
  std::optional<std::string> secureText = std::nullopt;
  bool operator==(const AlertAnswer&) const = default;
};

class AlertPresenter {
 public:
  // Receives the index in Alert::buttons of the button that closed the alert, on the main queue.
  using ChoiceHandler = std::function<void(std::size_t buttonIndex)>;

  virtual ~AlertPresenter() = default;

  // Called on the main queue. Returns at once, without waiting for the user, so the main queue
  // never blocks on a dialog; onChoice, when given, is called once the user has chosen.
  virtual void present(const Alert& alert, ChoiceHandler onChoice) = 0;
  // For alerts whose buttons only close them.
  void present(const Alert& alert) { present(alert, nullptr); }
  // As present, but attached as a sheet to the application's window: the active one, else the
  // first visible one. False, and nothing shown, when no window is open. Presenters without
  // windows of their own show it as present does.
  virtual bool presentSheet(const Alert& alert, ChoiceHandler onChoice) {
    present(alert, std::move(onChoice));
    return true;
  }

  // A notice that holds no window: the windows stay usable while it is up, until its button closes
  // it or the program takes it back (dismissNotice) once what it tells is over. Answers the id to
  // take it back by. Presenters without such notices show it as present does and take nothing back.
  virtual std::uint64_t presentNotice(const Alert& alert);
  // Closes the notice when it is still up; nothing otherwise.
  virtual void dismissNotice(std::uint64_t /*noticeId*/) {}

  using AnswerHandler = std::function<void(AlertAnswer)>;
  // As present or presentSheet, by the modality, handing back the whole answer. Presenters that
  // show no list answer with its first entry; those that show no secure input, with empty text.
  virtual void presentForAnswer(const Alert& alert, AlertModality modality, AnswerHandler onAnswer);
};

// Presents the alert and resumes on the awaiting coroutine's executor with the index of the button
// that closed it. Call on the main queue.
asio::awaitable<std::size_t> presentAwaitingChoice(AlertPresenter& presenter, Alert alert);
// The same with the modality, resuming with the button and the list's selected entry.
asio::awaitable<AlertAnswer> presentAwaitingChoice(AlertPresenter& presenter, Alert alert,
                                                   AlertModality modality);

}  // namespace quorvel
