/*
 * Checks how the clipper keeps its jobs: the order they run in, the limits on waiting jobs and on
 * records, their errors and their JSON forms. Jobs run one at a time, so holding the worker on
 * /hold lets a test fill the queue while nothing leaves it. Here enqueue returns while the job may
 * still be waiting, whereas clip returns it in its final state. Several tests use loopback
 * addresses, which are refused before any request and so end without the server.
 */
#include "sources/clips/WebServerClipper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sources/clips/WebClipperWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::WebClipperWorld;

// Takes ordered_json, which keeps insertion order; plain nlohmann::json would sort the keys and
// hide a change in the order written.
std::vector<std::string> keysInOrder(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The fields of a job with neither result nor error yet, the same for queued and running.
const std::vector<std::string> kWaitingKeys = {"id", "url", "state", "createdAt", "updatedAt"};

class WebServerClipperJobs : public WebClipperWorld {
 protected:
  WebServerClipperJobs() {
    serve("/page", html("A page", "<p>Words.</p>"));
    // Holds the worker until the test lets it go.
    server.routes().Get("/hold", [this](const httplib::Request&, httplib::Response& response) {
      // Blocks the server's handler, and with it the clipper's single worker, until a test sets
      // releaseHold.
      releaseHold.wait();
      response.set_content(html("Held", "<p>Words.</p>"), "text/html");
    });
  }
};

TEST_F(WebServerClipperJobs, TheFiftyFirstWaitingJobPushesTheOldestOut) {
  makeClipper();
  const Job held = enqueue("http://clip.test/hold");
  EXPECT_EQ(held.state, State::queued);
  EXPECT_EQ(held.createdAt, startTime());
  EXPECT_EQ(held.updatedAt, startTime());
  // Lowering the id changes nothing, so it must already be in lower case.
  EXPECT_EQ(held.id, asciiLower(held.id));
  // The held job has to leave the queue first. While still queued it would be the oldest waiting
  // job and be pushed out in place of waiting[0].
  waitFor(held.id, [](State state) { return state == State::running; });

  std::vector<Job> waiting;
  // Numbers 0 to 50 make 51 jobs. The last one exceeds the limit of 50, so number 0 goes and 1 to
  // 50 stay.
  for (int i = 0; i < 51; ++i) waiting.push_back(enqueue("http://clip.test/page?n=" + std::to_string(i)));

  const auto pushedOut = status(waiting[0].id);
  ASSERT_TRUE(pushedOut);
  EXPECT_EQ(pushedOut->state, "failed");
  EXPECT_EQ(pushedOut->error, "Queue full.");
  EXPECT_EQ(keysInOrder(pushedOut->json()),
            (std::vector<std::string>{"id", "url", "state", "createdAt", "updatedAt", "error"}));

  const auto next = status(waiting[1].id);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->json(), (nlohmann::ordered_json{{"id", waiting[1].id},
                                                  {"url", "http://clip.test/page?n=1"},
                                                  {"state", "queued"},
                                                  {"createdAt", "2024-05-01T12:34:56Z"},
                                                  {"updatedAt", "2024-05-01T12:34:56Z"}}));
  EXPECT_EQ(keysInOrder(next->json()), kWaitingKeys);
  EXPECT_EQ(status(waiting[50].id)->state, "queued");
  const auto running = status(held.id);
  EXPECT_EQ(running->state, "running");
  EXPECT_EQ(keysInOrder(running->json()), kWaitingKeys);

  // Must come before the waits, since no queued job can start while the worker is held. The job
  // waited for first is the last in the queue, so its end means the others have run.
  releaseHold.set();
  const Job last = waitForEnd(waiting[50].id);
  EXPECT_EQ(last.state, State::completed);
  const Job heldDone = waitForEnd(held.id);
  EXPECT_EQ(heldDone.state, State::completed);
  const auto done = status(heldDone.id);
  EXPECT_EQ(keysInOrder(done->json()),
            (std::vector<std::string>{"id", "url", "state", "createdAt", "updatedAt", "stableUUID",
                                      "outputFilename"}));
  // Jobs ran one at a time, in the order of the queue; the one pushed out never did.
  const auto received = server.received();
  // One held request and 50 pages. Number 0 was never fetched, so the request at index i is the
  // page with n=i.
  ASSERT_EQ(received.size(), 51u);
  EXPECT_EQ(received[0].path, "/hold");
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(received[i].path, "/page?n=" + std::to_string(i));
}

