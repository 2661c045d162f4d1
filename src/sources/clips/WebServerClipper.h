// Turns URLs sent to the local web server into clips: each URL becomes a job, one worker runs the
// jobs one after another, fetches the page under an address policy that keeps the clipper from
// reaching this machine or its networks, takes the page's title and text, and writes one clip file
// into the shared clip folder, where the Browser Clips intake takes it like any browser clip. A page
// that cannot be fetched still gives a clip that records its URL in most cases. An actor: its
// state lives on its own serial queue and every call hops there; it never touches the database.
// The web server owns one and its clip routes call enqueue, apiStatus, job and
// validationErrorMessage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/net/CanonicalURL.h"
#include "core/net/IPAddress.h"
#include "core/net/PublicFetchAddresses.h"
#include "core/net/Url.h"
#include "platform/Coroutines.h"
#include "platform/HttpClient.h"
#include "platform/SerialQueue.h"
#include "sources/clips/ClipError.h"
#include "sources/extraction/HTMLExtractionOutput.h"

namespace quorvel {

class LogManager;

namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

class WebServerClipper : public std::enable_shared_from_this<WebServerClipper> {
 public:
  enum class State { queued, running, completed, failed };

  struct Job {
    std::string id;   // a random lower-case UUID
    std::string url;  // as the caller passed it
    std::chrono::system_clock::time_point createdAt;
    std::chrono::system_clock::time_point updatedAt;
    State state = State::queued;
    std::optional<std::string> error;
    std::optional<std::string> stableId;
    std::optional<std::string> stableUUID;
    std::optional<std::string> outputFilename;

    // The field names as keys, absent optionals left out, dates as seconds since 1970.
    nlohmann::json json() const;
    // Nothing when a required field is missing or of the wrong type.
    static std::optional<Job> fromJson(const nlohmann::json& json);

    bool operator==(const Job&) const = default;
  };

  // A job as the web API shows it.
  struct APIJobStatus {
    std::string id;
    std::string url;
    std::string state;
    std::string createdAt;  // "2024-05-01T12:34:56Z"
    std::string updatedAt;
    std::optional<std::string> error;
    std::optional<std::string> stableUUID;
    std::optional<std::string> outputFilename;

    // The keys in the order above; absent optionals left out.
    nlohmann::ordered_json json() const;
  };

  // What the address policy says of a URL: a refusal, or the addresses its host may be reached at
  // (none for an IP literal, which needs no lookup). A fetch connects to exactly these.
  struct FetchPermission {
    std::optional<ClipError> refusal;
    std::vector<IPAddress> addresses;
  };

  struct FetchResult {
    std::string html;
    Url finalURL;
  };
  struct FetchFailure {
    ClipError error;
    // The URL a fallback clip records; which one depends on the failure.
    std::optional<Url> fallbackURL;
  };
  using FetchOutcome = std::variant<FetchResult, FetchFailure>;

  struct EnvelopeIdentity {
    std::string urlString;
    std::string canonicalURLString;
    std::string stableId;
    std::string stableUUID;
  };

  struct ExtractionResult {
    std::string title;
    std::string content;
    // Absent when the page's full text could not be taken.
    std::optional<HTMLExtractionDiagnostics> diagnostics;
  };

  // What one fetch's requests carry besides what the fetch sets itself; made anew for each fetch.
  struct SessionConfiguration {
    // For tests: connections meant for a host go elsewhere instead of to its checked addresses.
    std::vector<platform::HttpConnectTo> connectTo;
    // For tests: sees each request of the fetch just before it is sent.
    std::function<void(const platform::HttpRequest&)> requestObserver;
  };

  using HostAddressResolver = PublicFetchAddresses::HostAddressResolver;
  using HTMLExtractionCandidateProvider =
      std::function<asio::awaitable<std::optional<BackgroundHTMLExtractionCandidateSet>>(
          std::string html, std::optional<Url> baseURL)>;

