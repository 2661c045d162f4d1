/*
 * Recognises a chat request by fixed phrases in its prompt and builds the answer from the request
 * body alone, so the same body yields the same text in every run. Control enters through install,
 * whose chat handler asks replyText for the words and then wraps them whole or as a stream;
 * replyText picks the kind with chatKind and hands each text builder just the part of the body it
 * needs. Context sections are read by sectionNumber and cited by marker, so both must keep the
 * same "[#n]" form. No state is kept between calls, but several helpers return views or pointers
 * into their argument, which must outlive them.
 */
#include "support/SystemRoadReplies.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing_support::SystemRoadReplies {

namespace {

// The text of a message's content: a string, or the text parts of an array.
std::string contentText(const nlohmann::json& message) {
  std::string text;
  if (!message.is_object() || !message.contains("content")) return text;
  const nlohmann::json& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    for (const nlohmann::json& part : content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string())
        text += part["text"].get<std::string>();
    }
  }
  return text;
}

// The pointer leads into body, so body must stay alive and unchanged while it is used. Null means
// no message array; callers then end up with empty text.
const nlohmann::json* messagesOf(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return nullptr;
  return &body["messages"];
}

// Every message's text, joined: the prompt and its input.
std::string promptText(const nlohmann::json& body) {
  std::string text;
  if (const nlohmann::json* messages = messagesOf(body)) {
    // The line end keeps the last word of one message from running into the first of the next, so
    // no phrase is found across two messages.
    for (const nlohmann::json& message : *messages) text += contentText(message) + '\n';
  }
  return text;
}

// The text of the first (or the last) message with the role.
std::string messageOfRole(const nlohmann::json& body, std::string_view role, bool last) {
  std::string found;
  if (const nlohmann::json* messages = messagesOf(body)) {
    for (const nlohmann::json& message : *messages) {
      // The object check comes first because value() throws on anything but an object.
      if (!message.is_object() || message.value("role", std::string()) != role) continue;
      found = contentText(message);
      // Without this break each later match overwrites the earlier one, which is how the last
      // message is found.
      if (!last) break;
    }
  }
  return found;
}

// What follows the router's context separator in the system message, else the whole prompt.
std::string contextOf(const nlohmann::json& body) {
  static constexpr std::string_view kSeparator = "\n\nContext:\n\n";
  const std::string system = messageOfRole(body, "system", false);
  const std::size_t at = system.find(kSeparator);
  if (at == std::string::npos) return promptText(body);
  return system.substr(at + kSeparator.size());
}

std::string_view trimmedView(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The lines of a text, without their line ends.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With <= a text that ends in a line end still gives its final empty line: "a\n" yields "a" and
  // "", and an empty text yields one empty line.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The number of a line that opens a numbered section ("[#3] Title"), if it does.
std::optional<std::int64_t> sectionNumber(std::string_view line) {
  if (!line.starts_with("[#")) return std::nullopt;
  std::size_t end = 2;
  std::int64_t number = 0;
  // Digits are read from index 2 to 19, so at most 18 of them, which always fits in 64 bits. A
  // longer number stops on a digit instead of "]" and is refused below.
  while (end < line.size() && end < 20 && line[end] >= '0' && line[end] <= '9') {
    number = number * 10 + (line[end] - '0');
    ++end;
  }
  // Refuses "[#]" (no digit), "[#12" (line ends too early) and "[#1a]". For "[#12] Walk" end is 4,
  // on the bracket, and the number is 12.
  if (end == 2 || end >= line.size() || line[end] != ']') return std::nullopt;
  return number;
}

std::string marker(std::int64_t number) { return "[#" + std::to_string(number) + "]"; }

// The line after the prompt's "exact heading:" line: the heading the starred section opens with.
std::string starredHeadingOf(std::string_view prompt) {
  static constexpr std::string_view kLead = "exact heading:\n";
  const std::size_t at = prompt.find(kLead);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = prompt.substr(at + kLead.size());
  // Without a further line end find gives npos and substr takes all that is left. An empty result
  // makes digestText leave the starred heading out.
  return std::string(trimmedView(rest.substr(0, rest.find('\n'))));
}

// The query of the search's temporal question: what follows its "Semantic search query:" line.
std::string searchQueryOf(std::string_view user) {
  static constexpr std::string_view kLead = "Semantic search query:\n";
  const std::size_t at = user.find(kLead);
  if (at == std::string_view::npos) return {};
  // Takes everything to the end of the message, so a query of several lines stays whole.
  return std::string(trimmedView(user.substr(at + kLead.size())));
}

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  // The cast keeps bytes above 127 from being sign-extended into the upper bits of the hash; the
  // product wraps modulo 2^32 by design of FNV-1a.
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

FakeReply chatReply(const FakeRequest& request) {
  const std::optional<std::string> text = replyText(request);
  // Tested before streaming: a request of no known kind goes to the canned reply even when it
  // asked for a stream.
  if (!text) return FakeOpenRouter::cannedReply(request);
  if (isStreamed(request)) return FakeOpenRouter::streamedChat({*text});
  return FakeReply::json(200, FakeOpenRouter::chatCompletion(*text));
}

}  // namespace

