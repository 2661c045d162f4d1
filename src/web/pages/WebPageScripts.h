// The fixed scripts the server writes inline into its pages. Each runs under the page's policy
// (its tag carries the "{{CSP_NONCE}}" placeholder) and leans on the shared page script for
// Markdown: untrusted text reaches the page only as textContent or through that renderer.
#pragma once

#include <string_view>

namespace quorvel::web_pages {

// The timeline's detail pane: from 1200 px on, a plain click on an item link shows the item beside
// the list (the previous load aborted) and stars it through the JSON star route; narrower windows
// keep ordinary links.
std::string_view timelineDetailPaneScript();

// The item page: the content and the summary rendered from their raw text, and the two copy
// buttons.
std::string_view itemPageScript();

}  // namespace quorvel::web_pages
