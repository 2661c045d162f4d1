// What a piece of a test printed on standard output, line by line: the logger writes there.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing_support {

// What the standard output received while body ran, one entry per line.
inline std::vector<std::string> printedLines(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  std::istringstream printed(testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(printed, line);) lines.push_back(line);
  return lines;
}

inline bool hasLine(const std::vector<std::string>& lines, std::string_view line) {
  for (const std::string& candidate : lines) {
    if (candidate == line) return true;
  }
  return false;
}

}  // namespace quorvel::testing_support
