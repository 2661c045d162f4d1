/*
 * Turns the states of both listeners into text and back. The parsers have no table of their own:
 * they run each listed state through rawValue and compare, so every spelling is written once. A
 * new state must be added both to its switch and to its parser's list.
 */
#include "web/server/WebServerStatus.h"

namespace quorvel {

std::string_view rawValue(WebServerStatus::State state) {
  switch (state) {
    case WebServerStatus::State::stopped:
      return "stopped";
    case WebServerStatus::State::starting:
      return "starting";
    case WebServerStatus::State::running:
      return "running";
    case WebServerStatus::State::failed:
      return "failed";
  }
  // Only a value outside the enumeration gets here.
  return "stopped";
}

std::string_view rawValue(WebServerStatus::LocalAPIStatus::State state) {
  using State = WebServerStatus::LocalAPIStatus::State;
  switch (state) {
    case State::stopped:
      return "stopped";
    case State::starting:
      return "starting";
    case State::running:
      return "running";
    case State::restarting:
      return "restarting";
    case State::failed:
      return "failed";
  }
  return "stopped";
}

// The match is exact, so "Running" gives nothing, and so does "restarting", which only the
// loopback listener's parser knows.
std::optional<WebServerStatus::State> webServerStateFromRawValue(std::string_view raw) {
  for (WebServerStatus::State state : {WebServerStatus::State::stopped, WebServerStatus::State::starting,
                                       WebServerStatus::State::running, WebServerStatus::State::failed}) {
    if (rawValue(state) == raw) return state;
  }
  return std::nullopt;
}

std::optional<WebServerStatus::LocalAPIStatus::State> localAPIStateFromRawValue(std::string_view raw) {
  using State = WebServerStatus::LocalAPIStatus::State;
  for (State state : {State::stopped, State::starting, State::running, State::restarting, State::failed}) {
    if (rawValue(state) == raw) return state;
  }
  return std::nullopt;
}

}  // namespace quorvel
