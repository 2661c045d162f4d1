#include "support/SystemRoadReplies.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace quorvel::testing_support::SystemRoadReplies {

namespace {

// Every message's text, joined: the prompt and its input.
std::string promptText(const nlohmann::json& body) {
  std::string text;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return text;
  for (const nlohmann::json& message : body["messages"]) {
    if (!message.is_object() || !message.contains("content")) continue;
    const nlohmann::json& content = message["content"];
    if (content.is_string()) {
      text += content.get<std::string>();
    } else if (content.is_array()) {
      for (const nlohmann::json& part : content) {
        if (part.is_object() && part.contains("text") && part["text"].is_string())
          text += part["text"].get<std::string>();
      }
    }
    text += '\n';
  }
  return text;
}

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

FakeReply chatReply(const FakeRequest& request) {
  const nlohmann::json body = request.json();
  std::string text;
  switch (chatKind(request)) {
    case ChatKind::summary:
      text = summaryText();
      break;
    case ChatKind::title:
      text = titleText();
      break;
    case ChatKind::tags:
      text = tagsText();
      break;
    case ChatKind::other:
      return FakeOpenRouter::cannedReply(request);
  }
  if (body.is_object() && body.value("stream", false)) return FakeOpenRouter::streamedChat({text});
  return FakeReply::json(200, FakeOpenRouter::chatCompletion(text));
}

}  // namespace

ChatKind chatKind(const FakeRequest& request) {
  const std::string prompt = promptText(request.json());
  if (prompt.find("micro-summaries") != std::string::npos) return ChatKind::summary;
  if (prompt.find("note title") != std::string::npos) return ChatKind::title;
  if (prompt.find("tags for this note") != std::string::npos) return ChatKind::tags;
  return ChatKind::other;
}

std::string summaryText() {
  return "## Field notes kept in the folder\n"
         "\n"
         "- The note records observations written down by its author\n"
         "- It lists the facts that matter most for later reading\n"
         "- It keeps the details of each entry in plain words\n"
         "- It closes with the points that still need attention\n"
         "\n"
         "A short record of what the note holds, kept for finding it again.";
}

std::string titleText() { return "Field notes kept in the folder"; }

std::string tagsText() { return "fieldwork archive observation notebook record"; }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  std::string current;
  const auto flush = [&] {
    if (current.size() >= 3) found.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      current.push_back(static_cast<char>(c | 0x20));
    } else {
      flush();
    }
  }
  flush();
  return found;
}

std::vector<float> embeddingFor(std::string_view text) {
  std::vector<float> vector(kDimensions, 0.0f);
  for (const std::string& word : words(text)) vector[fnv1a(word) % kDimensions] += 1.0f;
  double norm = 0;
  for (float value : vector) norm += static_cast<double>(value) * value;
  if (norm == 0) {
    vector[0] = 1.0f;
    return vector;
  }
  const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& value : vector) value *= scale;
  return vector;
}

void install(FakeOpenRouterServer& server) {
  server.setHandler(std::string(kChatPath), chatReply);
  server.setHandler(std::string(kEmbeddingsPath), [](const FakeRequest& request) {
    return FakeOpenRouter::embeddingsReply(request, embeddingFor);
  });
}

}  // namespace quorvel::testing_support::SystemRoadReplies
