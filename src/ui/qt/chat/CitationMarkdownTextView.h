// A finished chat answer as formatted, selectable text whose citation markers are links to the cited
// items. The page comes from the Markdown page builder, so the model's text can add no element and
// links keep only allowed schemes; the view loads nothing (remote images stay links, and any
// resource the page asks for is answered with nothing). A click on a citation selects the item in
// the timeline through the select notice, with Alt or Ctrl held opens it; web and mail addresses
// go to the desktop through the item opening; every other link opens nothing. Its size follows its
// text up to the width it is given. Main queue.
#pragma once

#include <string>
#include <vector>

#include <QTextBrowser>

#include <asio/any_io_executor.hpp>

#include "knowledge/chat/ChatRecords.h"
#include "ui/markdown/MarkdownLinkPolicy.h"

namespace quorvel {

class ItemOpening;
namespace platform {
class NotificationCenter;
}

class CitationMarkdownTextView final : public QTextBrowser {
  Q_OBJECT

 public:
  // All outlive the view.
  struct Services {
    platform::NotificationCenter& center;
    ItemOpening& opening;
    MarkdownLinkPolicy::ItemLookup& lookup;
    asio::any_io_executor mainExecutor;
  };

  CitationMarkdownTextView(std::string markdown, std::vector<ChatCitation> citations,
                           std::string selectNotificationName, const Services& services,
                           QWidget* parent = nullptr);

  // Builds the page again only when the text or the citations changed.
  void setMarkdown(std::string markdown, std::vector<ChatCitation> citations);
  // The widest the text may lay out; the view then takes the height its text needs.
  void setMaximumTextWidth(int width);
  int renderCount() const { return renderCount_; }

  // What a click on the link does, with the modifiers held.
  void activateLink(const QUrl& link, Qt::KeyboardModifiers modifiers);

  // Nothing, for every resource: the answer's page never loads an image or a file.
  QVariant loadResource(int type, const QUrl& name) override;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void render();
  void relayout();

  MarkdownLinkPolicy policy_;
  std::string markdown_;
  std::vector<ChatCitation> citations_;
  int maximumTextWidth_ = 400;
  int renderCount_ = 0;
  std::optional<Qt::KeyboardModifiers> clickModifiers_;
};

}  // namespace quorvel
