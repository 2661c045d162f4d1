// asio's own non-template code (its reactor, scheduler, sockets, timers' queues), compiled once
// here instead of inline in every file that reads an asio header: the build defines
// ASIO_SEPARATE_COMPILATION everywhere, which makes those headers declare it only.
#include <asio/impl/src.hpp>
