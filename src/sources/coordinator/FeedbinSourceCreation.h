// What adding the Feedbin source gave: the new source's namespace, or the error to show the user.
#pragma once

#include <exception>
#include <string>

namespace quorvel {

// The namespace of a new Feedbin source, or the error to show (never thrown).
struct FeedbinSourceCreation {
  std::string sourceNamespace;
  std::exception_ptr error;
};

}  // namespace quorvel
