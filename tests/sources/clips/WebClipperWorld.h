// The web clipper's world: a real HTTP server on 127.0.0.1 that the clipper reaches as the host
// "clip.test" (a name resolver of the test answers it with public-looking addresses, and the
// requests are sent to the local server instead), a clip folder and a settings store in the test's
// own folder, a logger at the full level, and the wall clock fixed at 2024-05-01T12:34:56Z.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/IPAddress.h"
#include "database/DatabaseTestSupport.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "sources/clips/WebServerClipper.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"
#include "support/Threading.h"

namespace quorvel::testing_support {

// The clipper gets plain pointers to the HTTP client, settings, clock and logger, and callbacks
// that capture this. All of them must outlive it, which is why the destructor waits for the
// clipper to be gone before the members are torn down. Tests register routes and names first, then
// call makeClipper, then clip URLs.
class WebClipperWorld : public ::testing::Test {
 protected:
  using Clipper = WebServerClipper;
  using Job = WebServerClipper::Job;
  using State = WebServerClipper::State;

  // Tests find this text again as the browserVersion of fallback clips.
  static constexpr const char* kRelease = "1.2.3 (45)";
  // The names of clip files begin with this moment, so a fixed value lets tests spell out a whole
  // file name.
  static std::chrono::system_clock::time_point startTime() {
    return std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(12) +
           std::chrono::minutes(34) + std::chrono::seconds(56);
  }

