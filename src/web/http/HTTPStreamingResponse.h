// An answer whose body is produced over time (server-sent events): its head is written first, then
// the body procedure sends chunks until it returns.
#pragma once

#include "web/http/HTTPResponse.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

namespace quorvel {

struct HTTPStreamingResponse {
  // Sends the bytes as one chunk; throws when the connection is gone, which ends the stream.
  using ChunkWriter = std::function<asio::awaitable<void>(std::string chunk)>;
  // Called once, after the head is written; returns when the stream is finished.
  using Body = std::function<asio::awaitable<void>(ChunkWriter writeChunk)>;

  int statusCode = 200;
  HTTPHeaders headers;
  Body body;
  // Its client takes the stream up again by itself when it ends, losing nothing (an event stream,
  // which the browser reopens and which starts with the state so far): a full listener may close
  // it to make room.
  bool resumable = false;
};

}  // namespace quorvel
