// The allow-list rebuild of untrusted HTML: structure, lists, tables, links, images and code kept
// with their few attributes; every element that runs, styles, embeds or submits dropped with its
// content; unknown elements unwrapped; links and images through the page rules (local images only
// of the page's folder); and pages nested far deeper than any stack could walk.
#include "ui/preview/HtmlSanitizer.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

std::string clean(std::string html, HtmlSanitizer::Options options = {}) {
  return HtmlSanitizer::sanitize(std::move(html), options);
}

HtmlSanitizer::Options pageAt(const char* fileURL, bool keepsRemoteImages = false) {
  return {Url::parse(fileURL), keepsRemoteImages};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(HtmlSanitizerTest, KeepsStructureWithOnlyItsAttributes) {
  struct Case {
    std::string html;
    std::string sanitized;
  };
  const Case cases[] = {
      {"<h1 class=\"t\" style=\"color:red\">Title</h1><p id=x>One &amp; <b>two</b> &lt;3</p>",
       "<h1>Title</h1><p>One &amp; <b>two</b> &lt;3</p>"},
      {"<ol start=\"3\" type=\"a\"><li title=\"first\">a</li><li>b</ol><ul><li>c</ul>",
       "<ol start=\"3\"><li title=\"first\">a</li><li>b</li></ol><ul><li>c</li></ul>"},
      {"<ol start=\"x\"><li>a</ol>", "<ol><li>a</li></ol>"},
      {"<table><tr><td colspan=\"2\" rowspan=\"100\">a</td><td colspan=\"0\">b</td>"
       "<th rowspan=\"101\" colspan=\" 3 \">c</th></tr></table>",
       "<table><tbody><tr><td colspan=\"2\" rowspan=\"100\">a</td><td>b</td><th colspan=\"3\">c</th></tr>"
       "</tbody></table>"},
      {"<pre><code class=\"lang-cpp\">if (a &lt; b)\n  x();</code></pre>",
       "<pre><code>if (a &lt; b)\n  x();</code></pre>"},
      {"line<br clear=all>next<hr>", "line<br>next<hr>"},
      // A form gives its text, never its controls.
      {"<form action=\"https://x.example/post\"><p>kept</p><label>Name <input "
       "name=n></label><button>Go</button>"
       "</form>",
       "<p>kept</p>Name "},
      // Unknown and custom elements give their content only.
      {"<center><font color=red>old</font></center><my-card data-x=1>card</my-card>", "oldcard"},
      {"<p>a<!-- hidden --></p>", "<p>a</p>"},
      // A whole page: the head goes, the body's content stays.
      {"<!DOCTYPE html><html><head><title>T</title><style>p{}</style></head><body onload=\"x()\"><p>b</p>"
       "</body></html>",
       "<p>b</p>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(clean(c.html), c.sanitized);
  }
}

TEST(HtmlSanitizerTest, DropsEveryActiveElementWithItsContent) {
  const char* dropped[] = {
      "<script>alert(1)</script>",
      "<style>body{display:none}</style>",
      "<iframe src=\"https://x.example\">fallback</iframe>",
      "<frameset><frame src=\"a.html\"></frameset>",
      "<object data=\"a.swf\">fallback</object>",
      "<embed src=\"a.swf\">",
      "<form action=\"https://x.example\"><input name=q value=v><button>Go</button>"
      "<select><option>o</option></select><textarea>t</textarea></form>",
      "<input type=\"password\">",
      "<svg><script>alert(1)</script><a href=\"https://x.example\">s</a></svg>",
      "<math><mi>x</mi></math>",
      "<template><p>t</p></template>",
      "<noscript><p>n</p></noscript>",
      "<meta http-equiv=\"refresh\" content=\"0;url=https://x.example\">",
      "<link rel=\"stylesheet\" href=\"https://x.example/a.css\">",
      "<base href=\"https://x.example/\">",
  };
  for (const char* html : dropped) {
    SCOPED_TRACE(html);
    EXPECT_EQ(clean(std::string("<p>before</p>") + html + "<p>after</p>"), "<p>before</p><p>after</p>");
  }
}

TEST(HtmlSanitizerTest, LinksFollowThePageRules) {
  struct Case {
    std::string html;
    HtmlSanitizer::Options options;
    std::string sanitized;
  };
  const Case cases[] = {
      {"<a href=\"https://x.example/a?b=1&amp;c=2\" title=\"T\" target=_blank onclick=\"x()\">web</a>",
       {},
       "<a href=\"https://x.example/a?b=1&amp;c=2\" title=\"T\">web</a>"},
      {"<a href=\"mailto:a@x.example\">mail</a>", {}, "<a href=\"mailto:a@x.example\">mail</a>"},
      {"<a href=\"javascript:alert(1)\">js</a>", {}, "js"},
      {"<a href=\" JaVaScRiPt:alert(1)\">js</a>", {}, "js"},
      {"<a href=\"data:text/html,<script>x</script>\">data</a>", {}, "data"},
      {"<a href=\"file:///etc/passwd\">file</a>", {}, "file"},
      {"<a name=\"top\">anchor</a>", {}, "anchor"},
      // Relative links resolve against the page; a file beside it is not followed.
      {"<a href=\"other.html\">sibling</a>", pageAt("file:///home/u/Notes/page.html"), "sibling"},
      {"<a href=\"/about\">rel</a>", {}, "rel"},
      {"<a href=\"https://x.example/\">a &quot;quoted&quot; <i>label</i></a>",
       {},
       "<a href=\"https://x.example/\">a &quot;quoted&quot; <i>label</i></a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(clean(c.html, c.options), c.sanitized);
  }
}

TEST(HtmlSanitizerTest, ImagesFollowThePageRules) {
  const auto page = pageAt("file:///home/u/Notes/page.html");
  struct Case {
    std::string html;
    HtmlSanitizer::Options options;
    std::string sanitized;
  };
  const Case cases[] = {
      {"<img src=\"a.png\" onerror=\"alert(1)\" alt=\"A\" width=9>", page,
       "<img src=\"tessaro-local://file?path=%2Fhome%2Fu%2FNotes%2Fa.png\" alt=\"A\" />"},
      {"<img src=\"img/b%20c.png\">", page,
       "<img src=\"tessaro-local://file?path=%2Fhome%2Fu%2FNotes%2Fimg%2Fb%2520c.png\" alt=\"\" />"},
      // Outside the page's folder, or with no page to be relative to: no image.
      {"<img src=\"../secret.png\">", page, ""},
      {"<img src=\"file:///etc/x.png\">", page, ""},
      {"<img src=\"a.png\">", {}, ""},
      {"<img src=\"tessaro-local://file?path=%2Fetc%2Fx.png\">", page, ""},
      {"<img src=\"javascript:alert(1)\">", page, ""},
      {"<img alt=\"none\">", page, ""},
      {"<img src=\"data:image/png;base64,iVBO\">", {}, "<img src=\"data:image/png;base64,iVBO\" alt=\"\" />"},
      {"<img src=\"data:image/svg+xml,<svg onload=x>\">", {}, ""},
      // Remote images only for a viewer that loads them itself; otherwise a link.
      {"<img src=\"https://x.example/a.png\" alt=\"Lead\">",
       {},
       "<a href=\"https://x.example/a.png\">[Image: Lead]</a>"},
      {"<img src=\"https://x.example/a.png\" alt=\"Lead\">",
       {std::nullopt, true},
       "<img src=\"https://x.example/a.png\" alt=\"Lead\" />"},
      // An address with a quote cannot leave its attribute.
      {"<img src='https://x.example/a.png\" onerror=\"x'>",
       {std::nullopt, true},
       "<img src=\"https://x.example/a.png%22%20onerror=%22x\" alt=\"\" />"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(clean(c.html, c.options), c.sanitized);
  }
}

TEST(HtmlSanitizerTest, DeepNestingIsFlattenedWithoutExhaustingTheStack) {
  constexpr int kLevels = 100'000;
  std::string html;
  html.reserve(kLevels * 11 + 16);
  for (int i = 0; i < kLevels; ++i) html += "<div>";
  html += "deep";
  for (int i = 0; i < kLevels; ++i) html += "</div>";
  const std::string sanitized = clean(html);
  EXPECT_EQ(occurrences(sanitized, "<div>"), HtmlSanitizer::kMaxNesting);
  EXPECT_EQ(occurrences(sanitized, "</div>"), HtmlSanitizer::kMaxNesting);
  EXPECT_NE(sanitized.find(">deep<"), std::string::npos);

  // Unknown elements between do not count, and what is flattened keeps its text.
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += "<span><x-a>";
  mixed += "t";
  const std::string flat = clean(mixed);
  EXPECT_EQ(occurrences(flat, "<span>"), HtmlSanitizer::kMaxNesting);
  EXPECT_EQ(occurrences(flat, "</span>"), HtmlSanitizer::kMaxNesting);
  EXPECT_NE(flat.find('t'), std::string::npos);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
