// A test-only way in for runs of the real desktop program (the desktop system test): with
// QUORVEL_UI_AUTOMATION on and QUORVEL_UI_AUTOMATION_CLIP_HOST set to "<host>=127.0.0.1:<port>",
// the web server's clipper sees that one host as this machine's name resolution would see a public
// site: the host resolves to a documentation address, which the address policy lets through, and
// its connections on port 80 go to the given loopback port, where the test serves its pages. Every
// other host is resolved and checked as always, so loopback, private and link-local addresses stay
// refused. Without both variables, or with a value that does not parse, nothing changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sources/clips/WebServerClipper.h"

namespace quorvel {

class AutomationClipHost {
 public:
  static constexpr const char* kClipHostVariable = "QUORVEL_UI_AUTOMATION_CLIP_HOST";
  // TEST-NET-3: a public address no site uses, so the policy treats the host as any public one.
  static constexpr std::string_view kStandInAddress = "203.0.113.5";
  // The port of the http URLs that are sent on; other ports of the host are not redirected.
  static constexpr int kRedirectedPort = 80;

  // The hook when automation is on and the variable holds a well-formed value.
  static std::optional<AutomationClipHost> fromEnvironment();
  // The same from given values, for tests: automationEnabled as UIAutomationFlags::enabled().
  // The host is a registered name (letters, digits, '-' and '.'; not an IP literal and not
  // "localhost"), the target a loopback IPv4 address and a port from 1 to 65535.
  static std::optional<AutomationClipHost> fromValue(bool automationEnabled,
                                                     std::optional<std::string_view> value);

  const std::string& host() const { return host_; }  // lower-cased
  const std::string& loopbackAddress() const { return loopbackAddress_; }
  int loopbackPort() const { return loopbackPort_; }

  // The stand-in address for the host (letter case ignored), fallback's answer for any other.
  WebServerClipper::HostAddressResolver resolver(WebServerClipper::HostAddressResolver fallback) const;
  // One connection redirect: the host's port 80 to the loopback port.
  WebServerClipper::SessionConfiguration sessionConfiguration() const;
  // The resolver over the options' own (the system resolver when none) and the redirect on every
  // fetch's session.
  void applyTo(WebServerClipper::Options& options) const;

 private:
  AutomationClipHost(std::string host, std::string loopbackAddress, int loopbackPort);

  std::string host_;
  std::string loopbackAddress_;
  int loopbackPort_;
};

// Hands the web server a clipper with the hook applied when the hook is armed; does nothing
// otherwise, leaving the server to make its usual clipper on first use.
void installAutomationClipHost();

}  // namespace quorvel
