// The HTTP side of the clip queue: a URL sent as JSON or through the clip page's two-step form
// becomes a job of the server's clipper, whose status the API and the status page show. Nothing
// here fetches: the clipper's worker does, apart from every request.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/TextUtils.h"
#include "sources/clips/WebServerClipper.h"
#include "web/http/WebJson.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

// The number in this text is a literal, while the checks compare with maxClipURLLength. Change the
// two together, or the message names the wrong limit.
constexpr std::string_view kClipURLTooLongMessage = "URL too long (max 2048 characters).";

// Copies the message into the record, so callers may pass a view of a local string such as a
// refusal from the clipper.
HTTPResponse clipErrorResponse(std::string_view message, int statusCode) {
  return HTTPResponse::json(WebServer::APIErrorResponse{std::string(message)}, statusCode, {});
}

// The query value, trimmed; empty when it is missing.
std::string trimmedClipQueryValue(const HTTPRequest& request, const std::string& name) {
  // Uses find and not operator[], since the request is const and a missing name must not add an
  // entry.
  const auto found = request.query.find(name);
  // A value of nothing but whitespace also comes back empty, so callers treat it just like a
  // missing one.
  return found == request.query.end() ? std::string() : trimWhitespaceAndNewlines(found->second);
}

// The opening of both clip pages up to the open body's wrap; the status page's reload comes before
// the title.
std::string clipPageOpening(std::string_view title, bool reloads) {
  // standardPageHead has to leave the head element open, because the closing tag is added below,
  // after the optional reload.
  std::string head = WebServer::standardPageHead(title);
  if (reloads) {
    // The head must contain a literal "<title>". If it did not, find would give npos and insert
    // would throw std::out_of_range.
    const std::size_t titleAt = head.find("<title>");
    // The browser loads the same address again after 2 seconds, id included, so the status page
    // follows the job without a script.
    head.insert(titleAt, "<meta http-equiv=\"refresh\" content=\"2\" />\n");
  }
  // Opens two div elements that stay open for the caller's content; kClipPageClosing ends both, so
  // the two strings must change together.
  head += "</head>\n<body>\n<div class=\"wrap\">\n<div class=\"card\">\n";
  head +=
      "<div class=\"row\" style=\"display:flex;justify-content:space-between;align-items:center;\">"
      "<a href=\"/\">\xE2\x86\x90 Timeline</a>"
      "<form method=\"POST\" action=\"/logout\"><button type=\"submit\">Log out</button></form></div>\n";
  return head;
}

constexpr std::string_view kClipPageClosing = "</div>\n</div>\n</body>\n</html>\n";

}  // namespace

// A request that already holds the former clipper keeps it alive through its own shared_ptr and
// finishes with it. Setting null makes the next clipper() call create a fresh one.
void WebServer::setClipper(std::shared_ptr<WebServerClipper> clipper) {
  const std::lock_guard lock(clipperMutex_);
  clipper_ = std::move(clipper);
}

// Created on first use under the lock, so two first requests at once get the same queue. With two
// queues, a job put into one would not be found in the other. The lock ends with this call, so no
// handler holds it across a co_await.
std::shared_ptr<WebServerClipper> WebServer::clipper() {
  const std::lock_guard lock(clipperMutex_);
  if (!clipper_) clipper_ = WebServerClipper::create();
  return clipper_;
}

// Counts with characterCount and not in bytes, to match the wording of the message. The API and
// the form both measure through here, so they accept the same URLs.
std::size_t WebServer::clipURLLength(std::string_view url) {
  return static_cast<std::size_t>(characterCount(url));
}