std::optional<std::string> replyText(const FakeRequest& request) {
  const nlohmann::json body = request.json();
  switch (chatKind(request)) {
    case ChatKind::summary:
      // The last user message is the input to summarise, so words of the instructions in a system
      // message stay out of the opening.
      return summaryText(messageOfRole(body, "user", true));
    case ChatKind::title:
      return titleText();
    case ChatKind::tags:
      return tagsText();
    case ChatKind::chatIntent:
      return chatIntentText();
    case ChatKind::searchIntent:
      return searchIntentText(searchQueryOf(messageOfRole(body, "user", true)));
    case ChatKind::chatAnswer:
      return chatAnswerText(contextOf(body));
    case ChatKind::digest:
      // The context comes from the system message, but the starred heading is looked for in all
      // messages.
      return digestText(contextOf(body), starredHeadingOf(promptText(body)));
    case ChatKind::digestChunk:
      return digestChunkText(contextOf(body));
    case ChatKind::other:
      break;
  }
  return std::nullopt;
}

ChatKind chatKind(const FakeRequest& request) {
  const std::string prompt = promptText(request.json());
  // Matching is exact, case included, and the first hit below decides: a prompt with both
  // "micro-summaries" and "note title" is a summary.
  const auto holds = [&prompt](std::string_view words) { return prompt.find(words) != std::string::npos; };
  // The temporal questions and the digests first: the digests and the chat answer carry the chat's
  // header, and every prompt but the temporal ones carries documents' words.
  if (holds("temporal intent for a local-notes chat retrieval")) return ChatKind::chatIntent;
  if (holds("temporal intent for a local-notes semantic search")) return ChatKind::searchIntent;
  if (holds("intermediate summary from this chunk")) return ChatKind::digestChunk;
  if (holds("Create a real summary of the period") || holds("Summarize ONLY starred items"))
    return ChatKind::digest;
  if (holds("micro-summaries")) return ChatKind::summary;
  if (holds("note title")) return ChatKind::title;
  if (holds("tags for this note")) return ChatKind::tags;
  if (holds("helping with a local notes vault")) return ChatKind::chatAnswer;
  return ChatKind::other;
}

std::string_view chatKindName(ChatKind kind) {
  switch (kind) {
    case ChatKind::summary:
      return "summary";
    case ChatKind::title:
      return "title";
    case ChatKind::tags:
      return "tags";
    case ChatKind::chatIntent:
      return "chatIntent";
    case ChatKind::searchIntent:
      return "searchIntent";
    case ChatKind::chatAnswer:
      return "chatAnswer";
    case ChatKind::digest:
      return "digest";
    case ChatKind::digestChunk:
      return "digestChunk";
    case ChatKind::other:
      return "other";
  }
  return "other";
}

bool isStreamed(const FakeRequest& request) {
  const nlohmann::json body = request.json();
  // The type is checked before get<bool>, which throws on other types; a missing or non-boolean
  // "stream" counts as not streamed.
  return body.is_object() && body.contains("stream") && body["stream"].is_boolean() &&
         body["stream"].get<bool>();
}

std::string summaryOpening() {
  return "## Field notes kept in the folder\n"
         "\n"
         "- The note records observations written down by its author\n";
}

std::string summaryText(std::string_view input) {
  const std::vector<std::string> found = words(input);
  std::string opening;
  // Takes at most the first eight words as words() gives them: "The cat is on a mat" opens with
  // "the cat mat".
  for (std::size_t index = 0; index < found.size() && index < kSummaryOpeningWords; ++index) {
    if (index > 0) opening += ' ';
    opening += found[index];
  }
  if (opening.empty()) opening = "of no text";
  return summaryOpening() + "- It opens with the words " + opening +
         "\n"
         "- It keeps them for later reading\n"
         "- It closes with what still needs attention\n"
         "\n"
         "A short record of the note, beginning with " +
         opening + ".";
}

std::string titleText() { return "Field notes kept in the folder"; }

