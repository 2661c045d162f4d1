// Where the online client sends its requests: the real service by default, an http or https
// address from the environment instead, and an endpoint handed to a constructor above both.
#include "ai/online/OpenRouterEndpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/net/ProductWebsite.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Sets or removes the variable for one test and puts the previous value back.
class ScopedEnvironment {
 public:
  // An absent value removes the variable. The previous text is copied before the change because
  // setenv may invalidate getenv's pointer, while the name is kept as a bare pointer and must
  // outlive the object.
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is removed again, not left as an empty string.
  ~ScopedEnvironment() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(OpenRouterEndpoint, BaseFromTheEnvironmentValue) {
  struct Case {
    std::optional<std::string> value;
    std::string base;
  };
  // Surrounding whitespace and the final slash go, and the scheme matches in any case but is kept
  // as written. Another scheme, no scheme, no host or a query gives the default address.
  const Case cases[] = {
      {std::nullopt, "https://openrouter.ai"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {" https://proxy.example:8443/ \n", "https://proxy.example:8443"},
      {"HTTP://127.0.0.1:5", "HTTP://127.0.0.1:5"},
      {"ftp://x", "https://openrouter.ai"},
      {"", "https://openrouter.ai"},
      {" \t\n", "https://openrouter.ai"},
      {"127.0.0.1:9", "https://openrouter.ai"},
      {"http://", "https://openrouter.ai"},
      {"http://h/?q=1", "https://openrouter.ai"},
      {"not a url", "https://openrouter.ai"},
  };
  for (const Case& c : cases) {
    // The placeholder keeps the absent value apart from the empty string in a failure message.
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(OpenRouterEndpoint::baseURLFromEnvironmentValue(c.value), c.base);
  }
}

TEST(OpenRouterEndpoint, StandardReadsTheVariableAndAGivenEndpointWins) {
  {
    // Removed explicitly, so a value set on the machine running the test cannot change the
    // default.
    ScopedEnvironment unset(OpenRouterEndpoint::kBaseURLVariable, std::nullopt);
    const OpenRouterEndpoint standard = OpenRouterEndpoint::standard();
    EXPECT_EQ(standard.baseURL, "https://openrouter.ai");
    EXPECT_EQ(standard.refererURL, ExternalLinks::kProductWebsite);
    // The path brings its own leading slash, which is why the base must not end in one.
    EXPECT_EQ(standard.url("/api/v1/models"), "https://openrouter.ai/api/v1/models");
  }
  ScopedEnvironment set(OpenRouterEndpoint::kBaseURLVariable, "http://127.0.0.1:9");
  EXPECT_EQ(OpenRouterEndpoint::resolve(std::nullopt).baseURL, "http://127.0.0.1:9");
  // The variable is still set here, so this shows that the given endpoint wins, its referer
  // included.
  const OpenRouterEndpoint given{"http://127.0.0.1:4321", "https://referer.invalid"};
  EXPECT_EQ(OpenRouterEndpoint::resolve(given), given);
  {
    ScopedEnvironment ignored(OpenRouterEndpoint::kBaseURLVariable, "ftp://x");
    EXPECT_EQ(OpenRouterEndpoint::standard().baseURL, "https://openrouter.ai");
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
