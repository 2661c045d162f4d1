// The one style sheet of the browser interface: a dark look for every page, held in the program.
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

// The literal ends at the parenthesis followed by css and a quote, so quotes and parentheses in
// the rules need no escaping. Order matters where selectors weigh the same: the plain rules hiding
// .timeline-detail and .chat-mobile-toggle must stay ahead of the media blocks that show them
// again. The chat rules in the 1200px block come before the plain ones, so they win by naming two
// classes: ".chat-layout .chat-messages" sets height to auto over the later 60vh. The source-icon
// classes are paired with the names sourceIcon returns, so rename both together.
constexpr std::string_view kWebStylesheet = R"css(:root { color-scheme: dark; }
body { font-family: -apple-system, system-ui, Helvetica, Arial, sans-serif; margin: 0; padding: 32px 16px; background: #0b0b0c; color: #f2f2f2; }
a { color: #7fb0ff; text-decoration: none; }
a:hover { text-decoration: underline; }
.wrap { max-width: 860px; margin: 0 auto; }
.wrap-wide { max-width: 1600px; margin: 0 auto; }
.card { background: #151517; border: 1px solid #2a2a2d; border-radius: 12px; padding: 18px; }
.muted { color: #b7b7bd; }
.row { display: flex; flex-wrap: wrap; gap: 12px; align-items: center; }
button, .button { display: inline-block; background: #2f6fed; color: #fff; border: 0; border-radius: 10px; padding: 10px 12px; font-size: 14px; cursor: pointer; }
button.secondary, .button.secondary { background: #2a2a2d; }
input, select { font-size: 14px; padding: 10px 12px; border-radius: 10px; border: 1px solid #2a2a2d; background: #0f0f11; color: #f2f2f2; }
.list { margin-top: 16px; }
.day { margin-top: 16px; }
.day > h2 { font-size: 16px; margin: 0 0 10px; }
.part { margin-top: 10px; }
.part > h3 { font-size: 13px; color: #b7b7bd; font-weight: 600; margin: 0 0 6px; padding-bottom: 4px; border-bottom: 1px solid #2a2a2d; }
.items { list-style: none; margin: 0; padding: 0; }
.items > * + * { border-top: 1px solid rgba(255, 255, 255, 0.06); }
.time { font-variant-numeric: tabular-nums; color: #b7b7bd; margin-right: 10px; }
.star { color: #ffd479; }
.item-row { display: flex; flex-wrap: nowrap; gap: 8px; align-items: flex-start; padding: 6px 0; }
.item-row .title { flex: 1; min-width: 0; word-break: break-all; overflow-wrap: anywhere; }
.source-icon { display: inline-flex; align-items: center; justify-content: center; width: 18px; height: 18px; flex: none; }
.source-icon .ph { font-size: 16px; }
.source-icon-safari { color: #7fb0ff; }
.source-icon-chrome, .source-icon-web, .source-icon-bookmark { color: #41d17c; }
.source-icon-youtube { color: #ff5a5a; }
.source-icon-mail { color: #9b8cff; }
.source-icon-rss { color: #ffb24a; }
.source-icon-obsidian { color: #b58bff; }
.source-icon-folder { color: #d6b36b; }
.source-icon-default { color: #b7b7bd; }
.chips { display: flex; flex-wrap: wrap; gap: 6px; }
.chip { display: inline-block; font-size: 12px; padding: 2px 8px; border-radius: 999px; background: #2a2a2d; }
.markdown { line-height: 1.5; overflow-wrap: anywhere; word-break: break-word; }
.markdown h1, .markdown h2, .markdown h3, .markdown h4, .markdown h5, .markdown h6 { margin: 16px 0 8px; }
.markdown p, .markdown ul, .markdown ol, .markdown blockquote { margin: 0 0 12px; }
.markdown ul, .markdown ol { padding-left: 20px; }
.markdown blockquote { border-left: 3px solid #2a2a2d; padding-left: 12px; color: #b7b7bd; }
.markdown pre { background: #0f0f11; border: 1px solid #2a2a2d; border-radius: 10px; padding: 12px; overflow: auto; }
.markdown code { background: rgba(255, 255, 255, 0.06); border-radius: 6px; padding: 1px 4px; }
.markdown pre code { background: none; padding: 0; }
.markdown img { max-width: 100%; border-radius: 8px; }
.markdown table { width: 100%; border-collapse: collapse; margin: 0 0 12px; }
.markdown th, .markdown td { border: 1px solid #2a2a2d; padding: 6px 8px; vertical-align: top; }
.markdown-piece { content-visibility: auto; contain-intrinsic-size: auto 1500px; }
.timeline-item-link.active { color: #7fb0ff; }
.timeline-detail-title { font-size: 18px; font-weight: 700; }
.timeline-detail { display: none; }
@media (min-width: 1200px) {
  .timeline-layout { display: flex; gap: 16px; height: calc(100vh - 64px); }
  .timeline-sidebar { flex: 0 0 clamp(360px, 40%, 720px); min-width: 320px; overflow: auto; }
  .timeline-detail { display: block; flex: 1; min-width: 0; overflow: auto; }
  .chat-layout { height: calc(100vh - 64px); }
  .chat-layout .chat-sidebar { flex: 0 0 clamp(360px, 40%, 720px); min-width: 320px; }
  .chat-layout .chat-messages { height: auto; flex: 1; }
}
.chat-mobile-toggle { display: none; }
.chat-layout { display: flex; gap: 16px; }
.chat-sidebar { flex: 0 0 260px; overflow: auto; }
.chat-sessions { display: flex; flex-direction: column; gap: 8px; }
.chat-session { text-align: left; font-size: 13px; background: #0f0f11; border: 1px solid #2a2a2d; color: #f2f2f2; }
.chat-session:hover { border-color: #3a3a3d; }
.chat-session.active { border-color: #2f6fed; }
.chat-main { flex: 1; min-width: 0; display: flex; flex-direction: column; }
.chat-messages { height: 60vh; overflow: auto; display: flex; flex-direction: column; gap: 14px; }
.chat-composer { margin-top: 12px; }
.chat-msg-role { font-size: 12px; color: #b7b7bd; }
.chat-msg-body { background: #0f0f11; border: 1px solid #2a2a2d; border-radius: 12px; padding: 12px; }
.chat-msg-user .chat-msg-body { background: rgba(47, 111, 237, 0.10); border-color: rgba(47, 111, 237, 0.35); }
.chat-stream { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; font-size: 13px; white-space: pre-wrap; }
@media (max-width: 900px) {
  .chat-mobile-toggle { display: inline-block; }
  .chat-layout { flex-direction: column; }
  .chat-sidebar { flex: none; }
  .chat-messages { height: 55vh; }
  body.chat-view-chat .chat-sidebar { display: none; }
  body.chat-view-sessions .chat-main { display: none; }
}
)css";

}  // namespace

// The view points into the string literal, which lives as long as the program, so callers may keep
// it without copying. It holds the same text that handleStylesheet sends, so both stay in step
// when a rule changes.
std::string_view WebPageBlocks::stylesheet() { return kWebStylesheet; }

// Takes no request, so the answer can't vary with a session, a query or a header: it is the same
// 200 with the whole sheet each time. The body is a fresh string made from the literal, because
// the response holds its own text, so each request costs one copy of the sheet.
HTTPResponse WebPageBlocks::handleStylesheet() {
  return HTTPResponse{200,
                      {{"Content-Type", "text/css; charset=utf-8"},
                       {"Cache-Control", "no-store"},
                       {"Pragma", "no-cache"},
                       {"Expires", "0"}},
                      std::string(kWebStylesheet)};
}

}  // namespace quorvel