std::string tagsText() { return "fieldwork archive observation notebook record"; }

std::string chatIntentText() {
  return R"({"intent":"none","applies_to":"unclear","start":null,"end_exclusive":null})";
}

std::string searchIntentText(std::string_view query) {
  // Starts from the chat's answer so the shared fields stay alike; dump() then escapes quotes and
  // line ends in the query.
  nlohmann::json answer = nlohmann::json::parse(chatIntentText());
  answer["semantic_query"] = std::string(query);
  return answer.dump();
}

std::vector<std::int64_t> contextCitationNumbers(std::string_view context) {
  std::vector<std::int64_t> numbers;
  std::set<std::int64_t> seen;
  for (const std::string_view line : linesOf(context)) {
    const std::optional<std::int64_t> number = sectionNumber(line);
    // insert reports whether the number is new, so sections 2, 1, 2 give 2, 1: order of
    // appearance, not sorted.
    if (number && seen.insert(*number).second) numbers.push_back(*number);
  }
  return numbers;
}

std::string chatAnswerText(std::string_view context) {
  std::optional<std::int64_t> first;
  std::string quoted;
  for (const std::string_view line : linesOf(context)) {
    // Lines before the first section are skipped. Then "[#2] Walk", "> Rain fell", "> early.", ">"
    // gives "The notes say: Rain fell early. [#2]".
    if (!first) {
      first = sectionNumber(line);
      continue;
    }
    // The first passage: its quoted lines, up to the ">" between passages or the next section.
    if (line.starts_with("> ")) {
      const std::string_view words = trimmedView(line.substr(2));
      if (!words.empty()) quoted += (quoted.empty() ? "" : " ") + std::string(words);
    } else if (!quoted.empty() || sectionNumber(line)) {
      // Unquoted lines between the heading and its first quote are passed over; after a quote they
      // end the passage. A new section ends it even when nothing was quoted, so its words are
      // never cited under the first number.
      break;
    }
  }
  if (!first) return "The notes hold nothing on this question.";
  if (quoted.empty()) quoted = "the first note answers the question.";
  return "The notes say: " + quoted + " " + marker(*first);
}

std::string digestText(std::string_view context, std::string_view starredHeading) {
  const std::vector<std::int64_t> numbers = contextCitationNumbers(context);
  std::string all;
  // Sections 1 and 3 give "[#1][#3]"; without sections the overview bullet stays, uncited, and the
  // themes list is empty.
  for (const std::int64_t number : numbers) all += marker(number);
  std::string text;
  if (!starredHeading.empty()) text += std::string(starredHeading) + "\n\n";
  text += "## Overview\n\n- The day's notes were gathered from one folder of field notes " + all +
          "\n\n## Themes\n\n### Observations kept for later reading\n";
  for (const std::int64_t number : numbers)
    text += "\n- Note " + std::to_string(number) + " records what its author saw " + marker(number);
  return text;
}

std::string digestChunkText(std::string_view context) {
  std::string text;
  for (const std::int64_t number : contextCitationNumbers(context)) {
    // The line end goes between bullets only; a chunk without sections gives an empty text, which
    // is still sent as the answer.
    if (!text.empty()) text += '\n';
    text += "- Note " + std::to_string(number) + " keeps its author's observations " + marker(number);
  }
  return text;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  std::string current;
  const auto flush = [&] {
    // Runs of one or two letters are dropped here. Every byte that is not an ASCII letter ends a
    // run, so "Café 12" gives just "caf".
    if (current.size() >= 3) found.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // Setting bit 0x20 turns an ASCII capital into its small letter ('A' 0x41 becomes 'a' 0x61)
      // and leaves small letters as they are, whatever the locale.
      current.push_back(static_cast<char>(c | 0x20));
    } else {
      flush();
    }
  }
  // Keeps a last word that runs up to the end of the text.
  flush();
  return found;
}

std::vector<float> embeddingFor(std::string_view text) {
  std::vector<float> vector(kDimensions, 0.0f);
  // Repeated words add up, and different words whose hashes agree modulo kDimensions share a slot.
  for (const std::string& word : words(text)) vector[fnv1a(word) % kDimensions] += 1.0f;
  double norm = 0;
  for (float value : vector) norm += static_cast<double>(value) * value;
  // A text without words would otherwise divide by zero below; it gets a fixed unit vector
  // instead.
  if (norm == 0) {
    vector[0] = 1.0f;
    return vector;
  }
  // Counts of 2 and 1 in two slots have a squared sum of 5, so the scale is about 0.447 and the
  // values become about 0.894 and 0.447.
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
