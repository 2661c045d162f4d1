/*
 * Checks URL handling that keeps text as it was written: parsing splits it into components, and
 * joining those components gives back the same characters. Further tests cover the decoded views
 * of host, path and query, the percent coding helpers beneath them, the conversion between file
 * addresses and paths, and the resolving of references against a base. Input that does not fit is
 * answered with nullopt, whereas the plain decoding helper lets malformed escapes through. Much of
 * this is written as tables, where a new case is one more row.
 */
#include "core/net/Url.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Components = Url::Components;

// The components are given by position: scheme, user info, host, port, path, query, fragment.
// Braces mean that a part is absent, which differs from a part whose delimiter is there with no
// text after it: "/a" has no query, "/a?" has one without characters. The path is plain text in
// each row, since a URL has a path even when it is blank.
struct ParseCase {
  std::string text;
  Components components;
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

// The path goes both ways: text to components to text, and components to an equal Url. Letter
// case, a default port and lone delimiters must survive, so parsing may not normalise anything.
TEST_P(UrlParse, SplitsIntoComponentsAndRebuildsTheSameText) {
  const ParseCase& c = GetParam();
  const std::optional<Url> url = Url::parse(c.text);
  ASSERT_TRUE(url.has_value()) << c.text;
  EXPECT_EQ(url->components(), c.components) << c.text;
  EXPECT_EQ(url->absoluteString(), c.text);
  EXPECT_EQ(Url::fromComponents(c.components), url);
}

INSTANTIATE_TEST_SUITE_P(
    Url, UrlParse,
    ::testing::Values(ParseCase{"HTTP://u:p@Example.COM:80/Path/?a=1&b#frag",
                                {"HTTP", "u:p", "Example.COM", "80", "/Path/", "a=1&b", "frag"}},
                      ParseCase{"https://example.com", {"https", {}, "example.com", {}, "", {}, {}}},
                      ParseCase{"https://example.com/", {"https", {}, "example.com", {}, "/", {}, {}}},
                      ParseCase{"https://example.com/a?", {"https", {}, "example.com", {}, "/a", "", {}}},
                      ParseCase{"https://example.com/a#", {"https", {}, "example.com", {}, "/a", {}, ""}},
                      ParseCase{"http://h:/x", {"http", {}, "h", "", "/x", {}, {}}},
                      ParseCase{"http://[FE80::1]:8/x", {"http", {}, "[FE80::1]", "8", "/x", {}, {}}},
                      ParseCase{"http://[v1.AB]/", {"http", {}, "[v1.AB]", {}, "/", {}, {}}},
                      ParseCase{"file:///tmp/x", {"file", {}, "", {}, "/tmp/x", {}, {}}},
                      ParseCase{"mailto:Someone@Example.COM",
                                {"mailto", {}, {}, {}, "Someone@Example.COM", {}, {}}},
                      ParseCase{"example.com/x", {{}, {}, {}, {}, "example.com/x", {}, {}}},
                      ParseCase{"/a//?q#f", {{}, {}, {}, {}, "/a//", "q", "f"}},
                      ParseCase{"//host", {{}, {}, "host", {}, "", {}, {}}},
                      ParseCase{"http://h/a?b?c=d/e#x?y", {"http", {}, "h", {}, "/a", "b?c=d/e", "x?y"}}));

TEST(Url, RefusesWhatTheGrammarRefusesAndTheEmptyText) {
  // The explicit length 10 keeps the NUL after the nine visible characters; without it the string
  // would end before the NUL and be a valid URL. The literal with the two high bytes is split
  // because a hex escape would otherwise take the following "c" as another digit.
  for (const std::string& text : std::vector<std::string>{"", "http://[::1", "a b", " http://a/",
                                                          "http://b\xC3\xBC"
                                                          "cher.de/",
                                                          "http://h/%zz", std::string("http://h/\0", 10)}) {
    EXPECT_EQ(Url::parse(text), std::nullopt) << text;
  }
}

TEST(Url, ComponentsThatDoNotRecomposeGiveNothing) {
  // A path that does not begin with "/" would run into the host.
  EXPECT_EQ(Url::fromComponents({"http", {}, "h", {}, "x", {}, {}}), std::nullopt);
  // Without an authority, a path beginning with "//" would be read as one.
  EXPECT_EQ(Url::fromComponents({"http", {}, {}, {}, "//x", {}, {}}), std::nullopt);
  // Components are expected in encoded form: a raw space is refused, not escaped on the caller's
  // behalf.
  EXPECT_EQ(Url::fromComponents({"http", {}, "h", {}, "/a b", {}, {}}), std::nullopt);
  EXPECT_EQ(Url::fromComponents({}), std::nullopt);
}

// Decoding leaves the letter case alone, so "%41" becomes a capital "A". A host without text and a
// missing host both give nullopt here, although the components tell them apart.
TEST(Url, HostNameIsDecodedWithoutBrackets) {
  EXPECT_EQ(Url::parse("http://ex%41mple.com/")->hostName(), "exAmple.com");
  EXPECT_EQ(Url::parse("http://[::1]/")->hostName(), "::1");
  EXPECT_EQ(Url::parse("file:///x")->hostName(), std::nullopt);
  EXPECT_EQ(Url::parse("mailto:a@b")->hostName(), std::nullopt);
}

TEST(Url, PathComponentsAreTheDecodedNonEmptySegments) {
  // The path is split before it is decoded. "%2F" therefore ends up as a slash inside the segment
  // "b/c" and does not separate two segments, while the doubled and trailing slashes yield
  // nothing.
  EXPECT_EQ(Url::parse("https://h//a/%62%2Fc//")->pathComponents(), (std::vector<std::string>{"a", "b/c"}));
  EXPECT_TRUE(Url::parse("https://h/")->pathComponents().empty());
}

TEST(Url, QueryItemsKeepOrderEmptyItemsAndTheDifferenceBetweenNoValueAndEmptyValue) {
  using Item = Url::QueryItem;
  // Items are cut at "&" and then at the first "=", and decoded after that. In "d=x%26y=z+w" the
  // escaped "&" and the second "=" belong to the value, and "+" stays a plus sign and does not
  // become a space.
  const Url url = *Url::parse("http://h/?a=1&&b&c=&d=x%26y=z+w");
  EXPECT_EQ(url.queryItems(),
            (std::vector<Item>{{"a", "1"}, {"", {}}, {"b", {}}, {"c", ""}, {"d", "x&y=z+w"}}));
  // The encoded view makes the same cuts but leaves the escapes, so "%26" is still there in the
  // fifth item.
  EXPECT_EQ((*url.percentEncodedQueryItems())[4], (Item{"d", "x%26y=z+w"}));
  // A bare "?" gives an empty list, no "?" gives no list.
  EXPECT_EQ(Url::parse("http://h/?")->queryItems(), std::vector<Item>{});
  EXPECT_EQ(Url::parse("http://h/")->queryItems(), std::nullopt);
}

TEST(Url, PercentEncodingKeepsExactlyTheAllowedSet) {
  struct Case {
    std::string bytes;
    UrlCharacters allowed;
    std::string encoded;
  };
  // The two rows that use this string show how the sets differ: a reference keeps "#", "%", "["
  // and "]", which a query escapes.
  const std::string everyAsciiPunctuation = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  // Escapes are written byte by byte with capital hex digits. The length 9 in the last row keeps
  // its closing NUL.
  const Case cases[] = {
      {"a b/\xC3\xBC~", UrlCharacters::unreserved, "a%20b%2F%C3%BC~"},
      {"a+b&c:d", UrlCharacters::hostAllowed, "a+b&c%3Ad"},
      {everyAsciiPunctuation, UrlCharacters::queryAllowed,
       "%20!%22%23$%25&'()*+,-./:;%3C=%3E?@%5B%5C%5D%5E_%60%7B%7C%7D~"},
      // A whole reference keeps its delimiters and the "%" of escapes it already has.
      {everyAsciiPunctuation, UrlCharacters::referenceAllowed,
       "%20!%22#$%&'()*+,-./:;%3C=%3E?@[%5C]%5E_%60%7B%7C%7D~"},
      // Control bytes, DEL and every byte of a multi-byte character are escaped.
      {std::string("Az09\t\x7F\xC3\xA9\0", 9), UrlCharacters::queryAllowed, "Az09%09%7F%C3%A9%00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentEncoded(c.bytes, c.allowed), c.encoded) << c.bytes;
    // Decoding restores the reference row because "%&'" is no valid escape and passes unchanged.
    // It would not restore text that already holds escapes under that set: "%41" would be kept as
    // it is and decode to "A".
    EXPECT_EQ(percentDecoded(c.encoded), c.bytes);
  }
}

TEST(Url, PercentDecodingAndNormalisation) {
  // Decoding does not fail: "%zz" and the cut-off "%4" are copied as they stand. Callers that must
  // refuse such text have to check it themselves, as Url::parse does.
  EXPECT_EQ(percentDecoded("%41%zz%4"), "A%zz%4");
  // Unreserved characters lose their escapes; reserved ones keep the form they were written in.
  EXPECT_EQ(normalizedPercentEncoding("%7e%2b+%2F/%c3%a9%41"), "~%2B+%2F/%C3%A9A");
}

// A path must start with "/", and "~" is not expanded. A literal "%" has to become "%25", or
// reading "50%/..." back could take it for an escape. The slashes between segments and at the end
// are kept.
TEST(Url, FileURLOfAnAbsolutePathEscapesEachSegmentAndReadsBack) {
  struct Case {
    std::string path;
    std::string url;
  };
  const Case cases[] = {
      {"/", "file:///"},
      {"/tmp/notes", "file:///tmp/notes"},
      {"/tmp/vault/", "file:///tmp/vault/"},
      // Characters that would end the path or start an escape, and bytes that are not UTF-8.
      {"/a b/50%/what?#x/\xC3\xBC\xFF.md", "file:///a%20b/50%25/what%3F%23x/%C3%BC%FF.md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileURLText(c.path), c.url) << c.path;
    EXPECT_EQ(filePathOfURL(c.url), c.path) << c.url;
  }
  EXPECT_EQ(fileURLText(""), std::nullopt);
  EXPECT_EQ(fileURLText("notes/a.md"), std::nullopt);
  EXPECT_EQ(fileURLText("~/notes"), std::nullopt);
}

TEST(Url, FilePathOfURLTakesOnlyLocalAbsoluteFileAddresses) {
  EXPECT_EQ(filePathOfURL("file:/tmp/x"), "/tmp/x");
  EXPECT_EQ(filePathOfURL("file://localhost/tmp/x"), "/tmp/x");
  EXPECT_EQ(filePathOfURL("FILE://LocalHost/tmp/%7ex"), "/tmp/~x");
  // The first two slashes open an authority without a host, and the path is what follows, with
  // both of its slashes.
  EXPECT_EQ(filePathOfURL("file:////tmp"), "//tmp");

  // A path cannot carry a user, port, query or fragment, so addresses with one are refused and the
  // part is not dropped silently. Malformed escapes are refused too, unlike in percentDecoded(),
  // and so is "%00", since a NUL would end the path early in system calls.
  const std::string refused[] = {
      "",
      "/tmp/x",
      "tmp/x",
      "https://example.com/tmp/x",
      "file://server/tmp/x",
      "file://user@localhost/tmp/x",
      "file://localhost:80/tmp/x",
      "file:tmp/x",
      "file://",
      "file:///tmp/x?query",
      "file:///tmp/x#fragment",
      "file:///tmp/bad%2",
      "file:///tmp/bad%zz",
      "file:///tmp/a%00b",
      "file:///tmp/a b",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(filePathOfURL(text), std::nullopt) << text;
  }
}

TEST(Url, LowerCasingIgnoresTheUsersLocale) {
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  EXPECT_EQ(lowercasedIgnoringLocale("HTTP://EXAMPLE.IN"), "http://example.in");
  icu::Locale::setDefault(saved, status);
  // Split so that the "B" is not read as a further digit of the hex escape.
  EXPECT_EQ(lowercasedIgnoringLocale("\xC3\x9C"
                                     "BER"),
            "\xC3\xBC"
            "ber");
  EXPECT_EQ(lowercasedIgnoringLocale("A\xFF"), "a\xFF");  // not UTF-8: ASCII letters only
}

TEST(Url, ResolvesReferencesAgainstABase) {
  // A relative reference replaces what follows the last "/" of "/b/c/d;p", and the dot segments
  // are removed afterwards. "../g" goes from "/b/c/../g" to "/b/g", and surplus ".." steps stop at
  // the root. The base query survives only when the reference brings neither a path nor a query of
  // its own, as with "#s".
  const std::optional<Url> base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // The normal and abnormal examples of RFC 3986, 5.4.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"HTTP://CLIP.TEST:80/a#x", "HTTP://CLIP.TEST:80/a#x"},
  };
  for (const auto& [reference, expected] : rows) {
    const std::optional<Url> resolved = Url::resolve(reference, *base);
    ASSERT_TRUE(resolved) << "[" << reference << "]";
    EXPECT_EQ(resolved->absoluteString(), expected) << reference;
  }
  EXPECT_EQ(Url::resolve("/x", *Url::parse("http://h"))->absoluteString(), "http://h/x");
  EXPECT_EQ(Url::resolve("x", *Url::parse("http://h"))->absoluteString(), "http://h/x");
  EXPECT_FALSE(Url::resolve("a b", *base));
  // A base without a scheme cannot give an absolute result, so there is none.
  EXPECT_FALSE(Url::resolve("g", *Url::parse("/relative/base")));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
