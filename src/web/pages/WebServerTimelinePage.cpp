// The home page of the browser interface: the timeline, or the search results, one page at a time,
// with the filter, search and clip forms and the detail pane. The page reads nothing of the items
// itself: it renders the answer of the items or search handler to the very same request, so paging,
// filters and limits are exactly the API's.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceStore.h"
#include "search/SearchQuery.h"
#include "web/pages/WebPageScripts.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

using TimelineQuery = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kTimelineEmptyLibraryText =
    "No timeline items yet. Add sources in the desktop app, then refresh this page.";

// What the page carries from one link to the next.
struct TimelinePageState {
  std::string searchText;  // trimmed; empty is timeline mode
  SearchScope scope = SearchScope::full;
  std::string sourceFilter;  // "all" for none

  bool searching() const { return !searchText.empty(); }
  // Null rather than empty in timeline mode, so that buildRelativeURL leaves q out of the link
  // altogether.
  std::optional<std::string> q() const {
    if (searchText.empty()) return std::nullopt;
    return searchText;
  }
  // The page number is a parameter because links differ in it: paging links move it, item links
  // keep it and tag links go back to 1. Source and scope are present in each link, even at their
  // defaults.
  TimelineQuery query(std::int64_t page) const {
    return {{"page", std::to_string(page)},
            {"source", sourceFilter},
            {"q", q()},
            {"scope", std::string(rawValue(scope))}};
  }
};

// Nullopt means the name is absent; a name that is present but empty still counts as a value, so
// callers have to handle both.
std::optional<std::string> timelineQueryValue(const HTTPRequest& request, std::string_view name) {
  const auto found = request.query.find(std::string(name));
  if (found == request.query.end()) return std::nullopt;
  return found->second;
}

// Brings the raw query to one form: a q of spaces only is timeline mode, and a blank source is
// "all". The page number is not read here, since links count from the page the answer reports.
TimelinePageState timelinePageState(const HTTPRequest& request) {
  TimelinePageState state;
  state.searchText = trimWhitespaceAndNewlines(timelineQueryValue(request, "q").value_or(std::string()));
  const std::string scope = timelineQueryValue(request, "scope").value_or("full");
  // The "full" above covers an absent scope; this default covers one that is present but not
  // recognized.
  state.scope = searchScopeFromUserFacingRaw(scope).value_or(SearchScope::full);
  state.sourceFilter =
      trimWhitespaceAndNewlines(timelineQueryValue(request, "source").value_or(std::string()));
  if (state.sourceFilter.empty()) state.sourceFilter = "all";
  return state;
}

// Two layers in a fixed order: percent-encoding builds the address, then HTML escaping makes it
// fit for an attribute, turning the "&" between items into "&amp;". Use it for links written into
// markup, not for a redirect header.
std::string timelineAttributeURL(std::string_view path, const TimelineQuery& query) {
  return WebServer::escapeHTML(WebServer::buildRelativeURL(path, query));
}

// One list entry. The link carries the whole page state along with the item, so the place in the
// list is not lost on the way. The tags map is filled only for a search, and chips are drawn only
// then.
std::string timelineItemRow(const WebServer::APITimelineItem& item, const TimelinePageState& state,
                            std::int64_t page,
                            const std::unordered_map<std::int64_t, std::vector<std::string>>& tags) {
  std::string row = "<li><div class=\"row item-row\"><span class=\"time\">";
  row += WebServer::escapeHTML(item.time);
  row += "</span>";
  if (item.isStarred) row += "<span class=\"star\" title=\"Starred\">\xE2\x98\x85</span>";
  const WebServer::SourceIcon icon = WebServer::sourceIcon(item.sourceType, item.url);
  row += "<span class=\"source-icon ";
  row += WebServer::escapeHTML(icon.cssClass);
  row += "\" title=\"";
  row += WebServer::escapeHTML(icon.label);
  row += "\"><i class=\"ph ";
  row += WebServer::escapeHTML(icon.phClass);
  row += "\"></i></span>";
  row += "<a class=\"title timeline-item-link\" data-uuid=\"";
  row += WebServer::escapeHTML(item.stableUUID);
  row += "\" href=\"";
  row += timelineAttributeURL("/item/" + item.stableUUID, state.query(page));
  row += "\">";
  row += WebServer::escapeHTML(item.title);
  row += "</a></div>";
  if (state.searching()) {
    const auto found = tags.find(item.itemId);
    // An item without tags may be missing from the map or have an empty list; either way no empty
    // chip row is drawn.
    if (found != tags.end() && !found->second.empty()) {
      row += "<div class=\"chips\" style=\"margin-top: 6px;\">";
      for (const std::string& tag : found->second) {
        // A further tag changes the result list, so the link starts again at page 1 while keeping
        // source and scope. Searching for rust, the chip async leads to the query rust
        // tag:"async".
        TimelineQuery query = state.query(1);
        query["q"] = WebServer::queryByAddingTag(state.searchText, tag);
        row += "<a class=\"chip\" href=\"";
        row += timelineAttributeURL("/", query);
        row += "\">";
        row += WebServer::escapeHTML(tag);
        row += "</a>";
      }
      row += "</div>";
    }
  }
  row += "</li>";
  return row;
}

