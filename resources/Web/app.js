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
  // this page's origin and stay. Links that stay never hand this page to the opened one. No image
  // is loaded from another host than the page's own (a note could make the browser ask any
  // address of this machine or its network): it becomes a link to its address, with its text.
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
      var source = image.getAttribute("src");
      var parent = image.parentNode;
      if (!isAllowedURL(source)) {
        if (parent) parent.removeChild(image);
        return;
      }
      var url = new URL(source, window.location.href);
      if (url.origin === window.location.origin) {
        image.setAttribute("referrerpolicy", "no-referrer");
        return;
      }
      if (!parent) return;
      var description = image.getAttribute("alt") || url.href;
      if (parent.closest && parent.closest("a")) {
        parent.replaceChild(document.createTextNode(description), image);
        return;
      }
      var link = document.createElement("a");
      link.setAttribute("href", url.href);
      link.setAttribute("rel", "noopener noreferrer");
      link.textContent = description;
      parent.replaceChild(link, image);
    });
  }

  // The HTML, made safe while it is inert (a template's content loads nothing), as the element's
  // content.
  function setSanitizedHTML(element, html) {
    var template = document.createElement("template");
    template.innerHTML = html;
    sanitizeLinksAndImages(template.content);
    element.replaceChildren(template.content);
  }

  // The Markdown text rendered into the element; without a Markdown library, the text as text.
  function renderMarkdownInto(element, text) {
    if (!element) return;
    var html = parseMarkdown(escapeAngleBrackets(text));
    if (html === "") {
      element.textContent = text == null ? "" : String(text);
      return;
    }
    setSanitizedHTML(element, html);
  }

  window.escapeAngleBrackets = escapeAngleBrackets;
  window.parseMarkdown = parseMarkdown;
  window.sanitizeLinksAndImages = sanitizeLinksAndImages;
  window.setSanitizedHTML = setSanitizedHTML;
  window.renderMarkdownInto = renderMarkdownInto;
})();
