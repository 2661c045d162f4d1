// Runs in the page the user asked to save, injected by the service worker after Readability and
// Turndown: the page's address and title, and its article as Markdown, or the page's own text where
// no article is found. The value of its last expression is what the service worker receives.
(() => {
  const article = readArticle();
  const icon = document.querySelector('link[rel~="icon"][href]');
  const metadata = { extraction: article ? 'readability' : 'page_text' };
  if (article) {
    for (const key of ['byline', 'siteName', 'lang']) {
      if (typeof article[key] === 'string' && article[key].trim()) metadata[key] = article[key].trim();
    }
  }
  return {
    url: location.href,
    title: (article && article.title) || document.title || '',
    content: article ? article.markdown : pageText(),
    favicon: icon ? icon.href : null,
    metadata,
  };

  // Readability changes the document it reads, so it reads a copy, never the page the user sees.
  function readArticle() {
    if (typeof Readability !== 'function' || typeof TurndownService !== 'function') return null;
    try {
      const parsed = new Readability(document.cloneNode(true)).parse();
      if (!parsed || !parsed.content || !(parsed.textContent || '').trim()) return null;
      const turndown = new TurndownService({ headingStyle: 'atx', codeBlockStyle: 'fenced', bulletListMarker: '-' });
      const markdown = turndown.turndown(parsed.content).trim();
      return markdown ? { ...parsed, markdown } : null;
    } catch {
      return null;
    }
  }

  function pageText() {
    const root = document.body || document.documentElement;
    return root ? (root.innerText || root.textContent || '').trim() : '';
  }
})();
