// An HTML original as the preview shows it: the page (already made safe by the content loader) in
// a rich-text browser that runs no script, never navigates and never reads a file or the network
// on its own: links go to the Markdown pages' link policy, images are left out. Reports its
// scrolling under originalPreviewScrollView. Main queue.
#pragma once

#include <string>

#include <QTextBrowser>

#include "ui/markdown/MarkdownLinkPolicy.h"
#include "ui/qt/markdown/MarkdownView.h"

namespace quorvel {

class OriginalHtmlPageView final : public QTextBrowser {
  Q_OBJECT

 public:
  OriginalHtmlPageView(const std::string& page, const MarkdownView::Services& services,
                       QWidget* parent = nullptr);

  QVariant loadResource(int type, const QUrl& name) override;

 private:
  MarkdownLinkPolicy policy_;
};

}  // namespace quorvel
