/*
 * Holds two browser scripts as raw string literals and hands them out as views for the server to
 * write into its HTML. The first listens for clicks on the whole document, marks the clicked link
 * active, fetches its item as JSON and builds the pane from DOM nodes; starring posts to the
 * server, then repaints the pane's button and the list row. The second runs once over markup
 * already in the page, swaps raw text for rendered Markdown and wires the copy buttons. The
 * scripts share no state, but both depend on the ids, class names and attributes the pages write,
 * so these must change together.
 */
#include "web/pages/WebPageScripts.h"

namespace quorvel::web_pages {

namespace {

// The "js" delimiter is needed: the media query ends in a parenthesis and a quote, which would
// close a plain raw literal. loadItem aborts the load in flight, and its handlers test their own
// controller's signal, so a late answer for one item cannot overwrite the card of the next.
// apiJSON reads the body as text before parsing it, so a 500 with the body "busy" shows "Error:
// busy", and one with no body "Error: HTTP 500"; a 401 sends the browser to /login. originalLink
// returns null for schemes other than http, https and message, so a "javascript:" URL gets no
// button.
constexpr std::string_view kTimelineDetailPaneScript = R"js(<script nonce="{{CSP_NONCE}}">
(function () {
  "use strict";
  var pane = document.getElementById("timeline-detail");
  if (!pane) return;
  // The same limit as the style sheet's, so the pane is only filled while it is visible.
  var wide = window.matchMedia("(min-width: 1200px)");
  var activeLink = null;
  var activeUUID = "";
  var inFlight = null;

  function trimmed(value) {
    return value == null ? "" : String(value).trim();
  }

  function clear(element) {
    while (element.firstChild) element.removeChild(element.firstChild);
  }

  function box(className, text) {
    var element = document.createElement("div");
    element.className = className;
    element.textContent = text;
    return element;
  }

  function showCard(className, text) {
    clear(pane);
    pane.appendChild(box(className, text));
  }

  function errorMessage(error) {
    return error && error.message ? trimmed(error.message) : "";
  }

  function apiJSON(url, options) {
    var init = options || {};
    init.credentials = "same-origin";
    return fetch(url, init).then(function (response) {
      return response.text().then(function (body) {
        var payload = null;
        if (body !== "") {
          try {
            payload = JSON.parse(body);
          } catch (error) {
            payload = null;
          }
        }
        if (response.status === 401) {
          window.location.href = "/login";
          throw new Error("Unauthorized");
        }
        if (!response.ok) {
          if (payload && typeof payload.error === "string" && payload.error !== "") {
            throw new Error(payload.error);
          }
          throw new Error(body !== "" ? body : "HTTP " + response.status);
        }
        return payload;
      });
    });
  }

  function displayDate(text) {
    if (typeof text !== "string" || text === "") return "";
    var date = new Date(text);
    if (isNaN(date.getTime())) return text;
    return date.toLocaleString();
  }

  function isPlainClick(event) {
    return !event.defaultPrevented && event.button === 0 && !event.metaKey && !event.ctrlKey &&
      !event.shiftKey && !event.altKey;
  }

  function setActive(link, uuid) {
    if (activeLink) activeLink.classList.remove("active");
    activeLink = link;
    activeUUID = uuid;
    link.classList.add("active");
  }

  function rowLink(uuid) {
    var links = document.querySelectorAll("a.timeline-item-link[data-uuid]");
    for (var index = 0; index < links.length; index += 1) {
      if (links[index].getAttribute("data-uuid") === uuid) return links[index];
    }
    return null;
  }

  function updateRowStar(uuid, starred) {
    var link = rowLink(uuid);
    var row = link ? link.closest(".item-row") : null;
    if (!row) return;
    var mark = row.querySelector("span.star");
    if (starred && !mark) {
      mark = document.createElement("span");
      mark.className = "star";
      mark.title = "Starred";
      mark.textContent = "\u2605";
      var icon = row.querySelector("span.source-icon");
      var before = icon || link;
      before.parentNode.insertBefore(mark, before);
    } else if (!starred && mark) {
      mark.parentNode.removeChild(mark);
    }
  }

  function originalLink(item) {
    var candidate = "";
    if (typeof item.openOriginalURL === "string" && item.openOriginalURL !== "") {
      candidate = item.openOriginalURL.trim();
    } else if (typeof item.url === "string" && item.url !== "") {
      candidate = item.url.trim();
    }
    if (candidate === "") return null;
    var url;
    try {
      url = new URL(candidate, window.location.href);
    } catch (error) {
      return null;
    }
    var protocol = url.protocol.toLowerCase();
    if (protocol !== "http:" && protocol !== "https:" && protocol !== "message:") return null;
    var link = document.createElement("a");
    link.className = "button";
    link.textContent = "Open original";
    link.href = url.href;
    link.target = "_blank";
    link.rel = "noreferrer noopener";
    return link;
  }

  function section(name, markdown) {
    var card = document.createElement("div");
    card.className = "card";
    card.style.marginTop = "14px";
    var heading = document.createElement("div");
    heading.style.fontSize = "13px";
    heading.style.fontWeight = "600";
    heading.style.marginBottom = "8px";
    heading.textContent = name;
    var body = document.createElement("div");
    body.className = "markdown";
    card.appendChild(heading);
    card.appendChild(body);
    if (typeof window.renderMarkdownInto === "function") {
      window.renderMarkdownInto(body, markdown);
    } else {
      body.textContent = markdown;
    }
    return card;
  }

  function renderItem(uuid, item) {
    clear(pane);
    var header = document.createElement("div");
    header.className = "card";
    var title = box("timeline-detail-title", item.title == null ? "" : String(item.title));
    var date = box("muted", displayDate(item.modifiedAt));
    date.style.fontSize = "12px";
    date.style.marginTop = "4px";
    var actions = document.createElement("div");
    actions.className = "row";
    actions.style.justifyContent = "flex-end";
    actions.style.marginTop = "12px";
    var status = box("muted", "");
    status.style.fontSize = "12px";
    status.style.marginTop = "8px";
    status.hidden = true;

    function setStatus(message) {
      var text = trimmed(message);
      status.textContent = text;
      status.hidden = text === "";
    }

    var starred = item.isStarred === true;
    var star = document.createElement("button");
    star.type = "button";
    star.className = "secondary";
    function drawStar() {
      star.textContent = starred ? "\u2605 Starred" : "\u2606 Star";
      star.title = starred ? "Unstar" : "Star";
      star.setAttribute("aria-pressed", starred ? "true" : "false");
    }
    drawStar();
    star.addEventListener("click", function () {
      star.disabled = true;
      setStatus("");
      var wanted = !starred;
      apiJSON("/api/items/" + encodeURIComponent(uuid) + "/star", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ starred: wanted })
      })
        .then(function (answer) {
          starred = answer && typeof answer.isStarred === "boolean" ? answer.isStarred : wanted;
          drawStar();
          updateRowStar(uuid, starred);
        }, function (error) {
          drawStar();
          setStatus("Error: " + (errorMessage(error) || "Failed to update star."));
        })
        .then(function () {
          star.disabled = false;
        });
    });
    actions.appendChild(star);

