#include "sources/clips/WebServerClipper.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/shell/AppVersionInfo.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/GlobalQueue.h"
#include "platform/UserDefaults.h"
#include "sources/extraction/BackgroundHTMLExtractor.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDebuggerWarning =
    "Web clipper is running under a debugger. A debugger that pauses on thrown errors can make expected "
    "network failures of clip jobs look like a frozen web server.";

asio::any_io_executor queueExecutorOrGlobal(const asio::any_io_executor& executor) {
  return executor ? executor : platform::GlobalQueue::shared().executor();
}

// The clip folder of the receivers, kept private to this user: the clips in it are input to the
// intake of another process.
fs::path defaultClipsDirectory() {
  fs::path folder = ChromeClipStorage::clipsDirectoryURL();
  std::error_code error;
  const fs::perms mode = fs::status(folder, error).permissions();
  if (!error && (mode & fs::perms::mask) != fs::perms::owner_all) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) throw std::system_error(error, "Could not restrict the clip folder");
  }
  return folder;
}

double secondsSince1970(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

std::optional<std::chrono::system_clock::time_point> timeFromSeconds(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double seconds = value.get<double>();
  if (!std::isfinite(seconds)) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

}  // namespace

std::string_view toString(WebServerClipper::State state) {
  switch (state) {
    case WebServerClipper::State::queued:
      return "queued";
    case WebServerClipper::State::running:
      return "running";
    case WebServerClipper::State::completed:
      return "completed";
    case WebServerClipper::State::failed:
      return "failed";
  }
  return "queued";
}

std::optional<WebServerClipper::State> webClipJobStateFromString(std::string_view raw) {
  for (auto state : {WebServerClipper::State::queued, WebServerClipper::State::running,
                     WebServerClipper::State::completed, WebServerClipper::State::failed}) {
    if (toString(state) == raw) return state;
  }
  return std::nullopt;
}

// --- Job and status records ---

nlohmann::json WebServerClipper::Job::json() const {
  nlohmann::json object = {{"id", id},
                           {"url", url},
                           {"createdAt", secondsSince1970(createdAt)},
                           {"updatedAt", secondsSince1970(updatedAt)},
                           {"state", toString(state)}};
  if (error) object["error"] = *error;
  if (stableId) object["stableId"] = *stableId;
  if (stableUUID) object["stableUUID"] = *stableUUID;
  if (outputFilename) object["outputFilename"] = *outputFilename;
  return object;
}

std::optional<WebServerClipper::Job> WebServerClipper::Job::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto text = [&json](const char* key) -> std::optional<std::string> {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto optionalText = [&json, &text](const char* key, bool& ok) -> std::optional<std::string> {
    if (!json.contains(key)) return std::nullopt;
    std::optional<std::string> value = text(key);
    ok = ok && value.has_value();
    return value;
  };
  Job job;
  const std::optional<std::string> id = text("id");
  const std::optional<std::string> url = text("url");
  const std::optional<std::string> state = text("state");
  const auto createdAt = json.contains("createdAt") ? timeFromSeconds(json["createdAt"]) : std::nullopt;
  const auto updatedAt = json.contains("updatedAt") ? timeFromSeconds(json["updatedAt"]) : std::nullopt;
  const std::optional<State> parsedState = state ? webClipJobStateFromString(*state) : std::nullopt;
  if (!id || !url || !parsedState || !createdAt || !updatedAt) return std::nullopt;
  bool ok = true;
  job.id = *id;
  job.url = *url;
  job.state = *parsedState;
  job.createdAt = *createdAt;
  job.updatedAt = *updatedAt;
  job.error = optionalText("error", ok);
  job.stableId = optionalText("stableId", ok);
  job.stableUUID = optionalText("stableUUID", ok);
  job.outputFilename = optionalText("outputFilename", ok);
  if (!ok) return std::nullopt;
  return job;
}

nlohmann::ordered_json WebServerClipper::APIJobStatus::json() const {
  nlohmann::ordered_json object;
  object["id"] = id;
  object["url"] = url;
  object["state"] = state;
  object["createdAt"] = createdAt;
  object["updatedAt"] = updatedAt;
  if (error) object["error"] = *error;
  if (stableUUID) object["stableUUID"] = *stableUUID;
  if (outputFilename) object["outputFilename"] = *outputFilename;
  return object;
}

// --- Construction ---

std::shared_ptr<WebServerClipper> WebServerClipper::create() { return create(Options{}); }

std::shared_ptr<WebServerClipper> WebServerClipper::create(Options options) {
  return std::shared_ptr<WebServerClipper>(new WebServerClipper(std::move(options)));
}

WebServerClipper::WebServerClipper(Options options)
    : queue_(std::string(kQueueLabel), queueExecutorOrGlobal(options.queueExecutor)),
      redirectLimit_(options.maxRedirects),
      sessionConfigurationProvider_(std::move(options.sessionConfigurationProvider)),
      clipsDirectoryProvider_(std::move(options.clipsDirectoryProvider)),
      hostAddressResolver_(std::move(options.hostAddressResolver)),
      browserClipSourceNamespaceProvider_(std::move(options.browserClipSourceNamespaceProvider)),
      htmlExtractionCandidateProvider_(std::move(options.htmlExtractionCandidateProvider)),
      httpClient_(options.httpClient ? *options.httpClient : platform::HttpClient::shared()),
      clock_(options.clock ? *options.clock : platform::Clock::system()),
      logger_(options.logger ? *options.logger : LogManager::shared()),
      releaseIdentifier_(options.releaseIdentifier ? *options.releaseIdentifier
                                                   : AppVersion::current().releaseIdentifier()),
      processStatusFile_(options.processStatusFile.empty() ? fs::path("/proc/self/status")
                                                           : std::move(options.processStatusFile)) {
  if (!sessionConfigurationProvider_) sessionConfigurationProvider_ = [] { return SessionConfiguration{}; };
  if (!clipsDirectoryProvider_) clipsDirectoryProvider_ = defaultClipsDirectory;
  if (!hostAddressResolver_) hostAddressResolver_ = resolveIPAddresses;
  if (!browserClipSourceNamespaceProvider_) {
    platform::UserDefaults* defaults =
        options.defaults ? options.defaults : &platform::UserDefaults::standard();
    browserClipSourceNamespaceProvider_ = [defaults](const fs::path& folder) {
      return browserClipSourceNamespace(folder, *defaults);
    };
  }
  if (!htmlExtractionCandidateProvider_) htmlExtractionCandidateProvider_ = BackgroundHTMLExtractor::extract;
}

WebServerClipper::~WebServerClipper() = default;

// --- Public calls ---

asio::awaitable<WebServerClipper::Job> WebServerClipper::enqueue(std::string url) {
  auto body = [this, url = std::move(url)]() mutable { return enqueueOnQueue(std::move(url)); };
  co_return co_await platform::runOn(queue_, std::move(body));
}

asio::awaitable<std::optional<WebServerClipper::APIJobStatus>> WebServerClipper::apiStatus(
    std::string jobId) {
  auto body = [this, jobId = std::move(jobId)] { return apiStatusOnQueue(jobId); };
  co_return co_await platform::runOn(queue_, std::move(body));
}

asio::awaitable<std::optional<WebServerClipper::Job>> WebServerClipper::job(std::string id) {
  auto body = [this, id = std::move(id)]() -> std::optional<Job> {
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return std::nullopt;
    return found->second;
  };
  co_return co_await platform::runOn(queue_, std::move(body));
}

asio::awaitable<std::optional<std::string>> WebServerClipper::validationErrorMessage(std::string urlString) {
  auto body = [this, urlString = std::move(urlString)] { return validationErrorMessageOnQueue(urlString); };
  co_return co_await platform::runOn(queue_, std::move(body));
}

std::optional<std::string> WebServerClipper::validationErrorMessageOnQueue(
    const std::string& urlString) const {
  const std::optional<Url> url = Url::parse(urlString);
  if (!url) return ClipError::of(ClipError::Kind::invalidURL).description();
  const FetchPermission permission = validateFetchURL(*url, hostAddressResolver_);
  if (permission.refusal) return permission.refusal->description();
  return std::nullopt;
}

// --- The job table ---

WebServerClipper::Job WebServerClipper::enqueueOnQueue(std::string url) {
  const auto now = clock_.wallNow();
  Job job;
  job.id = platform::randomUuidString();
  job.url = std::move(url);
  job.createdAt = now;
  job.updatedAt = now;
  jobs_[job.id] = job;
  queued_.push_back(job.id);

  // The new job is always taken; the oldest waiting one gives way.
  while (queued_.size() > kMaxQueuedJobs) {
    const std::string oldest = std::move(queued_.front());
    queued_.pop_front();
    const auto found = jobs_.find(oldest);
    if (found == jobs_.end()) continue;
    found->second.state = State::failed;
    found->second.error = std::string(kQueueFullText);
    found->second.updatedAt = now;
  }
  trimJobsIfNeeded();
  ensureWorkerRunning();
  return job;
}

void WebServerClipper::trimJobsIfNeeded() {
  if (jobs_.size() <= kMaxJobsToKeep) return;
  std::vector<const Job*> byUpdate;
  byUpdate.reserve(jobs_.size());
  for (const auto& entry : jobs_) byUpdate.push_back(&entry.second);
  std::stable_sort(byUpdate.begin(), byUpdate.end(),
                   [](const Job* a, const Job* b) { return a->updatedAt > b->updatedAt; });
  std::map<std::string, Job> kept;
  for (std::size_t i = 0; i < kMaxJobsToKeep; ++i) kept.emplace(byUpdate[i]->id, *byUpdate[i]);
  // The queue keeps its ids: the worker skips those whose job is gone.
  jobs_ = std::move(kept);
}

void WebServerClipper::ensureWorkerRunning() {
  if (workerTask_) return;
  workerTask_ = platform::coSpawn(queue_, workerLoop(weak_from_this()));
}

asio::awaitable<void> WebServerClipper::workerLoop(std::weak_ptr<WebServerClipper> weakClipper) {
  // Spawned from the queue, the task would start inline, before its handle is stored: a job that
  // ends without waiting would then clear the handle first and leave the finished task's behind.
  co_await platform::yieldNow();
  while (true) {
    std::shared_ptr<WebServerClipper> clipper = weakClipper.lock();
    if (!clipper) co_return;
    if (clipper->queued_.empty()) {
      clipper->workerTask_.reset();
      co_return;
    }
    std::string jobId = std::move(clipper->queued_.front());
    clipper->queued_.pop_front();
    co_await clipper->runJob(std::move(jobId));
  }
}

asio::awaitable<void> WebServerClipper::runJob(std::string jobId) {
  const auto found = jobs_.find(jobId);
  if (found == jobs_.end()) co_return;
  Job job = found->second;
  job.state = State::running;
  job.updatedAt = clock_.wallNow();
  jobs_[jobId] = job;

  logDebuggerWarningIfNeeded();

  std::optional<ClipOutcome> outcome;
  std::exception_ptr unexpected;
  try {
    std::string url = job.url;
    outcome = co_await clip(std::move(url));
  } catch (...) {
    unexpected = std::current_exception();
  }

  // Stored even when trimming removed the record meanwhile.
  job.updatedAt = clock_.wallNow();
  if (outcome && outcome->result()) {
    job.state = State::completed;
    job.stableId = outcome->result()->stableId;
    job.stableUUID = outcome->result()->stableUUID;
    job.outputFilename = outcome->result()->outputFilename;
  } else if (outcome && outcome->error()) {
    job.state = State::failed;
    job.error = outcome->error()->description();
  } else {
    job.state = State::failed;
    job.error = std::string(kUnexpectedErrorText);
    logger_.error("Web clip job " + jobId + " failed unexpectedly: " + describeException(unexpected),
                  LogCategory::debug);
  }
  jobs_[jobId] = std::move(job);
}

void WebServerClipper::logDebuggerWarningIfNeeded() {
  if (didLogDebuggerWarning_ || !isDebuggerAttached(processStatusFile_)) return;
  didLogDebuggerWarning_ = true;
  logger_.warning(kDebuggerWarning, LogCategory::startup);
}

bool WebServerClipper::isDebuggerAttached(const fs::path& statusFile) {
  std::ifstream file(statusFile);
  if (!file) return false;
  constexpr std::string_view kKey = "TracerPid:";
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with(kKey)) continue;
    const std::string value = trimWhitespaceAndNewlines(std::string_view(line).substr(kKey.size()));
    return !value.empty() && value != "0";
  }
  return false;
}

std::optional<WebServerClipper::APIJobStatus> WebServerClipper::apiStatusOnQueue(
    const std::string& jobId) const {
  const auto found = jobs_.find(jobId);
  if (found == jobs_.end()) return std::nullopt;
  const Job& job = found->second;
  return APIJobStatus{job.id,
                      job.url,
                      std::string(toString(job.state)),
                      formatInternetDateTime(job.createdAt),
                      formatInternetDateTime(job.updatedAt),
                      job.error,
                      job.stableUUID,
                      job.outputFilename};
}

}  // namespace quorvel
