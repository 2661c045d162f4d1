#include "sources/clips/WebServerClipper.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/net/PublicFetchAddresses.h"
#include "platform/PathMonitor.h"
#include "sources/clips/WebClipperWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::WebClipperWorld;

// Only literals and the names of the world's resolver: no lookup reaches the system.
std::optional<std::string> refusal(const std::string& text) {
  const std::optional<Url> url = Url::parse(text);
  if (!url) return "unparsed";
  const auto resolver = [](const std::string& host) -> std::vector<IPAddress> {
    if (host == "public.test") return {*IPAddress::parse("203.0.113.9")};
    return {};
  };
  const auto permission = WebServerClipper::validateFetchURL(*url, resolver);
  if (!permission.refusal) return std::nullopt;
  return permission.refusal->description();
}

TEST(WebServerClipperPolicy, RefusesSchemesHostsAndAddressesThatReachThisMachineOrItsNetworks) {
  struct Row {
    std::string url;
    std::optional<std::string> reason;  // nothing: allowed
  };
  const std::vector<Row> rows = {
      {"ftp://a.example/", "scheme"},
      {"file:///x", "scheme"},
      {"http:/x", "missing host"},
      {"HTTP://LocalHost:8080/", "localhost"},
      {"https://LOCALHOST/", "localhost"},
      {"http://127.0.0.1/", "loopback"},
      {"http://127.9.9.9:8080/x", "loopback"},
      {"http://[::1]/", "loopback"},
      {"http://10.1.2.3/", "private IPv4"},
      {"http://172.31.0.1/", "private IPv4"},
      {"http://192.168.1.1/", "private IPv4"},
      {"http://169.254.1.1/", "link-local IPv4"},
      {"http://100.64.0.1/", "tailscale"},
      {"http://100.127.255.254/", "tailscale"},
      {"http://[fd7a:115c:a1e0::1]/", "tailscale"},
      {"http://[fe80::1]/", "link-local IPv6"},
      {"http://[fd00::1]/", "private IPv6"},
      {"http://[::ffff:127.0.0.1]/", "loopback"},
      {"http://[::ffff:10.0.0.1]/", "private IPv4"},
      // This machine's services answer on 0.0.0.0 and :: too.
      {"http://0.0.0.0/", "loopback"},
      {"http://0.1.2.3/", "loopback"},
      {"http://[::]/", "loopback"},
      // IPv4 addresses inside IPv6 ones: compatible, NAT64 and 6to4 forms.
      {"http://[::10.1.2.3]/", "private IPv4"},
      {"http://[64:ff9b::a01:203]/", "private IPv4"},
      {"http://[2002:a01:203::]/", "private IPv4"},
      {"http://[2002:7f00:1::]/", "loopback"},
      {"http://[64:ff9b::cb00:7105]/", std::nullopt},
      // Reserved, benchmarking, multicast and broadcast IPv4, and the IPv6 ranges no public host
      // is at: site-local, local-use NAT64, multicast, and the mapped form whatever it carries.
      {"http://192.0.0.8/", "reserved IPv4"},
      {"http://198.18.0.1/", "reserved IPv4"},
      {"http://198.19.255.254/", "reserved IPv4"},
      {"http://198.20.0.1/", std::nullopt},
      {"http://224.0.0.1/", "multicast"},
      {"http://239.255.255.250/", "multicast"},
      {"http://255.255.255.255/", "broadcast"},
      {"http://[ff02::1]/", "multicast"},
      {"http://[fec0::1]/", "site-local IPv6"},
      {"http://[64:ff9b:1::a01:203]/", "local NAT64"},
      {"http://[::ffff:203.0.113.5]/", "IPv4-mapped"},
      {"http://[::ffff:c000:8]/", "reserved IPv4"},
      {"http://172.32.0.1/", std::nullopt},
      {"http://100.63.0.1/", std::nullopt},
      {"http://100.128.0.1/", std::nullopt},
      {"http://203.0.113.5:8080/x?y#z", std::nullopt},
      {"http://[2001:db8::1]/", std::nullopt},
      {"HTTPS://public.test/", std::nullopt},
      {"http://nowhere.test/", "unresolvable host"},
      // A host ending in one dot is the host without it; one with an empty label is none.
      {"http://127.0.0.1./", "loopback"},
      {"http://10.1.2.3.:8080/", "private IPv4"},
      {"http://LocalHost./", "localhost"},
      {"HTTPS://public.test./", std::nullopt},
      {"http://nowhere.test./", "unresolvable host"},
      {"http://public.test../", "invalid host"},
      {"http://public..test/", "invalid host"},
      {"http://.public.test/", "invalid host"},
      {"http://./", "missing host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const std::optional<std::string> expected =
        row.reason ? std::optional<std::string>("URL not allowed: " + *row.reason) : std::nullopt;
    EXPECT_EQ(refusal(row.url), expected);
  }
}

// Every address of this machine's interfaces, as they are at the test, is refused, a public one as
// much as its loopback and private ones: each reaches the services listening on all interfaces.
TEST(WebServerClipperPolicy, RefusesEveryAddressOfThisMachinesInterfaces) {
  const auto interfaces = platform::readInterfaceAddresses();
  ASSERT_TRUE(interfaces.has_value());
  std::size_t judged = 0;
  for (const platform::InterfaceAddress& interface : *interfaces) {
    if (!interface.numericHost) continue;
    const std::string text = interface.numericHost->substr(0, interface.numericHost->find('%'));
    const std::optional<IPAddress> address = IPAddress::parse(text);
    if (!address) continue;
    SCOPED_TRACE(interface.name + " " + text);
    ++judged;
    const std::optional<std::string> reason = PublicFetchAddresses::refusalOf(*address);
    EXPECT_NE(reason, std::nullopt);
    const std::string host = address->family() == IPAddress::Family::v4 ? text : "[" + text + "]";
    EXPECT_NE(refusal("http://" + host + ":8080/"), std::nullopt);
    // Where no range holds it, it is refused as this machine's.
    const bool inARange = address->isLoopback() || address->isRFC1918() || address->isIPv4LinkLocal() ||
                          address->isTailscaleIPv4() || address->isTailscaleIPv6() ||
                          address->isIPv6LinkLocal() || address->isIPv6ULA();
    if (!inARange) {
      EXPECT_EQ(reason, "this machine");
    }
  }
  // Every machine has its loopback at least.
  EXPECT_GT(judged, 0u);
}

TEST(WebServerClipperPolicy, RedirectKeysIgnoreCaseOfSchemeAndHostDefaultPortsAndFragments) {
  auto key = [](const std::string& text) {
    return WebServerClipper::redirectNormalizationKey(*Url::parse(text));
  };
  EXPECT_EQ(key("HTTP://CLIP.TEST:80/a#x"), "http://clip.test/a");
  EXPECT_EQ(key("http://clip.test/a"), "http://clip.test/a");
  EXPECT_EQ(key("https://clip.test:443"), "https://clip.test/");
  EXPECT_EQ(key("http://clip.test"), key("http://clip.test/"));
  EXPECT_EQ(key("https://clip.test:80/"), "https://clip.test:80/");
  EXPECT_NE(key("http://clip.test/A"), key("http://clip.test/a"));
  EXPECT_NE(key("http://clip.test/a/"), key("http://clip.test/a"));
  EXPECT_NE(key("http://clip.test/a?x=1"), key("http://clip.test/a"));
}

class WebServerClipperValidation : public WebClipperWorld {};

TEST_F(WebServerClipperValidation, TheAPIPreCheckAnswersTheMessageToShow) {
  makeClipper();
  EXPECT_EQ(validationMessage("ht tp://x"), "Invalid URL.");
  // Not trimmed here: the routes trim before they ask.
  EXPECT_EQ(validationMessage(" http://clip.test/"), "Invalid URL.");
  EXPECT_EQ(validationMessage("HTTP://LocalHost:8080/"), "URL not allowed: localhost");
  EXPECT_EQ(validationMessage("http://mixed.test/"), "URL not allowed: private IPv4");
  EXPECT_EQ(validationMessage("http://clip.test/page"), std::nullopt);
  EXPECT_EQ(server.receivedCount(), 0u);
}

TEST_F(WebServerClipperValidation, AHostIsRefusedWhenAnyOfItsAddressesIsAndAnUnknownOneBeforeAnyRequest) {
  makeClipper();
  const Job mixed = clip("http://mixed.test/page");
  EXPECT_EQ(mixed.state, State::failed);
  EXPECT_EQ(mixed.error, "URL not allowed: private IPv4");

  const Job unknown = clip("http://unknown.test/page");
  EXPECT_EQ(unknown.state, State::failed);
  EXPECT_EQ(unknown.error, "URL not allowed: unresolvable host");
  EXPECT_EQ(lookupsOf("unknown.test"), 1);

  // A refused URL gets no fallback clip, and nothing was asked of any server.
  EXPECT_TRUE(clipFileNames().empty());
  EXPECT_TRUE(sentRequests().empty());
  EXPECT_EQ(server.receivedCount(), 0u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