    var chat = document.createElement("a");
    chat.className = "button secondary";
    chat.textContent = "Chat with item";
    chat.title = "Start a new chat scoped to this item";
    chat.href = "/chat?item=" + encodeURIComponent(uuid);
    actions.appendChild(chat);

    var page = document.createElement("a");
    page.className = "button secondary";
    page.textContent = "Item page";
    page.title = "Open full item page";
    page.href = "/item/" + encodeURIComponent(uuid);
    page.target = "_blank";
    page.rel = "noreferrer noopener";
    actions.appendChild(page);

    var original = originalLink(item);
    if (original) actions.appendChild(original);

    header.appendChild(title);
    header.appendChild(date);
    header.appendChild(actions);
    header.appendChild(status);
    pane.appendChild(header);
    var summary = item.summary == null ? "" : String(item.summary);
    if (summary !== "") pane.appendChild(section("Summary", summary));
    pane.appendChild(section("Content", item.content == null ? "" : String(item.content)));
    pane.scrollTop = 0;
  }

  function loadItem(uuid) {
    if (inFlight) inFlight.abort();
    var controller = new AbortController();
    inFlight = controller;
    showCard("card muted", "Loading\u2026");
    apiJSON("/api/items/" + encodeURIComponent(uuid), { signal: controller.signal }).then(
      function (item) {
        if (controller.signal.aborted) return;
        inFlight = null;
        renderItem(uuid, item || {});
      },
      function (error) {
        if (controller.signal.aborted) return;
        inFlight = null;
        var message = errorMessage(error);
        showCard("card muted", message ? "Error: " + message : "Failed to load item.");
      }
    );
  }

