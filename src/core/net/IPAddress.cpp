/*
 * Keeps both families in one 16-byte array, where a v4 address fills the first four bytes and
 * leaves the rest zero. Equality compares all sixteen bytes, so whatever builds an address must
 * keep that zero tail. The IPv4 range tests read through ipv4Bytes, which also unwraps an
 * IPv4-mapped v6 address, while the IPv6 tests check the family and then the raw bytes.
 */
#include "core/net/IPAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace quorvel {

IPAddress IPAddress::v4(const std::array<std::uint8_t, 4>& bytes) {
  std::array<std::uint8_t, 16> all{};
  std::copy(bytes.begin(), bytes.end(), all.begin());
  return IPAddress(Family::v4, all);
}

IPAddress IPAddress::v6(const std::array<std::uint8_t, 16>& bytes) { return IPAddress(Family::v6, bytes); }

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short and let a tail through.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  std::array<std::uint8_t, 16> bytes{};
  // Success here writes four bytes and leaves the other twelve at the zeros set above, so a parsed
  // address equals one made by v4().
  if (inet_pton(AF_INET, terminated.c_str(), bytes.data()) == 1) return IPAddress(Family::v4, bytes);
  if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) == 1) return IPAddress(Family::v6, bytes);
  return std::nullopt;
}

std::span<const std::uint8_t> IPAddress::bytes() const {
  return std::span<const std::uint8_t>(bytes_.data(), family_ == Family::v4 ? 4 : 16);
}

std::string IPAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int family = family_ == Family::v4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, bytes_.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::optional<std::array<std::uint8_t, 4>> IPAddress::mappedIPv4() const {
  if (family_ != Family::v6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return std::nullopt;
  }
  if (bytes_[10] != 0xFF || bytes_[11] != 0xFF) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::optional<std::array<std::uint8_t, 4>> IPAddress::ipv4Bytes() const {
  if (family_ == Family::v4) return std::array<std::uint8_t, 4>{bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  return mappedIPv4();
}

bool IPAddress::isLoopback() const {
  if (auto v4 = ipv4Bytes()) return (*v4)[0] == 127;
  if (family_ != Family::v6) return false;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoopback;
}

bool IPAddress::isRFC1918() const {
  const auto v4 = ipv4Bytes();
  if (!v4) return false;
  const std::uint8_t b0 = (*v4)[0];
  const std::uint8_t b1 = (*v4)[1];
  return b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 0x10) || (b0 == 192 && b1 == 168);
}

bool IPAddress::isIPv4LinkLocal() const {
  const auto v4 = ipv4Bytes();
  return v4 && (*v4)[0] == 169 && (*v4)[1] == 254;
}

bool IPAddress::isTailscaleIPv4() const {
  const auto v4 = ipv4Bytes();
  return v4 && (*v4)[0] == 100 && (*v4)[1] >= 64 && (*v4)[1] <= 127;
}

bool IPAddress::isTailscaleIPv6() const {
  static constexpr std::array<std::uint8_t, 6> kPrefix = {0xFD, 0x7A, 0x11, 0x5C, 0xA1, 0xE0};
  return family_ == Family::v6 && std::equal(kPrefix.begin(), kPrefix.end(), bytes_.begin());
}

bool IPAddress::isIPv6LinkLocal() const {
  // Ten bits are fixed, so the second byte may run from 0x80 to 0xBF: febf::1 passes, fec0::1 does
  // not.
  return family_ == Family::v6 && bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

bool IPAddress::isIPv6ULA() const {
  return family_ == Family::v6 && (bytes_[0] == 0xFC || bytes_[0] == 0xFD);
}

}  // namespace quorvel

std::size_t std::hash<quorvel::IPAddress>::operator()(const quorvel::IPAddress& address) const noexcept {
  // FNV-1a over the family and the bytes.
  std::size_t hash = 14695981039346656037ull;
  auto mix = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  // The family goes in first, and only the bytes in use follow; equal addresses agree in both, so
  // they hash alike.
  mix(static_cast<std::uint8_t>(address.family()));
  for (std::uint8_t byte : address.bytes()) mix(byte);
  return hash;
}