asio::awaitable<HTTPResponse> WebServer::handleClipAPI(const HTTPRequest& request) {
  const std::optional<APIClipRequest> body = readWebJSONRecord<APIClipRequest>(request.body);
  if (!body) co_return clipErrorResponse("Invalid request.", 400);
  std::string url = trimWhitespaceAndNewlines(body->url);
  if (url.empty()) co_return clipErrorResponse("URL required.", 400);
  // Only a length above the limit is refused; a URL of exactly maxClipURLLength passes.
  if (clipURLLength(url) > maxClipURLLength) co_return clipErrorResponse(kClipURLTooLongMessage, 400);

  // The local shared_ptr keeps the clipper alive across the awaits below, even if setClipper
  // replaces it meanwhile.
  const std::shared_ptr<WebServerClipper> queue = clipper();
  // A value means refused and holds the text to show; nullopt means the URL may be queued.
  const std::optional<std::string> refusal = co_await queue->validationErrorMessage(url);
  if (refusal) co_return clipErrorResponse(*refusal, 400);
  const WebServerClipper::Job job = co_await queue->enqueue(url);
  // Read back from the queue by id, so the answer has the same shape as handleClipJobAPI's. The
  // worker runs separately, so the job may already be past the queued state here.
  std::optional<WebServerClipper::APIJobStatus> status = co_await queue->apiStatus(job.id);
  if (!status) co_return clipErrorResponse("Could not enqueue job.", 500);
  // 202 and not 200: the job is accepted, but its clip may still be pending or may fail later.
  co_return HTTPResponse::json(APIClipResponse{true, std::move(*status)}, 202, {});
}

asio::awaitable<HTTPResponse> WebServer::handleClipJobAPI(std::string jobId) {
  const std::shared_ptr<WebServerClipper> queue = clipper();
  const std::optional<WebServerClipper::APIJobStatus> status = co_await queue->apiStatus(std::move(jobId));
  if (!status) co_return clipErrorResponse("Not found", 404);
  co_return HTTPResponse::json(status->json(), 200, {});
}

asio::awaitable<HTTPResponse> WebServer::handleClipPage(const HTTPRequest& request) {
  const std::string url = trimmedClipQueryValue(request, "url");
  const auto error = request.query.find("error");
  // Any non-empty value counts. handleClipStart sends "error=1" when its URL field is empty.
  const bool failed = error != request.query.end() && !error->second.empty();
  std::string page = clipPageOpening("Web Clipping", false);
  // The presence of a URL selects the step: without one, the entry form sends a GET back to this
  // handler, which then shows the confirmation. Only that second form POSTs, so opening a /clip
  // link queues nothing.
  if (url.empty()) {
    page +=
        "<h2>Add URL</h2>\n<div class=\"muted\">A confirmation step prevents accidental clips.</div>\n"
        "<form method=\"GET\" action=\"/clip\">\n"
        "<input name=\"url\" type=\"url\" placeholder=\"https://\xE2\x80\xA6\" required />\n"
        "<button type=\"submit\">Continue</button>\n</form>\n";
    if (failed) page += "<div class=\"warn\" style=\"color:#ff7777;\">Enter a valid URL.</div>\n";
  } else {
    // One escaped copy serves as element text and inside a quoted attribute, so escapeHTML must
    // cover double quotes too. The browser decodes the attribute, so the POST carries the URL
    // itself and not its escaped form.
    const std::string escaped = escapeHTML(url);
    page +=
        "<h2>Confirm clip</h2>\n"
        "<div class=\"muted\">tessaro will fetch and extract this page, then enqueue it as a Browser "
        "Clip.</div>\n<div class=\"clip-url\" style=\"word-break:break-all;\">";
    page += escaped;
    page +=
        "</div>\n<form method=\"POST\" action=\"/clip\">\n"
        "<input type=\"hidden\" name=\"url\" value=\"";
    page += escaped;
    page += "\" />\n<button type=\"submit\">Save to tessaro</button>\n</form>\n";
  }
  page += kClipPageClosing;
  co_return HTTPResponse::html(page, 200, {});
}

