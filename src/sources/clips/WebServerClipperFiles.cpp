// One clip: the URL checked, the page fetched, its title and text taken, and the clip file written
// in the clip receivers' format, or a fallback clip that records only the URL.
#include "sources/clips/WebServerClipper.h"

#include <chrono>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/identity/StableItemIdentity.h"
#include "core/text/TextUtils.h"
#include "database/sources/SetManager.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "sources/extraction/HtmlDocument.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/extraction/TextExtractor.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Turns one URL into one clip file and returns the clip's identity and file name, or a failure.
// The URL has to pass the address policy and have a canonical form before the clip folder is asked
// for and the page fetched. A fetched page is read for its title and text; a failed fetch leads to
// a placeholder clip, unless the policy refused a redirect, which leaves no file. Both ways meet
// in writeEnvelope, which keeps the size limit, the file name and the atomic write in one place.
constexpr std::string_view kFallbackParagraphs[] = {
    "Content could not be saved.",
    "tessaro could not fetch the full page content from the Server URL clip. This may be caused by a "
    "paywall, "
    "sign-in requirement, redirects, bot protection, or a temporary network problem.",
    "To replace this placeholder with full content, open the Original URL on your computer (click it, or "
    "select this item and press Enter), then save the page again with the tessaro browser extension. "
    "tessaro will update this item and reprocess it instead of creating a duplicate.",
};
// A page that was fetched but that the HTML parser could not read (it failed on the page, or the
// page took it past its limits): the same placeholder, saying so instead of blaming the fetch.
constexpr std::string_view kUnreadableParagraphs[] = {
    kFallbackParagraphs[0],
    "tessaro fetched the page from the Server URL clip but could not read it: the page's HTML could not be "
    "parsed.",
    kFallbackParagraphs[2],
};
constexpr std::string_view kOriginalURLPrefix = "Original URL: ";
// A clip waits this long while no HTML parser can be started, then tries again.
constexpr std::chrono::seconds kParserUnavailableWait{30};

// Each paragraph is followed by a blank line, and the URL line ends the text without a line break.
// The unreadable table borrows entries 0 and 2 of the fallback table by index, so reordering that
// table changes both texts.
std::string placeholderContent(std::span<const std::string_view> paragraphs,
                               std::string_view originalURLString) {
  std::string content;
  for (std::string_view paragraph : paragraphs) content.append(paragraph).append("\n\n");
  content.append(kOriginalURLPrefix).append(originalURLString);
  return content;
}

nlohmann::json fullCaptureMetadata(const HTMLExtractionDiagnostics& diagnostics) {
  // An unknown excludedNodeCount is written as 0, so a reader cannot tell it from a count of none.
  // The two optional values below are left out instead when they are absent.
  nlohmann::json capture = {{"version", 1},
                            {"fullChars", diagnostics.fullChars},
                            {"engineVersion", diagnostics.engineVersion},
                            {"excludedNodeCount", diagnostics.excludedNodeCount.value_or(0)}};
  if (diagnostics.visibleChars) capture["visibleChars"] = *diagnostics.visibleChars;
  if (diagnostics.hiddenInflationRatio) capture["hiddenInflationRatio"] = *diagnostics.hiddenInflationRatio;
  return capture;
}

}  // namespace

// --- Clipping one URL ---

asio::awaitable<ClipOutcome> WebServerClipper::clip(std::string urlString) {
  const std::optional<Url> url = Url::parse(urlString);
  if (!url) co_return ClipOutcome::expectedFailure(ClipError::of(ClipError::Kind::invalidURL));

  // The host is looked up here, and the addresses that passed travel on to the first request, so
  // check and connection rest on the same lookup.
  FetchPermission permission = validateFetchURL(*url, hostAddressResolver_);
  // A refused URL gets no fallback clip.
  if (permission.refusal) co_return ClipOutcome::expectedFailure(std::move(*permission.refusal));

  // Worked out from the caller's URL before the fetch, so that an identity is at hand when the URL
  // the fetch ends on has no canonical form.
  const std::optional<CanonicalURL::Result> canonical = CanonicalURL::canonicalize(urlString);
  if (!canonical) co_return ClipOutcome::expectedFailure(ClipError::of(ClipError::Kind::invalidURL));

  fs::path folder;
  // The folder is settled before the fetch, so a folder that cannot be had fails the clip without
  // a request being sent.
  try {
    folder = clipsDirectoryProvider_();
  } catch (...) {
    co_return ClipOutcome::expectedFailure(
        ClipError::writeFailed(describeException(std::current_exception())));
  }
  // Read once before the fetch, so a change of the current Set while the page loads does not alter
  // this clip's stable UUID.
  const std::string sourceNamespace = browserClipSourceNamespaceProvider_(folder);

  Url target = *url;
  std::vector<IPAddress> addresses = std::move(permission.addresses);
  FetchOutcome fetched = co_await fetchHTML(std::move(target), std::move(addresses));

  if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
    if (!shouldWriteFallback(failure->error)) co_return ClipOutcome::expectedFailure(failure->error);
    // The placeholder's identity comes from the URL the failure names, for example the redirect
    // target that answered 404, while its text shows the URL the caller passed.
    const Url recorded = failure->fallbackURL ? *failure->fallbackURL : *url;
    const EnvelopeIdentity identity = envelopeIdentity(recorded, *canonical, sourceNamespace);
    co_return writeFallbackEnvelope(folder, identity, urlString);
  }

  FetchResult& result = std::get<FetchResult>(fetched);
  // Identity follows the final URL, so a short link and the page it redirects to share one stable
  // id.
  const EnvelopeIdentity identity = envelopeIdentity(result.finalURL, *canonical, sourceNamespace);
  std::string html = std::move(result.html);
  Url baseURL = result.finalURL;
  std::string original = urlString;
  const ExtractionResult extraction =
      co_await extractContent(std::move(html), std::move(baseURL), std::move(original));

  nlohmann::json metadata = {{"browser", kBrowserName}, {"browserVersion", releaseIdentifier_}};
  // Only a page whose text was taken has diagnostics, so a clip with placeholder content carries
  // no fullCapture.
  if (extraction.diagnostics) metadata["fullCapture"] = fullCaptureMetadata(*extraction.diagnostics);
  auto written = writeEnvelope(folder, identity.urlString, identity.canonicalURLString, identity.stableId,
                               extraction.title, extraction.content, metadata);
  if (auto* error = std::get_if<ClipError>(&written))
    co_return ClipOutcome::expectedFailure(std::move(*error));
  // The UUID goes back to the caller only; the file holds the stable id.
  co_return ClipOutcome::success({identity.stableId, identity.stableUUID, std::get<std::string>(written)});
}

