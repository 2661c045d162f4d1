// Helpers shared by the diagnostic recorders' tests: reading a JSON-lines file back and catching
// the performance warnings the recorders log.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics/LogManager.h"

namespace quorvel::testing_support {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

// Runs body at the full log level (where performance warnings print) and returns standard output.
inline std::string capturedAtFullLevel(const std::function<void()>& body) {
  LogManager& logger = LogManager::shared();
  const LogLevel before = logger.currentLevel();
  logger.setLogLevel(LogLevel::full);
  testing::internal::CaptureStdout();
  body();
  std::string output = testing::internal::GetCapturedStdout();
  logger.setLogLevel(before);
  return output;
}

}  // namespace quorvel::testing_support