  struct Options {
    // Called once per fetch; empty configurations when not given.
    std::function<SessionConfiguration()> sessionConfigurationProvider;
    // Called once per clip; may throw. The clip folder of ChromeClipStorage, kept at mode 0700,
    // when not given.
    std::function<std::filesystem::path()> clipsDirectoryProvider;
    // Every host check; resolveIPAddresses when not given.
    HostAddressResolver hostAddressResolver;
    // Called once per clip; browserClipSourceNamespace over the defaults below when not given.
    std::function<std::string(const std::filesystem::path& folder)> browserClipSourceNamespaceProvider;
    // Called once per fetched page; BackgroundHTMLExtractor::extract when not given.
    HTMLExtractionCandidateProvider htmlExtractionCandidateProvider;
    int maxRedirects = 10;

    platform::HttpClient* httpClient = nullptr;  // the shared client when null
    // Where the default namespace provider reads the current Set; the standard store when null.
    platform::UserDefaults* defaults = nullptr;
    platform::Clock* clock = nullptr;  // the system clock when null
    LogManager* logger = nullptr;      // the shared logger when null
    // Written into every clip as the browser version; the program's release identifier when none.
    std::optional<std::string> releaseIdentifier;
    // Where isDebuggerAttached reads; the process's own status file when empty.
    std::filesystem::path processStatusFile;
    // What the clipper's queue runs on: the global queue when empty.
    asio::any_io_executor queueExecutor;
  };

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.webclipper";
  static constexpr std::size_t kMaxQueuedJobs = 50;
  static constexpr std::size_t kMaxJobsToKeep = 200;
  static constexpr std::string_view kQueueFullText = "Queue full.";
  static constexpr std::string_view kUnexpectedErrorText = "Unexpected clipping error.";

  static constexpr std::string_view kUserAgent = "tessaro Server";
  static constexpr std::chrono::seconds kRequestIdleTimeout{10};
  static constexpr std::chrono::seconds kResourceTimeout{20};
  static constexpr std::size_t kMaxBodyBytes = 5'242'880;

  static constexpr std::string_view kUnknownTitle = "Unknown title, URL saved";
  static constexpr std::string_view kBrowserName = "Server";

  // What the web server makes: every collaborator at its default.
  static std::shared_ptr<WebServerClipper> create();
  static std::shared_ptr<WebServerClipper> create(Options options);
  ~WebServerClipper();
  WebServerClipper(const WebServerClipper&) = delete;
  WebServerClipper& operator=(const WebServerClipper&) = delete;

  // The new job, queued; the oldest waiting job fails with "Queue full." when 50 already wait.
  asio::awaitable<Job> enqueue(std::string url);
  // Nothing for an id that never existed or was trimmed.
  asio::awaitable<std::optional<APIJobStatus>> apiStatus(std::string jobId);
  asio::awaitable<std::optional<Job>> job(std::string id);
  // Nothing when the URL may be clipped, else the message to show. Resolves the host, on the
  // clipper's queue.
  asio::awaitable<std::optional<std::string>> validationErrorMessage(std::string urlString);

  // --- Address policy ---

  // PublicFetchAddresses::check, its refusal as urlNotAllowed.
  static FetchPermission validateFetchURL(const Url& url, const HostAddressResolver& resolveHost);
  // PublicFetchAddresses::refusalOf as urlNotAllowed.
  static std::optional<ClipError> validateResolvedIPAddress(const IPAddress& address);
  // The system resolver's addresses of the host, in its order; empty when it fails. Blocks.
  static std::vector<IPAddress> resolveIPAddresses(const std::string& host);
  // The key a visited URL is remembered under: no fragment, lower-case scheme and host, no default
  // port, "/" for an empty path.
  static std::string redirectNormalizationKey(const Url& url);
  // The short class of a failure in the fetch summary line ("http_error").
  static std::string_view failureClass(const ClipError& error);

