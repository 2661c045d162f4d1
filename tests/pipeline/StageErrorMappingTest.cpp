// The one mapping of a stage runner's errors to its result: the order of its tests (a cancelled task
// first, whatever the error), each stage's failure prefix, the local helper's infrastructure errors
// only in mixed mode, and which answers of the service mark an embedding input as hopeless.
#include "pipeline/StageErrorMapping.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>

#include "ai/AISubprocessError.h"
#include "ai/online/OpenRouterClient.h"
#include "core/diagnostics/ErrorDescription.h"
#include "database/DBWriteError.h"
#include "pipeline/PipelineTestSupport.h"
#include "platform/UrlError.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using OpenRouterError = OpenRouterClient::OpenRouterError;

// The defaults give an error that carries only a status and a message, so each case names just the
// part it is about. The body and the provider code matter because both are searched as well.
std::exception_ptr openRouterError(int status, std::string message, std::string body = "{}",
                                   std::optional<std::string> providerCode = std::nullopt) {
  return std::make_exception_ptr(
      OpenRouterError(status, std::move(body), std::nullopt, std::move(message), std::move(providerCode)));
}

// The constructor picks online mode before the orchestrator is created. Tests switch the mode
// later on the same orchestrator, and the mapping follows the mode in force at the time of the
// call.
class StageErrorMappingTest : public ::testing::Test, protected testing_support::PipelineWorld {
 protected:
  StageErrorMappingTest() {
    setAIMode(AIOperationalMode::online);
    create();
  }

  // The cancellation flag is separate from the error: a cancelled task may well end with an error
  // that does not speak of cancellation.
  StageExecutionResult map(PipelineStage stage, const std::exception_ptr& error, bool taskCancelled = false) {
    return stageExecutionResultForError(*orchestrator, stage, error, taskCancelled);
  }
};

TEST_F(StageErrorMappingTest, ACancellationWinsOverEveryOtherTest) {
  const std::exception_ptr writeError = std::make_exception_ptr(
      makeWriteError(DBWriteErrorKind::stepFailed, "pipeline.embedding-chunk", 19, "constraint"));
  // The first two errors are cancellations by themselves and need no flag. The other two would be
  // a persistence failure and, for embeddings, a terminal input; only the flag turns them into a
  // cancellation. Two stages are tried because terminal input exists for embeddings alone.
  for (PipelineStage stage : {PipelineStage::embeddings, PipelineStage::tags}) {
    EXPECT_EQ(map(stage, std::make_exception_ptr(std::system_error(asio::error::operation_aborted))),
              StageExecutionResult::cancelled());
    EXPECT_EQ(map(stage, std::make_exception_ptr(platform::UrlError(platform::UrlError::Code::cancelled))),
              StageExecutionResult::cancelled());
    EXPECT_EQ(map(stage, writeError, true), StageExecutionResult::cancelled());
    EXPECT_EQ(map(stage, openRouterError(400, "x", "{}", "20015"), true), StageExecutionResult::cancelled());
  }
}

TEST_F(StageErrorMappingTest, AStoreWriteErrorIsAPersistenceFailureCarryingTheError) {
  // This error differs from the one in the cancellation test in its kind and has no database
  // result code, so the mapping cannot depend on either. Two exception_ptr values are equal only
  // when they refer to the same exception object, which is why the expected result is built from
  // the same pointer.
  const std::exception_ptr error = std::make_exception_ptr(
      makeWriteError(DBWriteErrorKind::noRowReturned, "pipeline.embeddings-last-indexed", std::nullopt, "x"));
  EXPECT_EQ(map(PipelineStage::embeddings, error), StageExecutionResult::persistenceFailed(error));
  EXPECT_EQ(map(PipelineStage::summary, error), StageExecutionResult::persistenceFailed(error));
}

TEST_F(StageErrorMappingTest, TheLocalHelpersInfrastructureBlocksOnlyInMixedMode) {
  const std::exception_ptr retired =
      std::make_exception_ptr(AISubprocessError::helperUnavailable("Mixed mode is retired."));
  const std::exception_ptr clamped = std::make_exception_ptr(AISubprocessError::clamped());
  // The mode is switched before the mapping, not before the error is made: the same `retired`
  // pointer is mapped in both modes and gives two different results.
  setAIMode(AIOperationalMode::mixed);
  EXPECT_EQ(map(PipelineStage::embeddings, retired), StageExecutionResult::infrastructureBlocked(retired));
  EXPECT_EQ(map(PipelineStage::title, retired), StageExecutionResult::infrastructureBlocked(retired));
  // Not an infrastructure failure: the lane is closed for now.
  EXPECT_EQ(map(PipelineStage::embeddings, clamped).kind, StageExecutionResult::Kind::failure);
  setAIMode(AIOperationalMode::online);
  // Outside mixed mode the same error is an ordinary failure of the stage. The expected reason is
  // built with describeException, so the test fixes the prefix and not the wording of the
  // description.
  EXPECT_EQ(map(PipelineStage::embeddings, retired),
            StageExecutionResult::failure("embedding error: " + describeException(retired)));
}

