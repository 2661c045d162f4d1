// The streamed chat completion against the fake service: the event-stream line protocol, the
// segments of every payload shape, the usage and the errors inside a stream, refused and broken
// streams.
#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

#include "ai/OpenRouterClientTestSupport.h"

namespace quorvel::openrouter_test {
namespace {
namespace QUORVEL_UNITY_ID {

// Flattens a segment to one string, so that a whole stream compares as a vector of strings and a
// mismatch reads well in the test output. The kind stands in front, so "B" as reasoning
// ("reasoning:B") never equals "B" as answer text ("text:B"). For reasoningComplete the segment's
// text is left out.
std::string describe(const Client::StreamSegment& segment) {
  switch (segment.kind) {
    case Client::StreamSegment::Kind::text:
      return "text:" + segment.text;
    case Client::StreamSegment::Kind::reasoning:
      return "reasoning:" + segment.text;
    case Client::StreamSegment::Kind::reasoningComplete:
      return "reasoningComplete";
  }
  // Reached only by a kind outside the three cases. The switch has no default, so a compiler that
  // warns about unhandled enumerators points here when a kind is added.
  return "?";
}

// What the two callbacks of one stream left behind, in the order of arrival. streamInto's lambdas
// write through a reference, so the object must outlive the stream, a cancelled one included.
struct Streamed {
  std::vector<std::string> segments;
  // One entry for each call of the usage callback, as "prompt,completion,cost". Comparing with a
  // vector of one entry therefore also proves that the callback ran exactly once; an empty vector
  // means it never ran.
  std::vector<std::string> usage;
};

// Tests that care only about the outcome go through stream(), which queues a reply and drives the
// request to its end. Tests that look at a transfer halfway queue the reply themselves and start
// streamInto on their own.
class OpenRouterStreamTest : public OpenRouterClientTest {
 protected:
  // Runs one stream against the reply; segments and usage as text.
  Running<bool> stream(FakeReply reply, Streamed& out, Client::ChatParameters parameters = chat()) {
    // The reply has to be queued before the request runs, or the request would not meet it.
    server.enqueue(kChatPath, std::move(reply));
    // streamInto yields no value; succeeded() turns it into an awaitable of bool, which
    // Running<bool> can hold.
    return run(succeeded(streamInto(out, std::move(parameters))));
  }

  // There is no co_await here, so this is a plain function that hands on streamChat's awaitable
  // and has returned before the stream runs. The lambdas capture the caller's Streamed and not a
  // local, which keeps the reference valid for as long as the caller keeps that object.
  asio::awaitable<void> streamInto(Streamed& out, Client::ChatParameters parameters) {
    return client.streamChat(
        std::move(parameters),
        [&out](const Client::StreamSegment& segment) { out.segments.push_back(describe(segment)); },
        [&out](std::int64_t prompt, std::int64_t completion, std::optional<double> cost) {
          // dump() writes 0.0021 as "0.0021" and a zero cost as "0.0", where std::to_string would
          // pad to six decimals. A cost of zero stays distinct from "none", the mark for no cost
          // at all.
          out.usage.push_back(std::to_string(prompt) + "," + std::to_string(completion) + "," +
                              (cost ? json(*cost).dump() : std::string("none")));
        });
  }

  static FakeReply events(const std::vector<std::string>& payloads) {
    return FakeReply::eventStream(payloads);
  }
  // Sends the bytes as they stand, so a case picks its own line ends, blanks and missing final
  // break; events() leaves that framing to the fake.
  static FakeReply body(std::string bytes) {
    FakeReply reply = FakeReply::text(200, std::move(bytes), "text/event-stream");
    return reply;
  }
};

// The pieces cut the input at awkward places. The CR of "a\r" ends "a", and the LF that opens the
// next piece belongs to it and makes no empty line. "b" ends at a bare CR, the second LF after "c"
// gives the empty line, and "d" and "e" join to "de". The lone "\r" after "e\r\n" is an empty line
// of its own.
TEST(OpenRouterStreamLines, LinesEndAtLfCrAndCrLfAcrossPieces) {
  std::vector<std::string> lines;
  Client::StreamLineSplitter splitter;
  // The returned bool tells the splitter whether to go on: false, here for the line "stop", ends
  // the delivery.
  const Client::StreamLineSplitter::LineHandler keep = [&](const std::string& line) {
    lines.push_back(line);
    return line != "stop";
  };
  for (std::string_view piece : {"a\r", "\nb\r", "c\n\nd", "e\r\n", "\r", "f"}) splitter.feed(piece, keep);
  // "f" has no line end, so it comes out only when finish() hands over what is still pending.
  splitter.finish(keep);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "de", "", "f"}));