  // --- Clip files ---

  // The first title element's text, trimmed; nothing when there is none or it is blank. Throws
  // HtmlParserUnavailable when no HTML parser can be started.
  static std::optional<std::string> extractedTitle(std::string_view html);
  static std::string fallbackContent(std::string_view originalURLString);
  // The fallback content with its second paragraph saying that the page was fetched but could not
  // be read: what a page the HTML parser refused gets.
  static std::string unreadablePageContent(std::string_view originalURLString);
  static bool shouldWriteFallback(const ClipError& error);
  static EnvelopeIdentity envelopeIdentity(const Url& url, const CanonicalURL::Result& fallbackCanonical,
                                           const std::string& sourceNamespace);
  // "browser-clips:" and the current Set id, or the folder's path when no Set is current.
  static std::string browserClipSourceNamespace(const std::filesystem::path& fallbackFolder,
                                                const platform::UserDefaults& defaults);

  // Whether the status file's "TracerPid" is set and not 0; false when it cannot be read.
  static bool isDebuggerAttached(const std::filesystem::path& statusFile);

  platform::SerialQueue& queue() { return queue_; }

 private:
  explicit WebServerClipper(Options options);

  // Queue only.
  Job enqueueOnQueue(std::string url);
  void trimJobsIfNeeded();
  void ensureWorkerRunning();
  static asio::awaitable<void> workerLoop(std::weak_ptr<WebServerClipper> weakClipper);
  asio::awaitable<void> runJob(std::string jobId);
  void logDebuggerWarningIfNeeded();
  std::optional<APIJobStatus> apiStatusOnQueue(const std::string& jobId) const;
  std::optional<std::string> validationErrorMessageOnQueue(const std::string& urlString) const;

  asio::awaitable<ClipOutcome> clip(std::string urlString);
  // The first hop connects to firstHopAddresses, each redirect to the addresses its own check gave.
  asio::awaitable<FetchOutcome> fetchHTML(Url url, std::vector<IPAddress> firstHopAddresses);
  void logFetchSummary(const Url& sourceURL, const std::optional<Url>& finalURL,
                       std::optional<int> statusCode, int redirectCount,
                       const std::optional<ClipError>& failure);
  asio::awaitable<ExtractionResult> extractContent(std::string html, Url baseURL,
                                                   std::string originalURLString);
  ClipOutcome writeFallbackEnvelope(const std::filesystem::path& folder, const EnvelopeIdentity& identity,
                                    std::string_view originalURLString);
  // The written file's name, or the failure.
  std::variant<std::string, ClipError> writeEnvelope(const std::filesystem::path& folder,
                                                     const std::string& url, const std::string& canonicalURL,
                                                     const std::string& stableId, const std::string& title,
                                                     const std::string& content,
                                                     const nlohmann::json& metadata);

  platform::SerialQueue queue_;
  std::map<std::string, Job> jobs_;
  std::deque<std::string> queued_;
  std::optional<platform::TaskHandle> workerTask_;
  bool didLogDebuggerWarning_ = false;
  int redirectLimit_;

  std::function<SessionConfiguration()> sessionConfigurationProvider_;
  std::function<std::filesystem::path()> clipsDirectoryProvider_;
  HostAddressResolver hostAddressResolver_;
  std::function<std::string(const std::filesystem::path&)> browserClipSourceNamespaceProvider_;
  HTMLExtractionCandidateProvider htmlExtractionCandidateProvider_;
  platform::HttpClient& httpClient_;
  platform::Clock& clock_;
  LogManager& logger_;
  std::string releaseIdentifier_;
  std::filesystem::path processStatusFile_;
};

// The raw value ("queued").
std::string_view toString(WebServerClipper::State state);
std::optional<WebServerClipper::State> webClipJobStateFromString(std::string_view raw);

}  // namespace quorvel