asio::awaitable<HTTPResponse> WebServer::handleClipStart(const HTTPRequest& request) {
  const std::map<std::string, std::string> form = parseFormURLEncoded(request.body);
  const auto field = form.find("url");
  std::string url = field == form.end() ? std::string() : trimWhitespaceAndNewlines(field->second);
  // An empty field leads back to the entry form with its warning, while a URL that is too long or
  // refused gets an error page with 400.
  if (url.empty()) co_return HTTPResponse::redirect("/clip?error=1");
  if (clipURLLength(url) > maxClipURLLength) {
    co_return HTTPResponse::html(simpleErrorPage("Bad Request", kClipURLTooLongMessage), 400, {});
  }
  const std::shared_ptr<WebServerClipper> queue = clipper();
  const std::optional<std::string> refusal = co_await queue->validationErrorMessage(url);
  if (refusal) co_return HTTPResponse::html(simpleErrorPage("Bad Request", *refusal), 400, {});
  const WebServerClipper::Job job = co_await queue->enqueue(std::move(url));
  // The id goes into the query unescaped, so the clipper's ids must hold only characters that are
  // valid there.
  co_return HTTPResponse::redirect("/clip/status?id=" + job.id);
}

asio::awaitable<HTTPResponse> WebServer::handleClipStatusPage(const HTTPRequest& request) {
  const std::string id = trimmedClipQueryValue(request, "id");
  if (id.empty()) {
    // This page and the "Not found" one below go out with 200, unlike the API's 404, so a client
    // cannot tell a missing job by the status code.
    co_return HTTPResponse::html(simpleErrorPage("Missing job id", "Open /clip to start a new clip."), 200,
                                 {});
  }
  const std::shared_ptr<WebServerClipper> queue = clipper();
  const std::optional<WebServerClipper::Job> job = co_await queue->job(id);
  if (!job) co_return HTTPResponse::html(simpleErrorPage("Not found", "Clip job not found."), 200, {});
  co_return HTTPResponse::html(clipStatusPage(*job, id), 200, {});
}

std::string WebServer::clipStatusPage(const WebServerClipper::Job& job, std::string_view id) {
  using State = WebServerClipper::State;
  // Only these two states reload the page; completed and failed are final, so reloading stops
  // there. A new state needs a decision here as well as a case in the switch.
  const bool pending = job.state == State::queued || job.state == State::running;
  std::string heading;
  std::string text;
  // There is no default, so a state without a case would leave heading and text empty. The text is
  // inserted as HTML further down, so each case escapes the job's data itself.
  switch (job.state) {
    case State::queued:
      heading = "Queued\xE2\x80\xA6";
      text = "Waiting to start.";
      break;
    case State::running:
      heading = "Clipping\xE2\x80\xA6";
      text = "Fetching and extracting content.";
      break;
    case State::completed:
      heading = "Saved";
      // A completed job may have no item id; the page then links to the timeline alone.
      if (job.stableUUID) {
        text = "Done. <a href=\"/item/" + escapeHTML(*job.stableUUID) +
               "\">View item</a> or <a href=\"/\">return to timeline</a>.";
      } else {
        text = "Done. <a href=\"/\">Return to timeline</a>.";
      }
      break;
    case State::failed:
      heading = "Failed";
      // A missing and an empty error both become "Unknown error.", so a failed job never shows a
      // blank line.
      text = job.error && !job.error->empty() ? escapeHTML(*job.error) : std::string("Unknown error.");
      break;
  }

  std::string page = clipPageOpening("Clip Status", pending);
  page += "<h2>" + heading + "</h2>\n<div class=\"muted\" style=\"word-break:break-all;\">";
  page += escapeHTML(job.url);
  page += "</div>\n<div class=\"clip-state\">" + text + "</div>\n";
  // An absent and an empty file name are treated alike: the line is left out.
  const std::string file = job.outputFilename ? escapeHTML(*job.outputFilename) : std::string();
  if (!file.empty()) page += "<div class=\"muted\">File: " + file + "</div>\n";
  page += "<div class=\"row\"><a href=\"/clip\">New clip</a> <a href=\"/clip/status?id=" + escapeHTML(id) +
          "\">Refresh</a></div>\n";
  page += kClipPageClosing;
  return page;
}

}  // namespace quorvel
