// The stream's diagnostics: the debug log's payload and character limits, the recorder's raw and
// decoded events, and the structural summary of a payload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/OpenRouterClientTestSupport.h"
#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/text/TextUtils.h"

namespace quorvel::openrouter_test {
namespace {
namespace QUORVEL_UNITY_ID {

// Plays scripted event streams from a fake server through a real client and checks what the client
// leaves behind for diagnosis, in print and on disk. streamLines runs one stream to its end and
// returns what was printed, chunkLines keeps the debug log's part of that, and recorded reads back
// the recorder's files. Settings written to the shared `defaults` stay in force for the later
// streams of the same test, so the order of steps inside a test matters. The last test needs no
// server, because it calls the client's static summary functions directly.
class OpenRouterStreamDiagnosticsTest : public OpenRouterClientTest {
 protected:
  // The lines printed while one stream of these payloads (then "[DONE]") ran to its end.
  std::vector<std::string> streamLines(std::vector<std::string> payloads) {
    payloads.push_back("[DONE]");
    server.enqueue(kChatPath, FakeReply::eventStream(payloads));
    return testing_support::printedLines([&] {
      EXPECT_FALSE(run(succeeded(client.streamChat(
                           chat(), [](const Client::StreamSegment&) {},
                           [](std::int64_t, std::int64_t, std::optional<double>) {})))
                       .error);
    });
  }

  // Each line is cut to start at the marker, so a prefix put before it by the printing side
  // doesn't disturb the exact comparisons. Lines without the marker are dropped.
  static std::vector<std::string> chunkLines(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      const std::size_t at = line.find("OpenRouter stream ");
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }

  // Every event the recorder wrote, in order.
  std::vector<json> recorded() {
    // Queued work has to finish first, or events still waiting to be written would be absent from
    // the files read below.
    manual.runUntilIdle();
    std::vector<json> events;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (!entry.path().filename().string().starts_with("quorvel_chat_stream_")) continue;
      std::ifstream file(entry.path());
      // One JSON object per line; a broken line throws out of parse and fails the test.
      for (std::string line; std::getline(file, line);) events.push_back(json::parse(line));
    }
    return events;
  }
};

TEST_F(OpenRouterStreamDiagnosticsTest, TheDebugLogStopsAtItsPayloadLimit) {
  defaults.setBool("openrouterStreamDebugChunks", true);
  // Two payloads over the limit of 200: 200 chunk lines and one notice make 201, so payload 202
  // must not print a second notice.
  std::vector<std::string> many(202, "{}");
  std::vector<std::string> lines = chunkLines(streamLines(many));
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[0], "OpenRouter stream chunk 1 model=google/gemini-test reasoning=false: {}");
  EXPECT_EQ(lines[199], "OpenRouter stream chunk 200 model=google/gemini-test reasoning=false: {}");
  EXPECT_EQ(lines[200],
            "OpenRouter stream debug logging suppressed after 200 chunks (set UserDefaults "
            "'openrouterStreamDebugChunksLimit' to increase).");

  // Five payloads against a limit of 3 give three chunk lines and the notice, four in all.
  defaults.setInteger("openrouterStreamDebugChunksLimit", 3);
  lines = chunkLines(streamLines({"{}", "{}", "{}", "{}", "{}"}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].starts_with("OpenRouter stream chunk 3 "));
  EXPECT_TRUE(lines[3].starts_with("OpenRouter stream debug logging suppressed after 3 chunks"));
  // The next stream counts from 1 again.
  lines = chunkLines(streamLines({"{}"}));
  // A single line for a single payload: the closing "[DONE]" is not logged as a chunk.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("OpenRouter stream chunk 1 "));