std::string timelineDayBlocks(const WebServer::APITimelineResponse& answer, const TimelinePageState& state,
                              const std::unordered_map<std::int64_t, std::vector<std::string>>& tags) {
  std::string blocks;
  for (const WebServer::APITimelineDay& day : answer.days) {
    blocks += "<div class=\"day\"><h2>";
    blocks += WebServer::escapeHTML(day.title);
    blocks += "</h2><div class=\"card\">";
    for (const WebServer::APITimelineDaypart& part : day.parts) {
      blocks += "<div class=\"part\"><h3>";
      blocks += WebServer::escapeHTML(part.title);
      blocks += " <span class=\"muted\">(";
      blocks += WebServer::escapeHTML(part.range);
      blocks += ")</span></h3><ul class=\"items\">";
      for (const WebServer::APITimelineItem& item : part.items) {
        // The page comes from the answer, not from the request, so item links name the page that
        // was really served.
        blocks += timelineItemRow(item, state, answer.page, tags);
      }
      blocks += "</ul></div>";
    }
    blocks += "</div></div>";
  }
  return blocks;
}

// Page 2 of 3 gets both links, page 1 of 3 only Next, and a single page gets no block at all. The
// number on a button is the page size, not the count of items left: with 120 items at 50 a page,
// page 2 still says "Next 50".
std::string timelinePagingBlock(const WebServer::APITimelineResponse& answer,
                                const TimelinePageState& state) {
  if (answer.totalItems < 1) return {};
  std::vector<std::string> links;
  const std::string size = std::to_string(answer.pageSize);
  if (answer.page >= 2) {
    links.push_back("<a class=\"button secondary\" href=\"" +
                    timelineAttributeURL("/", state.query(std::max<std::int64_t>(answer.page - 1, 1))) +
                    "\">Prev " + size + "</a>");
  }
  if (answer.page < answer.totalPages) {
    links.push_back("<a class=\"button secondary\" href=\"" +
                    timelineAttributeURL("/", state.query(std::min(answer.page + 1, answer.totalPages))) +
                    "\">Next " + size + "</a>");
  }
  if (links.empty()) return {};
  std::string block = "<div class=\"row\" style=\"justify-content: flex-end; gap: 8px; margin-top: 12px;\">";
  for (std::size_t index = 0; index < links.size(); ++index) {
    if (index > 0) block += " ";
    block += links[index];
  }
  block += "</div>";
  return block;
}

// Gives "Page 1 of 1 • 1 item" for one item and "0 items" for none; only a total of exactly one
// drops the "s".
std::string timelineCountLine(const WebServer::APITimelineResponse& answer, bool searching) {
  std::string line = "Page " + std::to_string(answer.page) + " of " + std::to_string(answer.totalPages) +
                     " \xE2\x80\xA2 " + std::to_string(answer.totalItems) + " ";
  line += searching ? "result" : "item";
  if (answer.totalItems != 1) line += "s";
  return line;
}

// Looks for real rows, because the total counts all pages and can be above zero while this page
// holds nothing.
bool timelineAnswerHasItems(const WebServer::APITimelineResponse& answer) {
  for (const auto& day : answer.days) {
    for (const auto& part : day.parts) {
      if (!part.items.empty()) return true;
    }
  }
  return false;
}

}  // namespace

// Fills the source menu. Both lists are read in one performRead with the same set filter, and the
// result keeps the order of listSources, less the sources whose namespace isn't among the active
// ones. The lambda refers to locals of this coroutine, which stay alive because the read is
// awaited before returning.
asio::awaitable<std::vector<WebServer::APISource>> WebServer::loadActiveSourcesForUI() {
  const std::optional<std::string> setId = currentSetId();
  SourcesDatabase& db = contentDatabase();
  auto reading = db.performRead([&db, &setId] {
    // Stays null when there is no current set. Otherwise it views the text of setId, which must
    // outlive the read.
    std::optional<std::string_view> set;
    if (setId) set = *setId;
    const std::vector<std::string> active = db.sources().getActiveSourceNamespaces(false, set);
    std::vector<APISource> sources;
    for (const auto& source : db.sources().listSources(false, set)) {
      if (std::find(active.begin(), active.end(), source.sourceNamespace) == active.end()) continue;
      sources.push_back({source.id, source.type, source.sourceNamespace, source.displayName, true});
    }
    return sources;
  });
  co_return co_await std::move(reading);
}

