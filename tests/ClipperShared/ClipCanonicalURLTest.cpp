/*
 * Runs the clip side's canonicalisation and the main program's over the same texts and requires
 * the same outcome, so that a page gets one identity on both sides.
 */
#include "ClipperShared/ClipCanonicalURL.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/net/CanonicalURL.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(ClipCanonicalURL, GivesTheMainProgramsAddressAndIdForEveryText) {
  for (const std::string text : {"HTTPS://Example.com:443/a/?utm_source=x&b=2#f", "http://example.com:80//",
                                 "mailto:A@B.example", "https://e.com/?a=1&utm_medium=x&b=2&fbclid=y&A=3",
                                 "ftp://e.com:21/x/", "http://example.com/a b", ""}) {
    const auto clip = ClipCanonicalURL::canonicalize(text);
    const auto program = CanonicalURL::canonicalize(text);
    // Both must accept or both refuse. Stopping here on a difference also keeps the program result
    // from being read when it is empty.
    ASSERT_EQ(clip.has_value(), program.has_value()) << text;
    EXPECT_EQ(ClipCanonicalURL::makeStableId(text),
              program ? std::optional(program->stableId) : std::nullopt);
    if (!clip) continue;
    EXPECT_EQ(clip->canonicalURL.absoluteString(), program->canonicalURL.absoluteString());
    // The original address stays exactly as given, capitals and tracking parameters included.
    EXPECT_EQ(clip->originalURL.absoluteString(), text);
  }
  // A fixed id, since two sides that changed together would still agree with each other.
  EXPECT_EQ(ClipCanonicalURL::makeStableId("HTTPS://Example.com:443/a/?utm_source=x&b=2#f"),
            "url:39bd791a2952a31558ccdcd51bdde25b84b1858ae2b8f4b595e2876a0209a8e3");
  EXPECT_FALSE(ClipCanonicalURL::makeStableId("").has_value());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
