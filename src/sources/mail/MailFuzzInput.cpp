#include "sources/mail/MailFuzzInput.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include "core/text/TextUtils.h"
#include "sources/mail/EnvelopeIndexReader.h"
#include "sources/mail/MailMessageParser.h"
#include "sources/mail/MailTextDecoding.h"
#include "sources/mail/PropertyList.h"

namespace quorvel {

namespace {

// What the text decoders see of the input: they are linear, so a prefix suffices.
constexpr std::size_t kMailFuzzTextPrefix = 16384;

std::optional<std::string> checkMailText(const std::optional<std::string>& text, std::string_view what) {
  if (text && !isValidUtf8(*text)) return std::string(what) + " that is not UTF-8";
  return std::nullopt;
}

double threadProcessorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The processor time of the reading thread (so a busy machine does not count against it) that the
// body takes read as HTML and as plain text, the best of `attempts`: a slow reading from outside (a
// page fault, a cold cache) is not the reading's own cost, and a reading that is not linear is slow
// every time.
double bodyReadingSeconds(std::string_view body, int attempts) {
  double best = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const double start = threadProcessorSeconds();
    (void)MailMessageParser::extractBody(body, "text/html", std::nullopt, std::nullopt, std::nullopt);
    (void)MailMessageParser::extractBody(body, "text/plain", std::nullopt, std::nullopt, "quoted-printable");
    const double seconds = threadProcessorSeconds() - start;
    if (attempt == 0 || seconds < best) best = seconds;
  }
  return best;
}

// A body's budget: a few times what the costliest linear body of its size takes in this build on
// this machine, which is lines of one letter (the line cleanup reads each line on its own), plus a
// floor for the clock. A quadratic reading passes it from a few kilobytes on.
constexpr double kBodyBudgetFloorSeconds = 0.02;
constexpr double kBodyBudgetMargin = 4;

double linearReadingSecondsPerByte() {
  static const double secondsPerByte = [] {
    std::string lines;
    for (int line = 0; line < 8192; ++line) lines += "a\n";
    return bodyReadingSeconds(lines, 3) / static_cast<double>(lines.size());
  }();
  return secondsPerByte;
}

}  // namespace

std::optional<std::string> checkMailMessageInput(std::string_view input) {
  std::optional<ParsedMailMessage> parsed;
  try {
    parsed = MailMessageParser::parseEmlxBytes(input, "INBOX",
                                               [] { return EnvelopeIndexReader::EnvelopeDates{}; });
  } catch (const MailParserError& error) {
    if (error.kind() != MailParserError::Kind::malformed) return "a refusal other than malformed";
  } catch (const std::exception& error) {
    return "an exception the parser does not name: " + std::string(error.what());
  }
  if (parsed) {
    if (parsed->subject.empty()) return "a message without a subject";
    if (parsed->mailbox != "INBOX") return "a mailbox other than the one named";
    for (const auto& [text, what] :
         {std::pair{std::optional(parsed->subject), "a subject"}, std::pair{parsed->from, "a sender"},
          std::pair{parsed->to, "a recipient"}, std::pair{parsed->cc, "a copy recipient"},
          std::pair{std::optional(parsed->body), "a body"}}) {
      if (auto failure = checkMailText(text, what)) return failure;
    }
  }

  const std::string_view text = input.substr(0, kMailFuzzTextPrefix);
  const std::size_t lineEnd = std::min(text.find('\n'), text.size());
  const std::string firstLine(text.substr(0, lineEnd));
  const std::string_view rest = text.substr(std::min(lineEnd + 1, text.size()));
  (void)MailMessageParser::parseHeaders(rest);
  (void)MailMessageParser::boundaryValue(firstLine);
  (void)MailMessageParser::charsetValue(firstLine);
  (void)MailMessageParser::parseDate(firstLine, false);
  (void)MailMessageParser::normalizedMessageId(firstLine);
  (void)MailTextDecoding::decodeRFC2047Value(text);
  (void)MailTextDecoding::decodeQuotedPrintable(text);
  (void)MailTextDecoding::decodeContentTransferEncoding(rest, std::string("base64"));
  (void)MailTextDecoding::stripHTML(text);
  (void)MailTextDecoding::normalizePlaintext(text);
  if (auto failure = checkMailText(MailTextDecoding::decodeTextData(rest, firstLine), "decoded text"))
    return failure;
  if (auto failure = checkMailText(MailTextDecoding::decodeTextBody(rest, firstLine, "quoted-printable"),
                                   "a decoded body"))
    return failure;
  return std::nullopt;
}

std::optional<std::string> checkMailBodyReadingTime(std::string_view input) {
  const double budget = kBodyBudgetFloorSeconds +
                        kBodyBudgetMargin * linearReadingSecondsPerByte() * static_cast<double>(input.size());
  if (bodyReadingSeconds(input, 1) <= budget) return std::nullopt;
  const double best = bodyReadingSeconds(input, 3);
  if (best <= budget) return std::nullopt;
  return "a body of " + std::to_string(input.size()) + " bytes read in " + std::to_string(best * 1000) +
         " ms, more than the " + std::to_string(budget * 1000) + " ms linear in its size";
}

std::optional<std::string> checkPropertyListInput(std::string_view input) {
  const std::optional<PropertyList> list = PropertyList::parse(input);
  if (list) {
    (void)MailMessageParser::parsePlistDateValue(list->find("date-sent"));
    (void)MailMessageParser::parsePlistDateValue(list.operator->());
    if (const std::optional<std::string> xml = list->toXml()) {
      const std::optional<PropertyList> again = PropertyList::parse(*xml);
      if (!again) return "a written property list that does not read back";
      if (again->toXml() != xml) return "a written property list that reads back as another";
    }
  }

  const std::string_view line = input.substr(0, std::min(input.find('\n'), input.size()));
  const std::filesystem::path path{std::string(line)};
  if (const std::optional<std::int64_t> row = EnvelopeIndexReader::rowId(path)) {
    // The name without its extension must be the number, with a sign at most.
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    std::string_view stem = std::string_view(name).substr(0, dot == 0 ? name.size() : dot);
    if (!stem.empty() && (stem.front() == '+' || stem.front() == '-')) stem.remove_prefix(1);
    if (stem.empty() || !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "a row id for " + name;
  }
  if (const std::optional<std::string> version = EnvelopeIndexReader::mailVersion(path)) {
    if (version->size() < 2 || std::toupper(static_cast<unsigned char>(version->front())) != 'V' ||
        !std::all_of(version->begin() + 1, version->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "a Mail version that is not V and digits: " + *version;
  }
  return std::nullopt;
}

}  // namespace quorvel
