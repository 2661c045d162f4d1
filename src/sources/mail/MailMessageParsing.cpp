#include "sources/mail/MailMessageParsing.h"

#include "sources/mail/MailMessageParser.h"

namespace quorvel {

const MailMessageParsing& MailMessageParsing::programDefault() { return MailMessageParser::shared(); }

}  // namespace quorvel