  WebClipperWorld() : settings(files / "settings.json"), clock(clockExecutor, startTime()) {
    // Set before the logger is built over the same settings.
    settings.setString(LogManager::kLogLevelKey, "Full");
    logger = std::make_unique<LogManager>(settings);
    std::filesystem::create_directories(clips());
    dns["clip.test"] = {address("203.0.113.5"), address("203.0.113.6")};
    // One public-looking and one private address under one name, for checks that a single refused
    // address is enough to refuse the host.
    dns["mixed.test"] = {address("203.0.113.5"), address("10.0.0.5")};
  }
  // Lets a held page go and waits until the clipper is gone: its worker holds it while a job runs.
  ~WebClipperWorld() override {
    // Must come before the wait: a page handler held on this latch would keep the job running, and
    // with it the clipper alive.
    releaseHold.set();
    // The weak pointer is taken before the reset, as it is the only way left to see when the
    // worker drops its own reference.
    const std::weak_ptr<Clipper> weak = clipper;
    clipper.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!weak.expired()) {
      // Going on would destroy members that the clipper still uses, so the process ends here.
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The parse result is used unchecked, so the text must be a valid address.
  static IPAddress address(const std::string& text) { return *IPAddress::parse(text); }

  std::filesystem::path clips() const { return files / "WebClips"; }

  // The clipper over this world; adjust changes its options first.
  void makeClipper(const std::function<void(Clipper::Options&)>& adjust = nullptr) {
    Clipper::Options options;
    options.clipsDirectoryProvider = [this] { return clips(); };
    // The resolver and the request observer can run on the worker's thread while the test reads
    // the same maps and lists, so both take the mutex.
    options.hostAddressResolver = [this](const std::string& host) {
      std::lock_guard lock(mutex);
      // Host names ignore case, so "CLIP.TEST" is looked up and counted as "clip.test".
      const std::string key = asciiLower(host);
      ++lookups[key];
      const auto found = dns.find(key);
      // A name not in the table resolves to no addresses.
      return found == dns.end() ? std::vector<IPAddress>{} : found->second;
    };
    options.sessionConfigurationProvider = [this] {
      Clipper::SessionConfiguration session;
      for (const char* host : {"clip.test", "mixed.test"}) {
        // Only port 80 of these two hosts is led to the local server; other hosts or ports are
        // connected to as they stand.
        session.connectTo.push_back({host, 80, "127.0.0.1", server.port()});
      }
      session.requestObserver = [this](const platform::HttpRequest& request) {
        std::lock_guard lock(mutex);
        sent.push_back(request);
      };
      return session;
    };
    options.httpClient = &http;
    options.defaults = &settings;
    options.clock = &clock;
    options.logger = logger.get();
    options.releaseIdentifier = kRelease;
    options.processStatusFile = files / "no-status";
    // Runs after every default is set, so a test can replace any of them.
    if (adjust) adjust(options);
    clipper = Clipper::create(std::move(options));
  }

  Job enqueue(const std::string& url) { return awaitResult(clipper->enqueue(url)); }
  std::optional<Clipper::APIJobStatus> status(const std::string& id) {
    return awaitResult(clipper->apiStatus(id));
  }
  std::optional<std::string> validationMessage(const std::string& url) {
    return awaitResult(clipper->validationErrorMessage(url));
  }

  // Polls until the job has a state for which done holds; the worker runs on the global queue.
  Job waitFor(const std::string& id, const std::function<bool(State)>& done) {
    // Far longer than a job needs; it only turns a hang into a reported failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      const std::optional<Job> job = awaitResult(clipper->job(id));
      // A job that is not found counts as not ready, and polling goes on.
      if (job && done(job->state)) return *job;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "job " << id << " never reached the state";
        // There is no job to return at this point, so the failure is recorded first and the
        // process then ends.
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Waits for either end, so that a job that fails when it should complete shows up in the
  // caller's check and not as a timeout.
  Job waitForEnd(const std::string& id) {
    return waitFor(id, [](State state) { return state == State::completed || state == State::failed; });
  }

  // Enqueues the URL and waits for the job's end.
  Job clip(const std::string& url) { return waitForEnd(enqueue(url).id); }
  // The same, with every line the run printed.
  Job clip(const std::string& url, std::vector<std::string>& lines) {
    ::testing::internal::CaptureStdout();
    Job job = clip(url);
    std::istringstream printed(::testing::internal::GetCapturedStdout());
    // Old lines are dropped, so one vector can serve several clips in a row.
    lines.clear();
    for (std::string line; std::getline(printed, line);) lines.push_back(line);
    return job;
  }

  // Compares whole lines; a line with anything before or after the text does not count.
  static bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string summaryLine(const std::string& rest) {
    return ".debug - Web clip fetch summary " + rest;
  }

  // A missing or empty file makes the parser throw, which fails the test.
  nlohmann::json clipFile(const std::string& name) const {
    std::ifstream file(clips() / name);
    return nlohmann::json::parse(file);
  }
  std::vector<std::string> clipFileNames() const { return sortedEntryNames(clips()); }

  static std::string html(const std::string& title, const std::string& body) {
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
  }

  void serve(const std::string& path, const std::string& content) {
    // The content is copied into the handler, which is called long after serve has returned.
    server.routes().Get(path, [content](const httplib::Request&, httplib::Response& response) {
      response.set_content(content, "text/html");
    });
  }
  void redirect(const std::string& path, int status, const std::string& location) {
    server.routes().Get(path, [status, location](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      // An empty location leaves the header out altogether, which gives a redirect status without
      // a target.
      if (!location.empty()) response.set_header("Location", location);
    });
  }

  // Give the host in lower case, as the resolver counts it. A host never looked up gives 0.
  int lookupsOf(const std::string& host) {
    std::lock_guard lock(mutex);
    return lookups[host];
  }
  std::vector<platform::HttpRequest> sentRequests() {
    // Returns a copy made under the lock, so the caller can walk it while requests are still being
    // added.
    std::lock_guard lock(mutex);
    return sent;
  }

  static std::string asciiLower(std::string text) {
    for (char& c : text) {
      // Changes only A to Z and is independent of the locale: 'T' (84) becomes 84 - 65 + 97 = 116,
      // 't'. Bytes of other characters stay as they are.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }

  // Declared before settings, whose file lies in this folder.
  TempDir files;
  platform::UserDefaults settings;
  std::unique_ptr<LogManager> logger;
  platform::ManualExecutor clockExecutor;
  platform::ManualClock clock;
  Latch releaseHold;
  LocalHttpServer server;
  platform::HttpClient http;

  // Guards dns, lookups and sent inside the callbacks. Tests add to dns without it, so they do so
  // before makeClipper.
  std::mutex mutex;
  std::map<std::string, std::vector<IPAddress>> dns;
  std::map<std::string, int> lookups;
  std::vector<platform::HttpRequest> sent;

  std::shared_ptr<Clipper> clipper;
};

}  // namespace quorvel::testing_support