TEST_F(WebServerClipperJobs, TheTwoHundredFirstRecordTrimsTheOldestUpdate) {
  makeClipper();
  // Refused at once by the address policy: no request, a final state at once.
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(clip("http://127.0.0.1/" + std::to_string(i)).id);
    // Moves the test clock on by a second, so the records differ in update time and the oldest is
    // beyond doubt.
    clock.sleepBlocking(std::chrono::seconds(1));
  }
  EXPECT_TRUE(status(ids.front()));
  const Job newest = enqueue("http://127.0.0.1/last");
  // Trimming happens as the new record is added, not when its job ends, so the oldest is already
  // gone here.
  EXPECT_FALSE(status(ids.front()));
  EXPECT_FALSE(awaitResult(clipper->job(ids.front())));
  // One record over the limit of 200 costs exactly one: the second oldest stays.
  EXPECT_TRUE(status(ids[1]));
  EXPECT_TRUE(status(newest.id));
  EXPECT_EQ(waitForEnd(newest.id).error, "URL not allowed: loopback");
}

TEST_F(WebServerClipperJobs, InvalidURLsAndRefusedURLsFailTheirJobs) {
  makeClipper();
  // The space keeps this from parsing as a URL at all, a different error from that of an address
  // which parses but is refused.
  const Job invalid = clip("ht tp://x");
  EXPECT_EQ(invalid.state, State::failed);
  EXPECT_EQ(invalid.error, "Invalid URL.");
  EXPECT_FALSE(invalid.outputFilename);
  const Job refused = clip("http://[fd00::1]/");
  EXPECT_EQ(refused.error, "URL not allowed: private IPv6");
  const auto refusedStatus = status(refused.id);
  EXPECT_EQ(keysInOrder(refusedStatus->json()),
            (std::vector<std::string>{"id", "url", "state", "createdAt", "updatedAt", "error"}));
  EXPECT_FALSE(status("no-such-job"));
}

TEST_F(WebServerClipperJobs, TheDebuggerWarningIsLoggedOnceHoweverManyJobsRun) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // clipper is made. A tracer id other than 0 means a debugger is attached.
  std::ofstream(files / "status") << "Name:\tquorvel\nTracerPid:\t4242\nUid:\t0\n";
  makeClipper([this](Clipper::Options& options) { options.processStatusFile = files / "status"; });
  int warnings = 0;
  for (int i = 0; i < 3; ++i) {
    // A fresh list for each job, so a line logged for one is not counted again with the next.
    std::vector<std::string> lines;
    clip("http://127.0.0.1/" + std::to_string(i), lines);
    for (const std::string& line : lines) {
      if (line.starts_with(".startup - ") && line.find("under a debugger") != std::string::npos) ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(WebServerClipperJobs, ADebuggerIsAttachedWhenTheTracerIsSet) {
  struct Row {
    std::string status;
    bool attached;
  };
  const std::vector<Row> rows = {
      {"Name:\tquorvel\nTracerPid:\t4242\n", true},
      {"Name:\tquorvel\nTracerPid:\t0\n", false},
      {"Name:\tquorvel\n", false},
  };
  for (const Row& row : rows) {
    std::ofstream(files / "status", std::ios::trunc) << row.status;
    EXPECT_EQ(Clipper::isDebuggerAttached(files / "status"), row.attached) << row.status;
  }
  // A status file that cannot be read counts as no debugger, like one without the tracer line.
  EXPECT_FALSE(Clipper::isDebuggerAttached(files / "missing"));
  // This test itself runs untraced.
  EXPECT_FALSE(Clipper::isDebuggerAttached("/proc/self/status"));
}

TEST(WebServerClipperJob, EncodesWithTheFieldNamesAndDecodesBack) {
  WebServerClipper::Job job;
  job.id = "0f0e";
  job.url = "http://clip.test/";
  // These seconds are 2024-05-01T12:34:56Z, the same instant the status test above expects as
  // text.
  job.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1714566896));
  job.updatedAt = job.createdAt + std::chrono::seconds(2);
  job.state = WebServerClipper::State::completed;
  job.stableId = "url:ab";
  job.outputFilename = "x.json";
  // This form gives times as seconds in floating point, where the status answer writes them as
  // text. Unset fields such as error are left out, not written as null.
  const nlohmann::json json = job.json();
  EXPECT_EQ(json, (nlohmann::json{{"id", "0f0e"},
                                  {"url", "http://clip.test/"},
                                  {"createdAt", 1714566896.0},
                                  {"updatedAt", 1714566898.0},
                                  {"state", "completed"},
                                  {"stableId", "url:ab"},
                                  {"outputFilename", "x.json"}}));
  EXPECT_EQ(WebServerClipper::Job::fromJson(json), job);
  // An object lacking required fields gives no job instead of a half-filled one.
  EXPECT_FALSE(WebServerClipper::Job::fromJson(nlohmann::json{{"id", "x"}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
