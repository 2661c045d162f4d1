// The events a test's automation log file holds: one JSON object per line, with "kind" and "data".
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing_support {

// The data of every event of that kind in the file, in the order written; none when the file is missing.
inline std::vector<nlohmann::json> automationLogEvents(const std::filesystem::path& file,
                                                       std::string_view kind) {
  std::vector<nlohmann::json> events;
  std::ifstream stream(file);
  for (std::string line; std::getline(stream, line);) {
    nlohmann::json event = nlohmann::json::parse(line);
    if (event.value("kind", "") == kind) events.push_back(std::move(event["data"]));
  }
  return events;
}

}  // namespace quorvel::testing_support
