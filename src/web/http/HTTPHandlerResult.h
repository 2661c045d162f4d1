// What every route handler returns: exactly one complete answer or one streamed answer.
#pragma once

#include "web/http/HTTPResponse.h"
#include "web/http/HTTPStreamingResponse.h"

#include <utility>
#include <variant>

namespace quorvel {

struct HTTPHandlerResult {
  std::variant<HTTPResponse, HTTPStreamingResponse> value;

  HTTPHandlerResult(HTTPResponse response) : value(std::move(response)) {}  // NOLINT: implicit by design
  HTTPHandlerResult(HTTPStreamingResponse streaming) : value(std::move(streaming)) {}  // NOLINT

  // Nothing for the other kind.
  const HTTPResponse* response() const { return std::get_if<HTTPResponse>(&value); }
  const HTTPStreamingResponse* streaming() const { return std::get_if<HTTPStreamingResponse>(&value); }
  HTTPResponse* response() { return std::get_if<HTTPResponse>(&value); }
  HTTPStreamingResponse* streaming() { return std::get_if<HTTPStreamingResponse>(&value); }

  // The status code of whichever answer it holds.
  int statusCode() const {
    return std::visit([](const auto& answer) { return answer.statusCode; }, value);
  }
};

}  // namespace quorvel