bool WebServerClipper::shouldWriteFallback(const ClipError& error) {
  // Refusals give no placeholder, since that would store a URL the policy turned down. A kind
  // without a case reaches the return below the switch and does get a fallback clip, so a new kind
  // that must leave no file needs a case of its own.
  switch (error.kind) {
    case ClipError::Kind::urlNotAllowed:
    case ClipError::Kind::invalidURL:
    case ClipError::Kind::redirectBlocked:
      return false;
    case ClipError::Kind::httpError:
    case ClipError::Kind::networkError:
    case ClipError::Kind::writeFailed:
    case ClipError::Kind::tooManyRedirects:
    case ClipError::Kind::redirectLoop:
    case ClipError::Kind::responseTooLarge:
    case ClipError::Kind::decodeFailed:
    case ClipError::Kind::extractionFailed:
      return true;
  }
  return true;
}

WebServerClipper::EnvelopeIdentity WebServerClipper::envelopeIdentity(
    const Url& url, const CanonicalURL::Result& fallbackCanonical, const std::string& sourceNamespace) {
  const std::optional<CanonicalURL::Result> own = CanonicalURL::canonicalize(url.absoluteString());
  // All four values rest on one result, either the URL's own or the fallback, so the recorded URL,
  // canonical URL and ids belong together. If a redirect target has no canonical form, the clip is
  // recorded under the URL the caller passed.
  const CanonicalURL::Result& result = own ? *own : fallbackCanonical;
  // The namespace enters only the UUID: the same page keeps its stable id across Sets while its
  // UUID depends on the Set.
  return {result.originalURL.absoluteString(), result.canonicalURL.absoluteString(), result.stableId,
          StableItemIdentity::uuidString(result.stableId, sourceNamespace)};
}

std::string WebServerClipper::browserClipSourceNamespace(const fs::path& fallbackFolder,
                                                         const platform::UserDefaults& defaults) {
  // Trimmed first, so an id of blanks counts as no Set and the folder's path is used, without the
  // prefix. An id of " work " gives the prefix followed by "work".
  const std::string setId = trimWhitespaceAndNewlines(SetManager::currentSetId(defaults));
  if (!setId.empty()) return std::string(SetManager::kBrowserClipsNamespacePrefix) + setId;
  return fallbackFolder.string();
}

// --- Title and text ---