  // A limit of 0 does not silence the log: both payloads below are printed and no suppression
  // notice follows.
  defaults.setInteger("openrouterStreamDebugChunksLimit", 0);
  defaults.setInteger("openrouterStreamDebugCharsLimit", 10);
  // Eleven characters against a limit of 10 lose the "A" and gain the mark, while exactly ten stay
  // whole. Neither payload is a JSON object, yet both are logged and the stream still ends without
  // an error.
  lines = chunkLines(streamLines({"0123456789A", "0123456789"}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(": 0123456789\u2026(truncated)")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": 0123456789")) << lines[1];
}

TEST_F(OpenRouterStreamDiagnosticsTest, OffByDefault) {
  EXPECT_TRUE(chunkLines(streamLines({"{}"})).empty());
  // The recorder hangs on the same setting as the printed log, so without it a finished stream
  // leaves no events either.
  EXPECT_TRUE(recorded().empty());
}

TEST_F(OpenRouterStreamDiagnosticsTest, EachPayloadIsRecordedRawAndDecoded) {
  defaults.setBool("openrouterStreamDebugChunks", true);
  const std::string first = json{
      {"provider", {{"name", "A"}}},
      {"model", "up/model"},
      {"type", "t"},
      {"usage",
       {{"b", 1}, {"a", 2}}}}.dump();
  FakeReply reply = FakeReply::eventStream({});
  // The script is refilled by hand because the exact bytes matter: the first payload has two
  // spaces after "data:", and the second is not JSON.
  reply.script.clear();
  reply.bytes("data:  " + first + "\n").bytes("data: nope\n").bytes("data: [DONE]\n");
  server.enqueue(kChatPath, reply);
  Client::ChatParameters parameters = chat("m/x");
  parameters.reasoningEnabled = true;
  ASSERT_FALSE(run(succeeded(client.streamChat(
                       parameters, [](const Client::StreamSegment&) {},
                       [](std::int64_t, std::int64_t, std::optional<double>) {})))
                   .error);
  const std::vector<json> events = recorded();
  // Each of the two payloads gives a raw event followed by a decoded one; "[DONE]" gives none.
  ASSERT_EQ(events.size(), 4u);

  const json& raw = events[0];
  EXPECT_EQ(raw.at("kind"), "rawSSE");
  // The raw length includes the two leading spaces, although the preview leaves them out. The
  // details report them as the string "2".
  EXPECT_EQ(raw.at("len"), characterCount(first) + 2);
  EXPECT_EQ(raw.at("preview"), first);
  EXPECT_EQ(raw.at("ordinal"), 1);
  EXPECT_EQ(raw.at("model"), "m/x");
  EXPECT_EQ(raw.at("reasoningEnabled"), true);
  EXPECT_EQ(raw.at("path"), "openrouter.stream.raw");
  EXPECT_EQ(raw.at("details"), (json{{"rawLeadingWhitespace", "2"}}));
  EXPECT_FALSE(raw.contains("provider"));

  const json& decoded = events[1];
  EXPECT_EQ(decoded.at("kind"), "decodedDelta");
  // Measured without the two spaces, unlike the raw event's length.
  EXPECT_EQ(decoded.at("len"), first.size());
  EXPECT_EQ(decoded.at("provider"), "A");
  EXPECT_EQ(decoded.at("upstreamModel"), "up/model");
  EXPECT_EQ(decoded.at("path"), "openrouter.stream.decoded");
  // The preview is itself JSON text, so it is parsed a second time before its fields can be
  // checked. The details repeat the same text under "shape".
  const json shape = json::parse(decoded.at("preview").get<std::string>());
  EXPECT_EQ(shape.at("usageKeys"), (json{"a", "b"}));
  EXPECT_EQ(shape.at("type"), (json{{"type", "string"}, {"len", 1}, {"preview", "t"}}));
  EXPECT_EQ(decoded.at("details").at("decoded"), "true");
  EXPECT_EQ(decoded.at("details").at("type"), "t");
  EXPECT_EQ(decoded.at("details").at("provider"), "A");
  EXPECT_EQ(decoded.at("details").at("upstreamModel"), "up/model");
  EXPECT_EQ(decoded.at("details").at("shape"), decoded.at("preview"));

  // The ordinal counts payloads, not events: the third event is the raw one of the second payload.
  EXPECT_EQ(events[2].at("ordinal"), 2);
  EXPECT_EQ(events[3].at("preview"), "<unparseable json>");
  EXPECT_EQ(events[3].at("details"), (json{{"decoded", "false"}}));
}

TEST(OpenRouterStreamShape, SummariesCutAndCount) {
  // Longer than the 240 characters a summary keeps, just as the six details below exceed the four
  // items it keeps.
  const std::string longText(300, 'a');
  json details = json::array();
  for (int i = 0; i < 6; ++i) details.push_back({{"type", "reasoning.text"}, {"text", "r"}});
  const json payload = {
      {"id", "gen-1"},
      {"choices",
       {{{"index", 0},
         {"finish_reason", nullptr},
         {"text", longText},
         {"delta", {{"content", "hi"}, {"reasoning_details", details}, {"role", "assistant"}}}}}},
      {"usage", {{"prompt_tokens", 1}}},
      {"ignored", 1},
  };
  const json shape = Client::streamPayloadShape(payload);
  const json& choice = shape.at("choices").at(0);
  EXPECT_EQ(choice.at("text"), std::string(240, 'a') + "\u2026(truncated)");
  EXPECT_EQ(choice.at("index"), 0);
  // A null value stays in the summary as null instead of being left out.
  EXPECT_TRUE(choice.at("finish_reason").is_null());
  const json& delta = choice.at("delta");
  EXPECT_EQ(delta.at("keys"), (json{"content", "reasoning_details", "role"}));
  // The count is that of the whole array, so a reader can tell that two of the six items were cut.
  EXPECT_EQ(delta.at("reasoning_details").at("count"), 6);
  ASSERT_EQ(delta.at("reasoning_details").at("items").size(), 4u);
  // An object's own "type" takes the place of "object".
  EXPECT_EQ(delta.at("reasoning_details").at("items").at(0).at("type"),
            (json{{"type", "string"}, {"len", 14}, {"preview", "reasoning.text"}}));
  EXPECT_EQ(shape.at("usageKeys"), (json{"prompt_tokens"}));
  EXPECT_FALSE(shape.contains("ignored"));
  // Numbers pass through unchanged, whereas strings are described by type, length and preview.
  EXPECT_EQ(Client::summarizedJSONValue(json(5)), json(5));

  // "[1]" is valid JSON but not an object, and it is reported just like text that cannot be
  // parsed.
  const Client::StreamPayloadDiagnostics diagnostics = Client::streamPayloadDiagnostics("[1]");
  EXPECT_EQ(diagnostics.preview, "<unparseable json>");
  EXPECT_FALSE(diagnostics.provider);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::openrouter_test