  document.addEventListener("click", function (event) {
    if (!wide.matches || !isPlainClick(event)) return;
    var target = event.target;
    if (!target || typeof target.closest !== "function") return;
    var link = target.closest("a.timeline-item-link[data-uuid]");
    if (!link) return;
    var uuid = link.getAttribute("data-uuid") || "";
    if (uuid === "") return;
    event.preventDefault();
    if (link === activeLink && uuid === activeUUID) return;
    setActive(link, uuid);
    loadItem(uuid);
  });
})();
</script>
)js";

// The raw text is read through textContent, which undoes the server's HTML escaping, and its angle
// brackets are escaped again before parsing, so a tag typed in a note is not handed to the parser
// as markup. The raw block is hidden only after the rendered one is filled: if a helper is missing
// or the parser returns nothing, the reader still sees the plain text. statusGeneration keeps an
// old timer from clearing a newer message: with copies at 0 s and 1.5 s, the first timer fires at
// 2 s, finds generation 1 against 2 and leaves the text until 3.5 s.
constexpr std::string_view kItemPageScript = R"js(<script nonce="{{CSP_NONCE}}">
(function () {
  "use strict";
  var renderer = typeof window.escapeAngleBrackets === "function" &&
    typeof window.parseMarkdown === "function" && typeof window.setSanitizedHTML === "function";

  function render(rawId, targetId) {
    var raw = document.getElementById(rawId);
    var target = document.getElementById(targetId);
    if (!raw || !target || !renderer) return;
    var html = window.parseMarkdown(window.escapeAngleBrackets(raw.textContent));
    if (!html) return;
    window.setSanitizedHTML(target, html);
    raw.style.display = "none";
    target.style.display = "block";
  }
  render("raw-markdown", "markdown");
  render("summary-raw-markdown", "summary-markdown");

  var status = document.getElementById("copy-status");
  var statusGeneration = 0;
  function showStatus(message) {
    if (!status) return;
    statusGeneration += 1;
    var generation = statusGeneration;
    status.textContent = message;
    window.setTimeout(function () {
      if (generation === statusGeneration) status.textContent = "";
    }, 2000);
  }

  function copyWithTextArea(text) {
    var area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.top = "-1000px";
    area.style.left = "-1000px";
    document.body.appendChild(area);
    area.select();
    var copied = false;
    try {
      copied = document.execCommand("copy") === true;
    } catch (error) {
      copied = false;
    }
    document.body.removeChild(area);
    return copied;
  }

  function copy(text) {
    if (text === "") {
      showStatus("Nothing to copy.");
      return;
    }
    function fallback() {
      showStatus(copyWithTextArea(text) ? "Copied." : "Copy failed.");
    }
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function" && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(function () {
        showStatus("Copied.");
      }, fallback);
      return;
    }
    if (copyWithTextArea(text)) {
      showStatus("Copied.");
      return;
    }
    fallback();
  }

  function rawText() {
    var raw = document.getElementById("raw-markdown");
    return raw ? raw.textContent : "";
  }

  var copyMarkdown = document.getElementById("copy-md");
  if (copyMarkdown) {
    copyMarkdown.addEventListener("click", function () {
      copy(rawText());
    });
  }
  var copyPlain = document.getElementById("copy-plain");
  if (copyPlain) {
    copyPlain.addEventListener("click", function () {
      var rendered = document.getElementById("markdown");
      if (rendered && rendered.style.display !== "none") {
        copy(rendered.innerText);
      } else {
        copy(rawText());
      }
    });
  }
})();
</script>
)js";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run. The page
// must write the script after the element with the id timeline-detail: it is looked up once, and
// without it the script returns before adding its click listener. The shared renderer may load
// later, as section looks for it at each render and falls back to plain text. After a star is
// saved, a boolean isStarred in the answer wins over the value asked for, and the row is found
// again by uuid, so the right row changes even if the pane shows another item by then.
std::string_view timelineDetailPaneScript() { return kTimelineDetailPaneScript; }
// Belongs after the elements it uses and after marked.min.js and app.js, the order handleItemPage
// writes: the helpers and buttons are looked up once, as the script starts, so placed earlier it
// would leave the raw text showing and the buttons dead. "Copy as plain text" takes innerText of
// the rendered block when that is visible and the raw text otherwise, so it works without a
// renderer too. The clipboard API is tried only in a secure context, and a refused write falls
// back to selecting a temporary text area, which has to be in the document while it is copied.
std::string_view itemPageScript() { return kItemPageScript; }

}  // namespace quorvel::web_pages
