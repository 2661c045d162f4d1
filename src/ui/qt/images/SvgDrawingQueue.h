// The thread that draws the SVG images of the program's views, apart from the window's and from the
// shared pool's. The time a drawing takes cannot be bounded (one dashed stroke of a few hundred
// bytes can take seconds), so a hostile document holds back only the SVG drawings after it, never
// the window nor the pool's other work. Never destroyed: a drawing still running at exit would
// otherwise hold the exit.
#pragma once

#include <asio/any_io_executor.hpp>

namespace quorvel {

asio::any_io_executor svgDrawingExecutor();

}  // namespace quorvel
