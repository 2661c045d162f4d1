#include "sources/MailMessageParsing.h"

#include <stdexcept>

namespace quorvel {

namespace {

// Stands in until the message parser is built: every message fails to parse (the indexer logs and
// counts each one) and no message has a status.
class UnavailableMailMessageParser final : public MailMessageParsing {
 public:
  ParsedMailMessage parseEmlx(const std::filesystem::path& /*at*/,
                              const std::optional<std::string>& /*mailbox*/) const override {
    throw std::runtime_error("Mail message parsing is not available");
  }
  std::optional<EnvelopeIndexMessageStatus> envelopeIndexMessageStatus(
      const std::filesystem::path& /*messageFile*/) const override {
    return std::nullopt;
  }
};

}  // namespace

const MailMessageParsing& MailMessageParsing::programDefault() {
  static const UnavailableMailMessageParser* const instance = new UnavailableMailMessageParser();
  return *instance;
}

}  // namespace quorvel