  // A stop holds for good: after "stop" the handler sees neither "y" from the same piece, nor "z"
  // from a later feed, nor anything from finish().
  lines.clear();
  Client::StreamLineSplitter stopping;
  stopping.feed("x\nstop\ny\n", keep);
  stopping.feed("z", keep);
  stopping.finish(keep);
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "stop"}));
}

// A body without line breaks must not fill the memory: a line past the cap is let go as it
// arrives and dropped whole, wherever the pieces fall; the lines around it come through.
TEST(OpenRouterStreamLines, ALineLongerThanTheCapIsDroppedWhole) {
  constexpr std::size_t kCap = Client::StreamLineSplitter::kMaximumLineBytes;
  // Sizes are enough to tell the lines apart and spare the test from keeping and printing lines as
  // long as the cap.
  std::vector<std::size_t> sizes;
  const Client::StreamLineSplitter::LineHandler keep = [&](const std::string& line) {
    sizes.push_back(line.size());
    return true;
  };
  // Feeds a line of the given length in pieces of 65,536 bytes, the last one cut to what is left,
  // and then its line end. A length of 65,537 goes out as 65,536 bytes and 1 byte, so a line can
  // cross the cap within a piece or at its edge.
  const auto feedInPieces = [&](Client::StreamLineSplitter& splitter, std::size_t length,
                                std::string_view end) {
    const std::string piece(65'536, 'x');
    for (std::size_t sent = 0; sent < length; sent += piece.size())
      splitter.feed(std::string_view(piece).substr(0, std::min(piece.size(), length - sent)), keep);
    splitter.feed(end, keep);
  };

  // A line of exactly kCap bytes is kept and one byte more drops it, without an empty line or a
  // one-byte rest in its place: that would show up as a 0 or a 1 between kCap and the 5 of
  // "after".
  Client::StreamLineSplitter splitter;
  splitter.feed("before\n", keep);
  feedInPieces(splitter, kCap, "\r");
  feedInPieces(splitter, kCap + 1, "\r\n");
  splitter.feed("after\n", keep);
  // This overlong line is still open when finish() runs. A rest handed out by mistake would appear
  // as a second 5 at the end of the sizes.
  feedInPieces(splitter, kCap + 5, "");
  splitter.finish(keep);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{6, kCap, 5}));
}