asio::awaitable<WebServerClipper::ExtractionResult> WebServerClipper::extractContent(
    std::string html, Url baseURL, std::string originalURLString) {
  std::string title;
  std::optional<BackgroundHTMLExtractionCandidateSet> candidates;
  // While no HTML parser can be started the page is no page without text: the job waits (and the
  // jobs behind it) and reads it once one can be.
  for (;;) {
    // Carries the failure out of the handler, because co_await is not allowed inside a catch block
    // and the wait has to happen after it.
    bool parserUnavailable = false;
    try {
      // Title and candidates both need the parser and either call may throw, so a new try starts
      // again with the title. A page without one gets kUnknownTitle.
      title = extractedTitle(html).value_or(std::string(kUnknownTitle));
      std::optional<Url> base = baseURL;
      // html and baseURL are handed over as copies, because a later try needs them unchanged.
      candidates = co_await htmlExtractionCandidateProvider_(html, std::move(base));
    } catch (const HtmlParserUnavailable& unavailable) {
      parserUnavailable = true;
      logger_.warning(
          "Web clip of " + originalURLString + " waits for the HTML parser: " + unavailable.what(),
          LogCategory::sources);
    }
    if (!parserUnavailable) break;
    // The number of tries has no limit. If a parser can be started again after 70 seconds, the try
    // at about 90 seconds picks it up.
    co_await clock_.sleep(kParserUnavailableWait);
  }
  // A page the parser refused: its title, with a placeholder that says the page could not be read.
  if (!candidates)
    co_return ExtractionResult{std::move(title), unreadablePageContent(originalURLString), std::nullopt};
  // Reached only with candidates in hand. An empty result here means the page was read but gave no
  // text, which is a different case from the refusal above and gets the other placeholder.
  std::optional<HTMLExtractionOutput> output =
      TextExtractor::fullHTMLExtraction(candidates->fullCandidate, candidates->visibleCandidate,
                                        candidates->excludedNodeCount, candidates->engineVersion);
  if (output)
    co_return ExtractionResult{std::move(title), std::move(output->canonicalText), output->diagnostics};
  // One without text: its title with the placeholder text.
  co_return ExtractionResult{std::move(title), fallbackContent(originalURLString), std::nullopt};
}

std::optional<std::string> WebServerClipper::extractedTitle(std::string_view html) {
  // Only the title's text is read, so no link has to be resolved and a blank base URL will do.
  std::optional<HtmlDocument> document = HtmlDocument::parse(std::string(html), "about:blank");
  // A page the parser refuses counts as one without a title. A parser that cannot be started
  // throws instead, which is what makes extractContent wait and try again.
  if (!document) return std::nullopt;
  const std::vector<HtmlDocument::Element> titles = document->select("title");
  if (titles.empty()) return std::nullopt;
  // Only the first match counts: when it is blank, a later title element is not tried.
  std::string title = trimWhitespaceAndNewlines(document->text(titles.front()));
  if (title.empty()) return std::nullopt;
  return title;
}

std::string WebServerClipper::fallbackContent(std::string_view originalURLString) {
  return placeholderContent(kFallbackParagraphs, originalURLString);
}

std::string WebServerClipper::unreadablePageContent(std::string_view originalURLString) {
  return placeholderContent(kUnreadableParagraphs, originalURLString);
}

// --- Clip files ---

ClipOutcome WebServerClipper::writeFallbackEnvelope(const fs::path& folder, const EnvelopeIdentity& identity,
                                                    std::string_view originalURLString) {
  const nlohmann::json metadata = {{"browser", kBrowserName}, {"browserVersion", releaseIdentifier_}};
  auto written = writeEnvelope(folder, identity.urlString, identity.canonicalURLString, identity.stableId,
                               std::string(kUnknownTitle), fallbackContent(originalURLString), metadata);
  if (auto* error = std::get_if<ClipError>(&written)) return ClipOutcome::expectedFailure(std::move(*error));
  // A written placeholder counts as success, and the outcome does not carry the fetch error that
  // led to it.
  return ClipOutcome::success({identity.stableId, identity.stableUUID, std::get<std::string>(written)});
}

std::variant<std::string, ClipError> WebServerClipper::writeEnvelope(
    const fs::path& folder, const std::string& url, const std::string& canonicalURL,
    const std::string& stableId, const std::string& title, const std::string& content,
    const nlohmann::json& metadata) {
  // The clock is read once, so the timestamp inside the clip and the one that goes into the file
  // name agree.
  const std::string timestamp = formatInternetDateTime(clock_.wallNow());
  const nlohmann::json envelope = {{"url", url},
                                   {"title", title},
                                   {"content", content},
                                   {"timestamp", timestamp},
                                   {"canonical_url", canonicalURL},
                                   {"stable_id", stableId},
                                   {"browser", kBrowserName},
                                   {"browserVersion", releaseIdentifier_},
                                   {"metadata", metadata}};
  std::string bytes;
  // dump throws on a string that is not valid UTF-8. Caught here, that becomes a writeFailed
  // result like the other failures, and nothing has been written yet.
  try {
    bytes = envelope.dump(2);
  } catch (const std::exception& error) {
    return ClipError::writeFailed(error.what());
  }
  // The intake refuses a larger clip file unread.
  if (bytes.size() > ChromeClipEnvelope::kMaximumFileBytes)
    return ClipError::writeFailed(std::string(ChromeClipEnvelope::kTooLargeDescription));

  // Settled before the write, so a stable id that yields no name leaves no file behind.
  const std::optional<std::string> name = clipFileName(timestamp, stableId);
  if (!name) return ClipError::writeFailed("The stable id gives no file name: " + stableId);
  const std::string& fileName = *name;
  try {
    // Written beside the final name and renamed over it: the intake never sees a partial clip.
    platform::writeFileAtomically(folder / fileName, bytes, 0600);
  } catch (const std::system_error& error) {
    // The system's text alone, such as "No space left on device", without the path.
    return ClipError::writeFailed(error.code().message());
  }
  // The bare name, without the folder; both callers put it into their success outcome.
  return fileName;
}

}  // namespace quorvel
