// What an answer in work shows in place of its text: a small spinner with the phase of the work
// ("Collecting relevant data…", "Preparing final response…", or "Thinking" with the reasoning seen
// so far beneath it, at most 18 lines and 260 points high). Its text is selectable. Main thread.
#pragma once

#include <QWidget>

#include "knowledge/chat/ChatModel.h"
#include "ui/chat/ChatPaneRules.h"

class QLabel;
class QProgressBar;

namespace quorvel {

class ChatThinkingBubble final : public QWidget {
  Q_OBJECT

 public:
  explicit ChatThinkingBubble(const ChatThinkingState& state, QWidget* parent = nullptr);

  void setState(const ChatThinkingState& state);
  const ChatThinkingPresentation& presentation() const { return presentation_; }
  QLabel* statusLabel() const { return status_; }
  // Hidden outside the reasoning phase.
  QLabel* thoughtLabel() const { return thought_; }
  QProgressBar* spinner() const { return spinner_; }

 private:
  ChatThinkingPresentation presentation_;
  QProgressBar* spinner_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* thought_ = nullptr;
};

}  // namespace quorvel
