// An IPv4 or IPv6 address as a value, made from its presentation text, with the range tests that
// the web server's client filter and the public-fetch rule (PublicFetchAddresses) judge addresses by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

class IPAddress {
 public:
  enum class Family : std::uint8_t { v4, v6 };

  static IPAddress v4(const std::array<std::uint8_t, 4>& bytes);
  static IPAddress v6(const std::array<std::uint8_t, 16>& bytes);

  // The text as inet_pton reads it: IPv4 dotted decimal first, else IPv6 ("::" compression, a
  // dotted IPv4 tail). No trimming, no brackets, no zone suffix ("[::1]" and "fe80::1%eth0" give
  // nothing).
  static std::optional<IPAddress> parse(std::string_view text);

  Family family() const { return family_; }
  // In network order: 4 bytes for v4, 16 for v6.
  std::span<const std::uint8_t> bytes() const;
  // The presentation form inet_ntop writes ("10.0.0.1", "::ffff:10.0.0.1", "fe80::1").
  std::string text() const;

  // The last four bytes of a v6 address in the IPv4-mapped form (::ffff:a.b.c.d); nothing for any
  // other address, v4 ones included.
  std::optional<std::array<std::uint8_t, 4>> mappedIPv4() const;

  // The IPv4 tests judge the bytes of a v4 address or of a mapped v6 one; every other v6 address
  // fails them. The IPv6 tests, and the ::1 half of isLoopback, look only at v6 addresses.
  bool isLoopback() const;       // 127.0.0.0/8, ::1
  bool isRFC1918() const;        // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
  bool isIPv4LinkLocal() const;  // 169.254.0.0/16
  bool isTailscaleIPv4() const;  // 100.64.0.0/10
  bool isTailscaleIPv6() const;  // fd7a:115c:a1e0::/48
  bool isIPv6LinkLocal() const;  // fe80::/10
  bool isIPv6ULA() const;        // fc00::/7

  // The family and the bytes: 10.0.0.1 and ::ffff:10.0.0.1 differ.
  bool operator==(const IPAddress&) const = default;

 private:
  IPAddress(Family family, const std::array<std::uint8_t, 16>& bytes) : family_(family), bytes_(bytes) {}

  // The bytes the IPv4 tests judge.
  std::optional<std::array<std::uint8_t, 4>> ipv4Bytes() const;

  Family family_;
  std::array<std::uint8_t, 16> bytes_;  // a v4 address uses the first four
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::IPAddress> {
  std::size_t operator()(const quorvel::IPAddress& address) const noexcept;
};
