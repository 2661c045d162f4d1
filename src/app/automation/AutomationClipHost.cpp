/*
 * Turns one environment value into a redirect for a single host and fits it to a web clipper.
 * Parsing refuses the whole value as soon as one part is malformed, so an existing object holds a
 * checked host, address and port. applyTo then wraps the options' resolver and session provider,
 * and installAutomationClipHost gives the resulting clipper to the shared web server.
 */
#include "app/automation/AutomationClipHost.h"

#include <charconv>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/net/IPAddress.h"
#include "core/text/TextUtils.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

bool isClipHostName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return host != "localhost" && !IPAddress::parse(host);
}

std::optional<int> clipHostPort(std::string_view text) {
  int port = 0;
  // from_chars stops at the first character that is not part of the number, so 80a parses as 80
  // with the end pointer short of the text; comparing the pointers refuses it. A number too large
  // for int comes back as an error, while 70000 is left to the range check.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

AutomationClipHost::AutomationClipHost(std::string host, std::string loopbackAddress, int loopbackPort)
    : host_(std::move(host)), loopbackAddress_(std::move(loopbackAddress)), loopbackPort_(loopbackPort) {}

std::optional<AutomationClipHost> AutomationClipHost::fromEnvironment() {
  const std::optional<std::string> value = UIAutomationFlags::hookValue(kClipHostVariable);
  // hookValue has already applied the automation switch, hence the plain true.
  return value ? fromValue(true, *value) : std::nullopt;
}

std::optional<AutomationClipHost> AutomationClipHost::fromValue(bool automationEnabled,
                                                                std::optional<std::string_view> value) {
  const std::optional<std::string> hook = UIAutomationFlags::hookValueFrom(automationEnabled, value);
  if (!hook) return std::nullopt;
  const std::string& text = *hook;
  const auto equals = text.find('=');
  if (equals == std::string::npos) return std::nullopt;
  const std::string host = asciiLowercased(std::string_view(text).substr(0, equals));
  if (!isClipHostName(host)) return std::nullopt;

  const std::string_view target = std::string_view(text).substr(equals + 1);
  // The last colon separates the port. A target of ::1:8080 therefore leaves ::1, a loopback
  // address that the colon check below still refuses.
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string address(target.substr(0, colon));
  const std::optional<IPAddress> parsed = IPAddress::parse(address);
  // A dotted IPv4 loopback address only: the redirect is for a server of this machine.
  if (!parsed || !parsed->isLoopback() || address.find(':') != std::string::npos) return std::nullopt;
  const std::optional<int> port = clipHostPort(target.substr(colon + 1));
  if (!port) return std::nullopt;
  return AutomationClipHost(host, address, *port);
}

WebServerClipper::HostAddressResolver AutomationClipHost::resolver(
    WebServerClipper::HostAddressResolver fallback) const {
  if (!fallback) fallback = &WebServerClipper::resolveIPAddresses;
  // The closure owns copies of the host and the fallback, so it may outlive this object.
  return [host = host_, fallback = std::move(fallback)](const std::string& asked) {
    if (asciiLowercased(asked) == host) return std::vector<IPAddress>{*IPAddress::parse(kStandInAddress)};
    return fallback(asked);
  };
}

WebServerClipper::SessionConfiguration AutomationClipHost::sessionConfiguration() const {
  WebServerClipper::SessionConfiguration session;
  session.connectTo.push_back({host_, kRedirectedPort, loopbackAddress_, loopbackPort_});
  return session;
}

void AutomationClipHost::applyTo(WebServerClipper::Options& options) const {
  options.hostAddressResolver = resolver(std::move(options.hostAddressResolver));
  std::function<WebServerClipper::SessionConfiguration()> base =
      std::move(options.sessionConfigurationProvider);
  // The redirect is built once, while the base provider is called anew for each session. Its own
  // connection entries stay, with the redirect appended after them.
  options.sessionConfigurationProvider = [base = std::move(base), redirect = sessionConfiguration()] {
    WebServerClipper::SessionConfiguration session = base ? base() : WebServerClipper::SessionConfiguration{};
    session.connectTo.insert(session.connectTo.end(), redirect.connectTo.begin(), redirect.connectTo.end());
    return session;
  };
}

void installAutomationClipHost() {
  const std::optional<AutomationClipHost> hook = AutomationClipHost::fromEnvironment();
  if (!hook) return;
  WebServerClipper::Options options;
  hook->applyTo(options);
  WebServer::shared().setClipper(WebServerClipper::create(std::move(options)));
}

}  // namespace quorvel
