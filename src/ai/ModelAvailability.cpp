/*
 * Creates the shared record on first use and never destroys it.
 */
#include "ai/ModelAvailability.h"

namespace quorvel {

ModelAvailability& ModelAvailability::shared() {
  static ModelAvailability* const instance = new ModelAvailability();
  return *instance;
}

}  // namespace quorvel
