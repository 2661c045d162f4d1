// What the client's request files share in reading replies: kept out of the client's header, which
// the routers include.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "ai/online/OpenRouterClient.h"

namespace quorvel::openrouter_wire {

inline bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

// The member of that name when the value is an object holding it with a value other than null.
const nlohmann::json* presentMember(const nlohmann::json& object, const char* key);

// A reply's "usage": absent or null gives none; false when it, or one of its members, has the
// wrong type.
bool readUsage(const nlohmann::json* value, std::optional<OpenRouterClient::Usage>& into);

}  // namespace quorvel::openrouter_wire