TEST_F(OpenRouterStreamTest, LineProtocol) {
  // nlohmann reads a brace list of pairs that start with a string as an object and other lists as
  // arrays. The extra braces around "delta" therefore make an array of one choice:
  // {"choices":[{"delta":{"content":"hi"}}]}.
  const std::string hi = json{{"choices", {{{"delta", {{"content", "hi"}}}}}}}.dump();
  struct Case {
    const char* name;
    FakeReply reply;
    std::vector<std::string> segments;
  };
  // body("") supplies the status and content type; its script is then replaced by three separate
  // pieces. The first ends in CR and the second starts with the matching LF, and the second ends
  // in a bare CR with the next field right behind it.
  FakeReply split = body("");
  split.script.clear();
  split.chunked();
  split.bytes("data: " + hi + "\r").bytes("\ndata: " + hi + "\r").bytes("data: [DONE]\r\n");
  // Text after [DONE] is not read, whether the marker follows the colon directly or stands between
  // blanks and tabs. The field name counts in lower case only, so "DATA:" is skipped like a
  // comment. A last line without a line break is still read, and a body that ends properly without
  // [DONE] is a success. Payloads that are empty, no JSON, an array or an object without known
  // members are passed over and the stream goes on.
  const Case cases[] = {
      {"only the end", body("data: [DONE]\n"), {}},
      {"end without a space", body("data:[DONE]\ndata: " + hi + "\n"), {}},
      {"end between blanks and tabs", body("data: \t[DONE] \t\ndata: " + hi + "\n"), {}},
      {"capitals and comments are skipped",
       body("DATA: " + hi + "\n: comment\nevent: x\ndata: " + hi + "\n\n"),
       {"text:hi"}},
      {"CR, LF and CR LF",
       body("data: " + hi + "\rdata: " + hi + "\r\ndata: " + hi + "\ndata: [DONE]"),
       {"text:hi", "text:hi", "text:hi"}},
      {"CR and LF in two pieces", split, {"text:hi", "text:hi"}},
      {"no end marker, no final line break", body("data: " + hi + "\ndata: " + hi), {"text:hi", "text:hi"}},
      {"payloads that read as nothing",
       body("data:\ndata: nope\ndata: [1]\ndata: {\"x\":1}\ndata: " + hi + "\n"),
       {"text:hi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed out;
    Running<bool> done = stream(c.reply, out);
    ASSERT_FALSE(done.error);
    EXPECT_EQ(out.segments, c.segments);
    // The usage callback runs once at the end of a good stream even when no payload reported
    // usage, with zero counts and no cost.
    EXPECT_EQ(out.usage, std::vector<std::string>{"0,0,none"});
  }
  const FakeRequest request = server.requests().back();
  EXPECT_EQ(request.json().at("stream"), true);
  EXPECT_EQ(request.header("Accept"), "text/event-stream");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Title"), "tessaro");
  EXPECT_EQ(request.json().at("provider"), (json{{"zdr", true}}));
  EXPECT_EQ(snapshot().inFlightRequests, 0);
}

// Each case sends its payloads as events and lists the segments they must give, in order. Order
// and number matter as much as the text, since a segment reported twice would be shown twice.
TEST_F(OpenRouterStreamTest, SegmentsFromEveryShape) {
  auto delta = [](json part) { return json{{"choices", {{{"delta", std::move(part)}}}}}.dump(); };
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<std::string> segments;
  };
  // Reasoning details replace plain reasoning, but an empty details array does not. Delta and
  // message are both read, so the same text in both comes out twice. In the untyped case the
  // content is the number 5, which is skipped while the choice's own text "t" is still found. A
  // finished reasoning event gives its text first and the completion mark after it. When a payload
  // has both choices and a type, the choices come first: "c", then "z".
  const Case cases[] = {
      {"two pieces stay two",
       {delta({{"content", "Hel"}}), delta({{"content", "lo"}})},
       {"text:Hel", "text:lo"}},
      {"details win over reasoning",
       {delta({{"reasoning", "A"}, {"reasoning_details", {{{"text", "B"}}}}})},
       {"reasoning:B"}},
      {"empty details leave reasoning",
       {delta({{"reasoning", "A"}, {"reasoning_details", json::array()}})},
       {"reasoning:A"}},
      {"detail summary",
       {delta({{"reasoning_details", {{{"summary", "S"}}, {{"text", ""}}}}})},
       {"reasoning:S"}},
      {"content parts are joined", {delta({{"content", {{{"text", "a"}}, {{"text", "b"}}}}})}, {"text:ab"}},
      {"delta and message both count",
       {json{{"choices", {{{"delta", {{"content", "x"}}}, {"message", {{"content", "x"}}}}}}}.dump()},
       {"text:x", "text:x"}},
      {"untyped choice text",
       {json{{"choices", {{{"text", "t"}, {"delta", {{"content", 5}}}}}}}.dump()},
       {"text:t"}},
      {"reasoning done with reasoning",
       {json{{"type", "response.reasoning.done"}, {"reasoning", "R"}}.dump()},
       {"reasoning:R", "reasoningComplete"}},
      {"reasoning done alone", {json{{"type", "response.reasoning.done"}}.dump()}, {"reasoningComplete"}},
      {"empty output text delta", {json{{"type", "response.output_text.delta"}, {"delta", ""}}.dump()}, {}},
      {"output text item",
       {json{{"type", "response.output_text.done"},
             {"output_text", {{"text", "o"}, {"content", {{{"text", "p"}}}}}}}
            .dump()},
       {"text:o", "text:p"}},
      {"reasoning items",
       {json{{"type", "response.reasoning.delta"}, {"reasoning", {{{"summary", "s1"}}}}}.dump()},
       {"reasoning:s1"}},
      {"another type",
       {json{{"type", "other"}, {"reasoning_details", {{{"text", "d"}}}}, {"output_text", {{"text", "o"}}}}
            .dump()},
       {"reasoning:d", "text:o"}},
      // Content nested past the bound would overflow the stack of the text's recursive reading.
      {"content nested past the bound reads as nothing",
       {R"({"choices":[{"delta":{"content":)" + std::string(50'000, '[') + std::string(50'000, ']') + "}}]}",
        delta({{"content", "after"}})},
       {"text:after"}},
      {"choices then type",
       {json{{"type", "response.output_text.delta"},
             {"delta", "z"},
             {"choices", {{{"delta", {{"content", "c"}}}}}}}
            .dump()},
       {"text:c", "text:z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so the end marker goes onto a copy of its payloads.
    std::vector<std::string> payloads = c.payloads;
    payloads.push_back("[DONE]");
    Streamed out;
    ASSERT_FALSE(stream(events(payloads), out).error);
    EXPECT_EQ(out.segments, c.segments);
  }
}

TEST_F(OpenRouterStreamTest, SegmentsArriveBeforeTheRestOfTheBody) {
  FakeGate gate;
  // events({}) serves for the status and headers of an event stream; its script is emptied so that
  // the body can be laid out step by step with a gate in it.
  FakeReply reply = events({});
  reply.script.clear();
  reply.sse(Fake::streamDelta("Hel").dump()).waitFor(gate).sse(Fake::streamDelta("lo").dump()).sse("[DONE]");
  server.enqueue(kChatPath, reply);
  Streamed out;
  // Started and not run to its end, because the reply cannot finish while the gate is closed.
  auto state = start(succeeded(streamInto(out, chat())));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return out.segments.size() == 1; }));
  EXPECT_EQ(out.segments, std::vector<std::string>{"text:Hel"});
  // Usage belongs to the end of the stream, so nothing is reported while the body is still open.
  EXPECT_TRUE(out.usage.empty());
  gate.open();
  ASSERT_FALSE(finish(state).error);
  EXPECT_EQ(out.segments, (std::vector<std::string>{"text:Hel", "text:lo"}));
}

TEST_F(OpenRouterStreamTest, UsageKeepsTheLastReportedValues) {
  struct Case {
    const char* name;
    json usage;
    std::string expected;
  };
  // A negative cost becomes 0.0 and not "none", since a cost was reported. A completion count of
  // "x" falls back to 0 without taking the prompt count 5 or the cost 0.5 down with it.
  const Case cases[] = {
      {"all three", {{"prompt_tokens", 12}, {"completion_tokens", 34}, {"cost", 0.0021}}, "12,34,0.0021"},
      {"negative cost", {{"prompt_tokens", 1}, {"completion_tokens", 2}, {"cost", -1}}, "1,2,0.0"},
      {"no cost", {{"prompt_tokens", 1}, {"completion_tokens", 2}}, "1,2,none"},
      {"untyped: a string member",
       {{"prompt_tokens", 5}, {"completion_tokens", "x"}, {"cost", 0.5}},
       "5,0,0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed out;
    ASSERT_FALSE(
        stream(events({Fake::streamDelta("a").dump(), json{{"usage", c.usage}}.dump(), "[DONE]"}), out)
            .error);
    EXPECT_EQ(out.usage, std::vector<std::string>{c.expected});
  }
}

TEST_F(OpenRouterStreamTest, ErrorsInsideTheStream) {
  struct Case {
    const char* name;
    json error;
    std::string description;
  };
  // The code is written as a number would be read: 500.0 as 500, 2.5 as it is, and 1e30, far
  // beyond a 64-bit integer, as 1e+30. A code that is an object is left out with its brackets. The
  // message " m " keeps its blanks, hence the two spaces after the colon.
  const Case cases[] = {
      {"integer code", {{"code", 429}, {"message", "m"}}, "OpenRouter stream error (429): m"},
      {"no code", {{"message", "m"}}, "OpenRouter stream error: m"},
      {"integral float code", {{"code", 500.0}, {"message", "m"}}, "OpenRouter stream error (500): m"},
      {"fractional code", {{"code", 2.5}, {"message", "m"}}, "OpenRouter stream error (2.5): m"},
      {"huge code", {{"code", 1e30}, {"message", "m"}}, "OpenRouter stream error (1e+30): m"},
      {"code object, message untrimmed",
       {{"code", {{"x", 1}}}, {"message", " m "}, {"metadata", 5}},
       "OpenRouter stream error:  m "},
      {"string code as it is", {{"code", " 42 "}, {"message", "m"}}, "OpenRouter stream error ( 42 ): m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed out;
    Running<bool> done =
        stream(events({Fake::streamDelta("a").dump(), json{{"error", c.error}}.dump(), "[DONE]"}), out);
    std::optional<Client::OpenRouterStreamError> error = errorAs<Client::OpenRouterStreamError>(done.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(), c.description);
    // Text delivered before the error stays delivered, but a failed stream reports no usage.
    EXPECT_EQ(out.segments, std::vector<std::string>{"text:a"});
    EXPECT_TRUE(out.usage.empty());
  }
  // A payload the strict reading refuses is read member by member: its code is trimmed there.
  Streamed untyped;
  // The string where the usage object belongs is what fails the strict reading. The same " 42 "
  // that kept its blanks in the last case above comes out as 42 here.
  std::optional<Client::OpenRouterStreamError> error = errorAs<Client::OpenRouterStreamError>(
      stream(
          events({json{{"error", {{"code", " 42 "}, {"message", "m"}}}, {"usage", "bad"}}.dump(), "[DONE]"}),
          untyped)
          .error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorDescription(), "OpenRouter stream error (42): m");

  Streamed out;
  // An error with an empty message does not end the stream: the delta after it still arrives and
  // the call succeeds.
  ASSERT_FALSE(
      stream(events({json{{"error", {{"message", ""}}}}.dump(), Fake::streamDelta("b").dump(), "[DONE]"}),
             out)
          .error);
  EXPECT_EQ(out.segments, std::vector<std::string>{"text:b"});
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  EXPECT_EQ(health.inFlightRequests, 0);
}

TEST_F(OpenRouterStreamTest, RefusedAndBrokenStreams) {
  for (int status : {429, 500}) {
    SCOPED_TRACE(status);
    Streamed out;
    FakeReply refused = Fake::error(status, "no");
    // The pause goes in front of the refusal's own steps, so the reply is still under way when the
    // client gives up on it.
    refused.script.insert(refused.script.begin(), {FakeReply::Step::Kind::pause, {}, 2000ms, std::nullopt});
    // The count runs on over both rounds, so each round waits for one more than it found.
    const std::size_t closed = server.clientClosedConnections();
    Running<bool> done = stream(refused, out);
    EXPECT_EQ(urlCode(done.error), UrlError::Code::badServerResponse);
    EXPECT_TRUE(server.waitForClientClosedConnections(closed + 1));
    EXPECT_TRUE(out.usage.empty());
  }

  Streamed out;
  FakeReply cut = events({});
  cut.script.clear();
  // cut() breaks the connection before the body has ended, which is what sets this apart from a
  // complete body that merely lacks [DONE]: that one succeeds, this one is a lost connection. Both
  // texts have been delivered all the same.
  cut.sse(Fake::streamDelta("one").dump()).sse(Fake::streamDelta("two").dump()).cut();
  Running<bool> done = stream(cut, out);
  EXPECT_EQ(urlCode(done.error), UrlError::Code::networkConnectionLost);
  EXPECT_EQ(out.segments, (std::vector<std::string>{"text:one", "text:two"}));
  EXPECT_TRUE(out.usage.empty());
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  EXPECT_EQ(health.inFlightRequests, 0);
  // Failures leave an issue with the monitor, unlike the cancelled stream in the next test.
  ASSERT_TRUE(health.issue);
}

TEST_F(OpenRouterStreamTest, CancellingTheCallerStopsTheTransfer) {
  FakeGate gate;
  FakeReply reply = events({});
  reply.script.clear();
  reply.sse(Fake::streamDelta("a").dump()).waitFor(gate).sse("[DONE]");
  server.enqueue(kChatPath, reply);
  Streamed out;
  // Spawned by hand, since cancelling needs the task's handle. The state is shared with the
  // coroutine that fills it in.
  auto state = std::make_shared<Running<bool>>();
  platform::TaskHandle task =
      platform::coSpawn(main.executor(), capture(succeeded(streamInto(out, chat())), state));
  // Waiting for the first segment makes sure that the cancel hits a transfer that is already
  // delivering.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return out.segments.size() == 1; }));
  task.cancel();
  finish(state);
  EXPECT_TRUE(state->error);
  EXPECT_TRUE(out.usage.empty());
  // The gate is still closed here, so the reply cannot have ended by itself: the client closed the
  // connection.
  EXPECT_TRUE(server.waitForClientClosedConnections(1));
  // Opened only after the checks, so that the fake's held reply can run out.
  gate.open();
  const OpenRouterHealthMonitor::Snapshot health = snapshot();
  EXPECT_EQ(health.inFlightRequests, 0);
  // A cancel is the caller's wish and not a fault of the service, so it ends the bracket without
  // raising an issue.
  EXPECT_FALSE(health.issue);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::openrouter_test
