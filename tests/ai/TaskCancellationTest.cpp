// Which failures count as a cancellation: the one error a cancelled task ends with and the
// cancelled URL error; nothing else.
#include "ai/online/TaskCancellation.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <asio/error.hpp>

#include "platform/UrlError.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// One row hands the same error to both predicates. The name becomes the suffix of the generated
// test, so it must be unique, not empty and made of letters and digits.
struct TaskCancellationCase {
  std::string name;
  std::exception_ptr error;
  // A true here comes with a true cancellation in the rows, but not the reverse: UrlCancelled
  // expects false, then true.
  bool task;
  bool cancellation;
};

class CancellationErrorTable : public ::testing::TestWithParam<TaskCancellationCase> {};

// The None row passes a null exception_ptr. Rethrowing a null one is undefined, so both predicates
// have to answer false without doing that.
TEST_P(CancellationErrorTable, RecognisesOnlyCancellations) {
  EXPECT_EQ(isTaskCancellation(GetParam().error), GetParam().task);
  EXPECT_EQ(isCancellationError(GetParam().error), GetParam().cancellation);
}

// OtherSystemError has the same exception type as Aborted and UrlTimedOut the same as
// UrlCancelled. Only the code differs, so a check of the type alone would fail here.
INSTANTIATE_TEST_SUITE_P(
    Errors, CancellationErrorTable,
    ::testing::Values(
        TaskCancellationCase{"Aborted",
                             std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), true,
                             true},
        TaskCancellationCase{"UrlCancelled",
                             std::make_exception_ptr(platform::UrlError(platform::UrlError::Code::cancelled)),
                             false, true},
        TaskCancellationCase{"UrlTimedOut",
                             std::make_exception_ptr(platform::UrlError(platform::UrlError::Code::timedOut)),
                             false, false},
        TaskCancellationCase{"OtherSystemError",
                             std::make_exception_ptr(std::system_error(asio::error::connection_refused)),
                             false, false},
        TaskCancellationCase{"Other", std::make_exception_ptr(std::runtime_error("boom")), false, false},
        TaskCancellationCase{"None", nullptr, false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
