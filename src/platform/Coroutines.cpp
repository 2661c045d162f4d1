#include "platform/Coroutines.h"

#include "platform/FatalError.h"

#include <string>
#include <system_error>

#include <asio/error.hpp>

namespace quorvel::platform::detail {

void failOnEscapedException(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& cancelled) {
    if (cancelled.code() == asio::error::operation_aborted) return;
    fatalError(std::string("Uncaught exception in a task: ") + cancelled.what());
  } catch (const std::exception& escaped) {
    fatalError(std::string("Uncaught exception in a task: ") + escaped.what());
  } catch (...) {
    fatalError("Uncaught exception in a task");
  }
}

}  // namespace quorvel::platform::detail
