// One message of the chat as a bubble: the user's prompts on the right, the answers on the left, at
// most the width the list allows. A prompt and a streaming answer are plain selectable text (the
// streamed text is never parsed); a finished answer is the citation view; an answer in work shows
// the thinking bubble and no actions. Under the text: the edit action of the last prompt and the
// copy action (a two-item menu for an answer with citations). Everything comes from its fields and
// goes back through their closures. Main thread.
#pragma once

#include <functional>
#include <optional>

#include <QWidget>

#include "knowledge/chat/ChatModel.h"
#include "ui/chat/ChatPaneRules.h"
#include "ui/qt/chat/CitationMarkdownTextView.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace quorvel {

class ChatThinkingBubble;

class ChatMessageRow final : public QWidget {
  Q_OBJECT

 public:
  struct Fields {
    ChatMessage message;
    std::optional<ChatThinkingState> thinkingState;
    double maxBubbleWidth = 0;
    bool isLastUserMessage = false;
    bool isEditingDisabled = false;
    std::function<void(bool includeCitations)> onCopy;
    std::function<void()> onEdit;
  };

  enum class ContentKind { plainText, citationText, thinking };

  ChatMessageRow(Fields fields, const CitationMarkdownTextView::Services& services,
                 QWidget* parent = nullptr);

  // Draws the row again for the new fields; the closures are always taken.
  void setFields(Fields fields);
  const Fields& fields() const { return fields_; }

  ContentKind contentKind() const { return contentKind_; }
  QFrame* bubble() const { return bubble_; }
  QLabel* plainTextLabel() const { return plainText_; }
  CitationMarkdownTextView* citationView() const { return citationView_; }
  ChatThinkingBubble* thinkingBubble() const { return thinking_; }
  // Null when not shown.
  QWidget* actionRow() const { return actionRow_; }
  QToolButton* editButton() const { return edit_; }
  QToolButton* copyButton() const { return copy_; }
  // How many times the content was built anew.
  int contentBuilds() const { return contentBuilds_; }

 private:
  void rebuild(const Fields& previous, bool first);
  void buildContent();
  void buildActions();
  int textWidth() const;

  const CitationMarkdownTextView::Services& services_;
  Fields fields_;
  ContentKind contentKind_ = ContentKind::plainText;
  QHBoxLayout* outer_ = nullptr;
  QFrame* bubble_ = nullptr;
  QVBoxLayout* bubbleLayout_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* plainText_ = nullptr;
  CitationMarkdownTextView* citationView_ = nullptr;
  ChatThinkingBubble* thinking_ = nullptr;
  QWidget* actionRow_ = nullptr;
  QToolButton* edit_ = nullptr;
  QToolButton* copy_ = nullptr;
  int contentBuilds_ = 0;
};

// A freedesktop theme icon for a symbol name of the chat views; a button without one keeps its
// text. The symbol name is kept as the button's "symbolName" property.
void setChatSymbol(QToolButton& button, std::string_view symbolName, std::string_view fallbackText);

}  // namespace quorvel
