// The fake online service's answers for runs of the whole program (the system road, the crash
// test, the ingestion bench, the desktop test): small, deterministic and shaped as the prompts
// ask. A chat request is told apart by its prompt: a micro summary gets a "## " heading, bullets
// and a takeaway naming its input's first words; a title request one line of a few words; a tag
// request five tags on one line, separated by spaces; the chat's and the search's temporal
// question the JSON of no time intent (the search's keeping its query); a chat answer one
// sentence quoting the first numbered source of its context and citing it as "[#n]"; a day or
// daypart digest (and its chunk condensing) headings and bullets citing every "[#n]" section of
// its context; anything else the service's usual answer. Embeddings are a bag of the input's
// words hashed into a fixed number of dimensions and normalised, so the same words give the same
// vector whatever their order, and a paraphrase made of a document's words lies nearest to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/FakeOpenRouterServer.h"

namespace quorvel::testing_support::SystemRoadReplies {

inline constexpr std::string_view kChatPath = "/api/v1/chat/completions";
inline constexpr std::string_view kEmbeddingsPath = "/api/v1/embeddings";
inline constexpr std::size_t kDimensions = 256;

// What a chat request asks for, from its prompt.
enum class ChatKind {
  summary,
  title,
  tags,
  chatIntent,
  searchIntent,
  chatAnswer,
  digest,
  digestChunk,
  other
};
ChatKind chatKind(const FakeRequest& request);
// The kind's name in the fake program's request log: "summary", "chatAnswer" and so on.
std::string_view chatKindName(ChatKind kind);
// Whether the request asked for a streamed answer.
bool isStreamed(const FakeRequest& request);
// The text the service answers the chat request with; nothing for a request of the kind other,
// which gets the service's usual answer.
std::optional<std::string> replyText(const FakeRequest& request);

// The reply texts. A micro summary names the first words of its input, so the summaries of
// different documents are no near-duplicates (a digest keeps one item of near-duplicates); every
// one opens with summaryOpening().
std::string summaryOpening();
std::string summaryText(std::string_view input);
inline constexpr std::size_t kSummaryOpeningWords = 8;
std::string titleText();
// Five tags, one line.
std::string tagsText();
inline constexpr std::size_t kTagCount = 5;

// The answers that depend on the request: the prompt's context and its question or query.
// The JSON of the temporal questions; the search's keeps its query as the semantic query.
std::string chatIntentText();
std::string searchIntentText(std::string_view query);
// The numbers of the context's "[#n]" sections (each at the start of a line), in order, each once.
std::vector<std::int64_t> contextCitationNumbers(std::string_view context);
// "The notes say: <the first source's first passage> [#n]", or a sentence without citation
// when the context has no numbered source.
std::string chatAnswerText(std::string_view context);
// An overview bullet citing every section, then one theme bullet per section; starredHeading,
// when given, is the heading the starred section must open with.
std::string digestText(std::string_view context, std::string_view starredHeading = {});
// Bullets only, one per section of the chunk, each ending with its citation.
std::string digestChunkText(std::string_view context);

// The lower-cased runs of ASCII letters (three or more) of a text, in order.
std::vector<std::string> words(std::string_view text);
// kDimensions numbers of unit length; all zero but the first for a text without words.
std::vector<float> embeddingFor(std::string_view text);

// The chat and embeddings handlers on the server; every other path keeps its usual answer.
void install(FakeOpenRouterServer& server);

}  // namespace quorvel::testing_support::SystemRoadReplies
