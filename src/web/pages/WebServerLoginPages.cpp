// The browser interface's own way in and out: the password form, its post and the logout button.
// The form takes the same login queue as the JSON login, so throttling, the check and the failure
// record are one road, and a session opened here also opens the JSON API.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text/TextUtils.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

constexpr std::string_view kLoginFailedLocation = "/login?error=1";
constexpr std::string_view kLoginFailedText = "Login failed.";

constexpr std::string_view kLoginPageStyle =
    "body{background:#0b0b0c;color:#f2f2f2;margin:0;padding:40px 16px;}"
    ".card{max-width:420px;margin:0 auto;}"
    "input,button{width:100%;box-sizing:border-box;}"
    "button{background:#2f6fed;color:#fff;border:0;}"
    ".err{color:#ff7777;font-size:13px;min-height:18px;}";

// The password form with the error line under it (empty for none).
std::string passwordFormPage(std::string_view errorLine) {
  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
      "<title>tessaro \xE2\x80\x94 Server</title>\n"
      "<link rel=\"stylesheet\" href=\"/static/styles.css\" />\n"
      "<link rel=\"stylesheet\" href=\"/static/phosphor/style.css\" />\n"
      "<link rel=\"icon\" href=\"/favicon.ico\" type=\"image/x-icon\" />\n<style>";
  page += kLoginPageStyle;
  page +=
      "</style>\n</head>\n<body>\n<div class=\"card\">\n<h1>tessaro</h1>\n"
      "<p>Enter your Web Server password (set it in tessaro \xE2\x86\x92 Settings \xE2\x86\x92 Web "
      "Server).</p>\n"
      "<form method=\"POST\" action=\"/login\">\n"
      "<input name=\"password\" type=\"password\" autocomplete=\"current-password\" placeholder=\"Password\" "
      "required />\n"
      "<button type=\"submit\">Log in</button>\n</form>\n<div class=\"err\">";
  page += WebServer::escapeHTML(errorLine);
  page += "</div>\n</div>\n</body>\n</html>\n";
  return page;
}

}  // namespace

HTTPResponse WebServer::handleLoginPage(const HTTPRequest& request) const {
  const auto error = request.query.find("error");
  const bool failed = error != request.query.end() && !error->second.empty();
  return HTTPResponse::html(passwordFormPage(failed ? kLoginFailedText : ""), 200, {});
}

asio::awaitable<HTTPResponse> WebServer::handleLoginForm(const HTTPRequest& request,
                                                         const IPAddress& remoteAddress) {
  const std::map<std::string, std::string> form = parseFormURLEncoded(request.body);
  const auto field = form.find("password");
  std::string password = field == form.end() ? std::string() : trimWhitespaceAndNewlines(field->second);
  // Nothing to check is the login queue's invalid request: refused after the password and throttle
  // steps, never counted.
  std::optional<std::string> typed;
  if (!password.empty()) typed = std::move(password);
  auto attempt = attemptPasswordLogin(remoteAddress, loginNameOf(request), std::move(typed));
  const PasswordLoginOutcome outcome = co_await std::move(attempt);
  // Not a failed login, which the form would report as a wrong password: a try again shortly.
  if (outcome.kind == PasswordLoginOutcome::Kind::busy)
    co_return loginQueueFullHTMLResponse(outcome.retryAfterSeconds);
  // Nor is a throttled address: the form says what the JSON login says, that the right password
  // too waits, and for how long.
  if (outcome.kind == PasswordLoginOutcome::Kind::throttled) {
    co_return HTTPResponse::html(passwordFormPage(loginThrottledMessage(outcome.retryAfterSeconds)), 429,
                                 {{"Retry-After", std::to_string(outcome.retryAfterSeconds)}});
  }
  // Nor is a password the keyring keeps back: the password typed may be right.
  if (outcome.kind == PasswordLoginOutcome::Kind::keyringLocked)
    co_return HTTPResponse::html(passwordFormPage(loginKeyringLockedMessage()), 503, {});
  if (outcome.kind != PasswordLoginOutcome::Kind::loggedIn) {
    co_return HTTPResponse::redirect(kLoginFailedLocation);
  }
  co_return HTTPResponse::redirect("/").withHeaders(
      {{"Set-Cookie", sessionCookieHeaderValue(outcome.token, request.localPort)}});
}

asio::awaitable<HTTPResponse> WebServer::handleLogoutRedirect(const HTTPRequest& request) {
  endSessionOf(sessionTokenCandidates(request));
  co_return HTTPResponse::redirect("/login").withHeaders(
      {{"Set-Cookie", expiredSessionCookieHeaderValue(request.localPort)}});
}

}  // namespace quorvel