TEST_F(StageErrorMappingTest, EveryOtherErrorFailsWithTheStagesPrefixAndItsDescription) {
  const std::exception_ptr tooLarge = openRouterError(400, "too big", "{}", "20015");
  const std::exception_ptr plain = std::make_exception_ptr(std::runtime_error("boom"));
  // An int is thrown here on purpose: it does not derive from std::exception and has no what(), so
  // its description falls back to "unknown error".
  const std::exception_ptr foreign = std::make_exception_ptr(42);
  struct Case {
    PipelineStage stage;
    std::exception_ptr error;
    std::string reason;
  };
  // The embeddings prefix has no word "generation" while the three others do, so the prefix cannot
  // be put together from the stage's name by one pattern.
  const std::vector<Case> cases = {
      {PipelineStage::embeddings, plain, "embedding error: boom"},
      {PipelineStage::summary, plain, "summary generation error: boom"},
      {PipelineStage::title, foreign, "title generation error: unknown error"},
      // Only the embeddings stage knows terminal input.
      {PipelineStage::tags, tooLarge,
       "tags generation error: OpenRouter error (outer 400, effective 400): too big"},
  };
  for (const Case& c : cases) EXPECT_EQ(map(c.stage, c.error), StageExecutionResult::failure(c.reason));
  // The error that was an ordinary failure for tags is terminal here. The provider code appears
  // twice, inside the readable reason and as a value of its own.
  EXPECT_EQ(map(PipelineStage::embeddings, tooLarge),
            StageExecutionResult::terminalInvalidInput(
                "Embedding input rejected as too large (provider code 20015)", "20015"));
}

// Calling an answer terminal has lasting effects: a run with that result deletes the item's chunks
// and takes the item out of the offered work. Hence the table also holds near misses that must
// give no value.
TEST(DeterministicEmbeddingFailureTest, OnlyTheServicesTooLongAnswersAreTerminal) {
  const std::optional<TerminalEmbeddingInput> none;
  const TerminalEmbeddingInput tooLarge{"Embedding input rejected as too large", std::nullopt};
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::optional<TerminalEmbeddingInput> expected;
  };
  // The code 20015 decides alone, even with status 500. Otherwise a known phrase is needed
  // together with status 400 or 422: "Input too long" with 413 gives nothing. Upper and lower case
  // do not matter. A provider code other than 20015 is kept in the result but not mentioned in the
  // reason.
  const std::vector<Case> cases = {
      {"provider code 20015 whatever the status", openRouterError(500, "busy", "{}", "20015"),
       TerminalEmbeddingInput{"Embedding input rejected as too large (provider code 20015)", "20015"}},
      {"phrase in the message", openRouterError(422, "Maximum context length exceeded"), tooLarge},
      {"phrase in the body", openRouterError(400, "Bad request", "{\"detail\":\"INPUT TOO LONG\"}"),
       tooLarge},
      // Message and body are joined by one space.
      {"phrase across message and body", openRouterError(400, "Bad input", "sequence too long"), tooLarge},
      {"phrase in the code", openRouterError(400, "Bad request", "{}", "context_window|too many tokens"),
       TerminalEmbeddingInput{"Embedding input rejected as too large", "context_window|too many tokens"}},
      {"every phrase: input sequence", openRouterError(400, "input sequence too long"), tooLarge},
      {"every phrase: less than 131072", openRouterError(400, "must be less than 131072 tokens"), tooLarge},
      {"every phrase: context length", openRouterError(400, "context length"), tooLarge},
      {"every phrase: context window", openRouterError(400, "exceeds the context window"), tooLarge},
      {"every phrase: too many tokens", openRouterError(422, "Too many tokens"), tooLarge},
      {"another status", openRouterError(413, "Input too long"), none},
      {"a server error", openRouterError(500, "maximum context"), none},
      {"an unrelated bad request", openRouterError(400, "Unknown model"), none},
      {"not the service's error", std::make_exception_ptr(std::runtime_error("input too long")), none},
      {"no error", nullptr, none},
  };
  // The null pointer is part of the table because there is nothing in it to rethrow; it has to be
  // recognised before the error is examined and gives no value.
  for (const Case& c : cases) EXPECT_EQ(deterministicEmbeddingFailure(c.error), c.expected) << c.name;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