asio::awaitable<HTTPResponse> WebServer::handleIndex(const HTTPRequest& request) {
  auto validating = validatedSessionToken(request);
  // The session is checked before anything is read, so a visitor without one gets only the
  // redirect.
  if (!(co_await std::move(validating))) co_return HTTPResponse::redirect("/login");

  auto loadingSources = loadActiveSourcesForUI();
  const std::vector<APISource> sources = co_await std::move(loadingSources);
  const TimelinePageState state = timelinePageState(request);

  HTTPResponse apiAnswer;
  // The trimmed text picks the handler, so a q of spaces lists the timeline and doesn't run an
  // empty search. The request itself is passed on unchanged.
  if (state.searching()) {
    auto searching = handleSearchAPI(request);
    apiAnswer = co_await std::move(searching);
  } else {
    auto listing = handleItemsAPI(request);
    apiAnswer = co_await std::move(listing);
  }

  std::optional<std::string> errorText;
  APITimelineResponse answer;
  // The answer is told apart by its shape, not its status: first a timeline, then an error, and if
  // neither fits a plain error page. The numbers set for an error make the count line read "Page 1
  // of 1 • 0 items".
  if (std::optional<APITimelineResponse> decoded = apiAnswer.decodeJSON<APITimelineResponse>()) {
    answer = std::move(*decoded);
  } else if (const std::optional<APIErrorResponse> error = apiAnswer.decodeJSON<APIErrorResponse>()) {
    errorText = error->error;
    answer.page = 1;
    answer.pageSize = 100;
    answer.totalItems = 0;
    answer.totalPages = 1;
  } else {
    co_return HTTPResponse::html(simpleErrorPage("Error", "Could not load timeline."), 200, {});
  }
  // An error whose text is empty doesn't count as failed and is shown like an answer with no
  // items.
  const bool failed = errorText && !errorText->empty();

  // Collects the ids of the whole page so that the tags come from one read instead of one for each
  // row.
  std::vector<std::int64_t> itemIds;
  for (const auto& day : answer.days) {
    for (const auto& part : day.parts) {
      for (const auto& item : part.items) itemIds.push_back(item.itemId);
    }
  }
  std::unordered_map<std::int64_t, std::vector<std::string>> tags;
  // Rows show tags only in a search, so the timeline skips this read.
  if (state.searching() && !itemIds.empty()) {
    SourcesDatabase& db = contentDatabase();
    auto reading = db.performRead([&db, &itemIds] { return db.knowledge().getTagsForItems(itemIds); });
    tags = co_await std::move(reading);
  }

  // The order of the cases matters. Failure comes first, because its total is 0 and it would
  // otherwise pass for an empty library. Next comes the list, which a search draws only if this
  // page has rows, while the timeline draws it for any total above zero. A search with a total but
  // no rows here says just "No results."; with a total of 0 it names the text and scope and
  // suggests what to change.
  std::string listArea;
  if (failed) {
    listArea =
        "<div class=\"card muted\" style=\"margin-top: 16px; border-color: "
        "rgba(255,119,119,0.45);\">Error: " +
        escapeHTML(*errorText) + "</div>";
  } else if (answer.totalItems != 0 && (!state.searching() || timelineAnswerHasItems(answer))) {
    listArea = "<div class=\"list\">" + timelineDayBlocks(answer, state, tags) +
               timelinePagingBlock(answer, state) + "</div>";
  } else if (answer.totalItems != 0) {
    listArea = "<div class=\"card muted\">No results.</div>";
  } else if (state.searching()) {
    listArea = "<div class=\"card muted\">No results for \xE2\x80\x9C" + escapeHTML(state.searchText) +
               "\xE2\x80\x9D (" + escapeHTML(displayName(state.scope)) +
               "). Try a different scope, clear the source filter, or shorten the query.</div>";
  } else {
    listArea = "<div class=\"card muted\">" + escapeHTML(kTimelineEmptyLibraryText) + "</div>";
  }

  // The default is the timeline with no items; the other cases replace it, failure again before
  // the total.
  std::string_view placeholder = "No items yet.";
  if (failed) {
    placeholder = "Timeline unavailable.";
  } else if (answer.totalItems != 0) {
    placeholder = "Select an item to view it here.";
  } else if (state.searching()) {
    placeholder = "No results.";
  }

  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
      "<title>tessaro \xE2\x80\x94 Server</title>\n"
      "<link rel=\"stylesheet\" href=\"/static/styles.css\" />\n"
      "<link rel=\"stylesheet\" href=\"/static/phosphor/style.css\" />\n"
      "<link rel=\"icon\" href=\"/favicon.ico\" type=\"image/x-icon\" />\n"
      "</head>\n<body>\n<div class=\"wrap wrap-wide timeline-wrap\">\n<div class=\"card\">\n"
      "<div class=\"row\" style=\"justify-content: space-between;\">\n<div>\n"
      "<div style=\"font-size: 16px; font-weight: 600;\">tessaro Server</div>\n"
      "<div class=\"muted\" style=\"font-size: 12px; margin-top: 2px;\">";
  page += state.searching() ? "Search" : "Timeline";
  page += "</div>\n<div class=\"muted\" style=\"font-size: 12px; margin-top: 2px;\">";
  page += escapeHTML(timelineCountLine(answer, state.searching()));
  page +=
      "</div>\n</div>\n<div class=\"row\">\n<a class=\"button secondary\" href=\"/chat\">Chat</a>\n"
      "<form method=\"POST\" action=\"/logout\"><button type=\"submit\" class=\"secondary\">Log out</button>"
      "</form>\n</div>\n</div>\n";

  // A GET form, so each filtered view has its own address. The hidden page field sends any new
  // filter or search to page 1, where an old page number might lie past the end. Source, scope and
  // text share this one form, so Apply sends the typed search too.
  page +=
      "<form method=\"GET\" action=\"/\" style=\"margin-top: 14px; display: flex; flex-direction: column; "
      "gap: 10px;\">\n<input type=\"hidden\" name=\"page\" value=\"1\" />\n<div class=\"row\">\n"
      "<select name=\"source\"><option value=\"all\"";
  if (state.sourceFilter == "all") page += " selected";
  page += ">All active sources</option>";
  for (const APISource& source : sources) {
    page += "<option value=\"";
    page += escapeHTML(source.sourceNamespace);
    page += "\"";
    // Compared exactly as given. If no option matches, none is marked and the browser displays the
    // first, "All active sources".
    if (source.sourceNamespace == state.sourceFilter) page += " selected";
    page += ">";
    page += escapeHTML(source.displayName);
    page += "</option>";
  }
  page +=
      "</select>\n<button type=\"submit\" class=\"secondary\">Apply</button>\n</div>\n<div class=\"row\">\n"
      "<select name=\"scope\">";
  const auto scopeOption = [](SearchScope scope, SearchScope current) {
    std::string option = "<option value=\"";
    option += escapeHTML(rawValue(scope));
    option += "\"";
    if (scope == current) option += " selected";
    option += ">";
    option += escapeHTML(displayName(scope));
    option += "</option>";
    return option;
  };
  // The order here is the order in the menu. A scope added to the enum is offered only once it is
  // listed here as well.
  for (const SearchScope scope :
       {SearchScope::titles, SearchScope::full, SearchScope::deep, SearchScope::semantic}) {
    page += scopeOption(scope, state.scope);
  }
  page += "</select>\n<input name=\"q\" type=\"search\" placeholder=\"Search (press Enter)\" value=\"";
  page += escapeHTML(state.searchText);
  page += "\" style=\"flex: 1; min-width: 240px;\" />\n";
  if (state.searching()) {
    // Leaves out q, which returns to the timeline, but keeps source and scope as chosen.
    const TimelineQuery clear = {
        {"page", "1"}, {"source", state.sourceFilter}, {"scope", std::string(rawValue(state.scope))}};
    page += "<a class=\"button secondary\" href=\"" + timelineAttributeURL("/", clear) + "\">Clear</a>\n";
  }
  page += "</div>\n</form>\n";

  page +=
      "<form method=\"GET\" action=\"/clip\" class=\"row\" style=\"margin-top: 10px;\">\n"
      "<input name=\"url\" type=\"url\" placeholder=\"Add URL (confirmation required)\" "
      "style=\"flex: 1; min-width: 260px;\" />\n<button type=\"submit\">Add URL</button>\n</form>\n</div>\n";

  // The list and the detail pane sit side by side only on wide screens; the style sheet hides the
  // pane below 1200px, and there the item links are the way to read an item.
  page += "<div class=\"timeline-layout\">\n<div class=\"timeline-sidebar\">\n";
  page += listArea;
  page +=
      "\n</div>\n<div class=\"timeline-detail\" id=\"timeline-detail\">\n"
      "<div class=\"card muted\" id=\"timeline-detail-placeholder\">";
  page += escapeHTML(placeholder);
  page +=
      "</div>\n</div>\n</div>\n</div>\n"
      "<script src=\"/static/marked.min.js\"></script>\n<script src=\"/static/app.js\"></script>\n";
  // Goes after the pane's markup and the two script files. Those have neither async nor defer, so
  // they have run by the time the browser reaches what is added here.
  page += web_pages::timelineDetailPaneScript();
  page += "</body>\n</html>\n";
  // The status is 200 even when the list area shows an error, since the page itself was built.
  co_return HTTPResponse::html(page, 200, {});
}

}  // namespace quorvel
