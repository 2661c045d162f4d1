// The value a read block of the engine's bridges hands back: a block takes nothing, or the
// database it runs on.
#pragma once

#include <type_traits>

namespace quorvel::detail {

template <class F, class Database, bool = std::is_invocable_v<F&, Database&>>
struct ReadBlockResult {
  using type = std::remove_cvref_t<std::invoke_result_t<F&, Database&>>;
};
template <class F, class Database>
struct ReadBlockResult<F, Database, false> {
  using type = std::remove_cvref_t<std::invoke_result_t<F&>>;
};

}  // namespace quorvel::detail
