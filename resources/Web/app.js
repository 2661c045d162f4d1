// The shared page script: Markdown rendered in the browser, safely. Text reaches the Markdown
// library only with its angle brackets made inert, so no raw HTML of a note can become markup,
// and links and images are kept only when they lead to the web or to a mail message.
(function () {
  "use strict";

  var allowedProtocols = { "http:": true, "https:": true, "message:": true };

  // Every "<" becomes "&lt;". A ">" stays only as the block-quote marker at the start of a line
  // (after up to three spaces, possibly nested: "> > quoted"), where it cannot close a tag.
  function escapeAngleBrackets(text) {
    var source = text == null ? "" : String(text);
    return source
      .split("\n")
      .map(function (line) {
        var quote = /^(?: {0,3}>)+/.exec(line);
        var prefix = quote ? quote[0] : "";
        var rest = line.slice(prefix.length);
        return prefix + rest.replace(/</g, "&lt;").replace(/>/g, "&gt;");
      })
      .join("\n");
  }

  // HTML of the Markdown text, or "" when no Markdown library is loaded. The caller escapes first.
  function parseMarkdown(text) {
    if (!window.marked || typeof window.marked.parse !== "function") return "";
    try {
      return window.marked.parse(text == null ? "" : String(text));
    } catch (error) {
      return "";
    }
  }

  function isAllowedURL(value) {
    if (value == null) return false;
    try {
      var url = new URL(value, window.location.href);
      return allowedProtocols[url.protocol] === true;
    } catch (error) {
      return false;
    }
  }

  // Links keep their text but lose the element when their target, resolved against the page, is
  // not http, https or message; such images go entirely. Relative links ("/item/…") resolve to
  // this page's origin and stay. Links that stay never hand this page to the opened one.
  function sanitizeLinksAndImages(element) {
    if (!element || typeof element.querySelectorAll !== "function") return;
    Array.prototype.slice.call(element.querySelectorAll("a")).forEach(function (link) {
      if (isAllowedURL(link.getAttribute("href"))) {
        link.setAttribute("rel", "noopener noreferrer");
        return;
      }
      var parent = link.parentNode;
      if (!parent) return;
      while (link.firstChild) parent.insertBefore(link.firstChild, link);
      parent.removeChild(link);
    });
    Array.prototype.slice.call(element.querySelectorAll("img")).forEach(function (image) {
      if (isAllowedURL(image.getAttribute("src"))) {
        image.setAttribute("referrerpolicy", "no-referrer");
        return;
      }
      if (image.parentNode) image.parentNode.removeChild(image);
    });
  }

  // The Markdown text rendered into the element; without a Markdown library, the text as text.
  function renderMarkdownInto(element, text) {
    if (!element) return;
    var html = parseMarkdown(escapeAngleBrackets(text));
    if (html === "") {
      element.textContent = text == null ? "" : String(text);
      return;
    }
    element.innerHTML = html;
    sanitizeLinksAndImages(element);
  }

  window.escapeAngleBrackets = escapeAngleBrackets;
  window.parseMarkdown = parseMarkdown;
  window.sanitizeLinksAndImages = sanitizeLinksAndImages;
  window.renderMarkdownInto = renderMarkdownInto;
})();
