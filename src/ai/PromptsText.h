// The pieces the prompt builders share: the language blocks, the transcript line and the printing of
// a range. Internal to the builders' files.
#pragma once

#include <optional>
#include <string>

#include "ai/Prompts.h"
#include "core/settings/LanguageSettings.h"

namespace quorvel::prompts_detail {

// "- Write the entire output in <name> (language code: <code>), even if the input text is in
// another language ...", two list lines.
std::string languageBlockA(AILanguage lang);
// As block A, about a transcript.
std::string languageBlockB(AILanguage lang);
// One sentence about a transcript, no list mark.
std::string languageBlockC(AILanguage lang);
// Under a "LANGUAGE:" label.
std::string languageBlockD(AILanguage lang);
// "\nTranscript language: <text>." when given, else nothing.
std::string transcriptLine(const std::optional<std::string>& transcriptLanguage);
// "<lower>–<upper>".
std::string rangeText(Prompts::Range range);

}  // namespace quorvel::prompts_detail
