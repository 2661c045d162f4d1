/*
 * Checks parsing, equality, hashing and range classification of IP addresses. Text passes through
 * a helper that turns a failed parse into an exception, so most tests work on plain values, while
 * the table of refused texts calls the parser directly because failure is the expected result
 * there. An IPv4-mapped IPv6 address stays a different value from the plain IPv4 one, yet falls
 * into the same IPv4 ranges.
 */
#include "core/net/IPAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Throws when the text does not parse, so a mistyped row fails its test with the text in the
// message instead of dereferencing an empty optional.
IPAddress address(const std::string& text) {
  std::optional<IPAddress> parsed = IPAddress::parse(text);
  if (!parsed) throw std::runtime_error("not an address: " + text);
  return *parsed;
}

TEST(IPAddress, ParsesBothPresentationFormsAndNothingElse) {
  EXPECT_EQ(address("10.0.0.1").family(), IPAddress::Family::v4);
  EXPECT_EQ(address("10.0.0.1").bytes().size(), 4u);
  EXPECT_EQ(address("::ffff:10.0.0.1").family(), IPAddress::Family::v6);
  EXPECT_EQ(address("::ffff:10.0.0.1").bytes().size(), 16u);
  EXPECT_EQ(address("0:0:0:0:0:0:0:1"), address("::1"));
  EXPECT_EQ(address("FE80::1").text(), "fe80::1");
  EXPECT_EQ(address("203.0.113.5").text(), "203.0.113.5");

  const std::vector<std::string> refused = {"",
                                            " 10.0.0.1",
                                            "10.0.0.1 ",
                                            "[::1]",
                                            "fe80::1%eth0",
                                            "256.0.0.1",
                                            "10.1",
                                            "010.0.0.1",
                                            "example.com",
                                            "::1::2",
                                            std::string("10.0.0.1\0x", 10)};
  for (const std::string& text : refused) {
    EXPECT_FALSE(IPAddress::parse(text)) << text;
  }
}

TEST(IPAddress, MappedAndPlainAddressesAreDifferentValues) {
  EXPECT_NE(address("10.0.0.1"), address("::ffff:10.0.0.1"));
  // The repeated plain address collapses and the mapped one stays, which leaves two entries.
  const std::unordered_set<IPAddress> set = {address("10.0.0.1"), address("::ffff:10.0.0.1"),
                                             address("10.0.0.1")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(address("::ffff:10.0.0.1").mappedIPv4(), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_FALSE(address("10.0.0.1").mappedIPv4());
  // The IPv4 bytes stand at the end here too, but without the ffff group before them the address
  // is not a mapped one.
  EXPECT_FALSE(address("::10.0.0.1").mappedIPv4());
}

TEST(IPAddress, RangeTests) {
  // One value per row makes each row also a negative check for the other ranges.
  enum Test { loopback, rfc1918, v4LinkLocal, tailscaleV4, tailscaleV6, v6LinkLocal, ula, none };
  struct Row {
    std::string text;
    Test matches;  // the only test that holds
  };
  // Rows sit on both sides of range edges: 172.16 to 172.31 is private, so 172.15 and 172.32 must
  // match nothing.
  const std::vector<Row> rows = {
      {"127.0.0.1", loopback},
      {"127.255.255.255", loopback},
      {"::1", loopback},
      {"0:0:0:0:0:0:0:1", loopback},
      {"::ffff:127.0.0.1", loopback},
      {"::2", none},
      {"10.0.0.0", rfc1918},
      {"10.255.255.255", rfc1918},
      {"172.16.0.1", rfc1918},
      {"172.31.255.255", rfc1918},
      {"172.15.0.1", none},
      {"172.32.0.1", none},
      {"192.168.1.5", rfc1918},
      {"::ffff:192.168.1.5", rfc1918},
      {"192.169.0.1", none},
      {"169.254.1.1", v4LinkLocal},
      {"::ffff:169.254.1.1", v4LinkLocal},
      {"169.253.1.1", none},
      {"100.64.0.1", tailscaleV4},
      {"100.127.255.254", tailscaleV4},
      {"::ffff:100.100.1.2", tailscaleV4},
      {"100.63.255.255", none},
      {"100.128.0.1", none},
      {"fd7a:115c:a1e0::1", tailscaleV6},
      {"fe80::1", v6LinkLocal},
      {"febf::1", v6LinkLocal},
      {"fec0::1", none},
      {"fd00::1", ula},
      {"fc00::1", ula},
      {"fd7a:115c:a1e1::1", ula},
      {"fe00::1", none},
      {"8.8.8.8", none},
      {"::ffff:8.8.8.8", none},
      // Only the mapped form carries IPv4 bytes.
      {"::10.0.0.1", none},
      {"2001:db8::1", none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const IPAddress a = address(row.text);
    EXPECT_EQ(a.isLoopback(), row.matches == loopback);
    EXPECT_EQ(a.isRFC1918(), row.matches == rfc1918);
    EXPECT_EQ(a.isIPv4LinkLocal(), row.matches == v4LinkLocal);
    EXPECT_EQ(a.isTailscaleIPv4(), row.matches == tailscaleV4);
    // The Tailscale prefix lies inside the unique-local range.
    EXPECT_EQ(a.isTailscaleIPv6(), row.matches == tailscaleV6);
    EXPECT_EQ(a.isIPv6ULA(), row.matches == ula || row.matches == tailscaleV6);
    EXPECT_EQ(a.isIPv6LinkLocal(), row.matches == v6LinkLocal);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
