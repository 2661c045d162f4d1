// What a text is embedded for: a search query gets the model's query instruction in front, a
// document (a chunk of an item) is sent as it is. In core/ because the provider routing of an
// embeddings request, a core value, is chosen by it.
#pragma once

namespace quorvel {

enum class EmbeddingPurpose { query, document };

}  // namespace quorvel
