#include "sources/extraction/HtmlTextFuzzInput.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <setjmp.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "HtmlParser/HtmlTreeWire.h"
#include "core/text/TextUtils.h"
#include "sources/extraction/BackgroundHTMLExtractor.h"
#include "sources/extraction/HTMLCleanViewSegmenter.h"
#include "sources/extraction/HTMLExtractionOutput.h"
#include "sources/extraction/HtmlDocument.h"
#include "sources/extraction/HtmlNestingBound.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/extraction/TextExtractor.h"

namespace quorvel {

namespace {

std::optional<std::string> checkSegments(std::string_view text) {
  const std::vector<HTMLCleanViewBlock> blocks = HTMLCleanViewSegmenter::segment(text);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const HTMLCleanViewBlock& block = blocks[i];
    if (block.id != HTMLCleanViewSegmenter::blockId(static_cast<std::int64_t>(i) + 1))
      return "block " + std::to_string(i + 1) + " named " + block.id;
    if (block.text.empty()) return "an empty block " + block.id;
    if (trimWhitespaceAndNewlines(block.text) != block.text) return "an untrimmed block " + block.id;
    if (htmlCleanViewCharacterCount(block.text) > HTMLCleanViewSegmenter::kPieceLimit)
      return "block " + block.id + " longer than the piece limit";
  }
  if (HTMLCleanViewSegmenter::segment(text) != blocks) return "two segmentations of one text differ";
  return std::nullopt;
}

// ---- gumbo's assertions, survived ----
//
// In the program gumbo runs in a process of its own, which an assertion of gumbo's ends. Here it
// runs in the caller's process, so that faults in the parser's own code are found: an abort raised
// from inside gumbo's library (the first frame below the handler that lies outside the C library
// lies in gumbo's) returns to the parse, which gives nothing, as the program's parse fails for such
// a page. Any other abort goes on to the handler there was before.

thread_local sigjmp_buf* gumboReturn = nullptr;
struct sigaction abortBefore {};

bool inLibrary(void* address, std::string_view library) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  return std::string_view(info.dli_fname).find(library) != std::string_view::npos;
}

bool abortRaisedByGumbo() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // The handler's own frames first, then the signal's return and the C library's abort and
  // assert, then the code that asserted.
  int i = 0;
  while (i < count && !inLibrary(frames[i], "libc.so")) ++i;
  while (i < count && inLibrary(frames[i], "libc.so")) ++i;
  return i < count && inLibrary(frames[i], "libgumbo");
}

void onAbort(int signal, siginfo_t* info, void* context) {
  if (gumboReturn != nullptr && abortRaisedByGumbo()) siglongjmp(*gumboReturn, 1);
  if ((abortBefore.sa_flags & SA_SIGINFO) != 0 && abortBefore.sa_sigaction != nullptr) {
    abortBefore.sa_sigaction(signal, info, context);
  } else if (abortBefore.sa_handler != SIG_DFL && abortBefore.sa_handler != SIG_IGN) {
    abortBefore.sa_handler(signal);
  }
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

// The page's tree in the compact form, as the parser's process would send it; false when gumbo
// asserted on the page.
bool parsedSurvivingGumbo(std::string_view page, HtmlParseArena& arena, std::string& wire) {
  static const bool installed = [] {
    // backtrace() loads its unwinder on first use, which a signal handler must not be the one to do.
    void* frame = nullptr;
    ::backtrace(&frame, 1);
    struct sigaction handler {};
    handler.sa_sigaction = &onAbort;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    return ::sigaction(SIGABRT, &handler, &abortBefore) == 0;
  }();
  if (!installed) return false;
  sigjmp_buf back;
  if (sigsetjmp(back, 1) != 0) {
    gumboReturn = nullptr;
    return false;
  }
  gumboReturn = &back;
  wire = parsedHtmlTreeWire(page, arena);
  gumboReturn = nullptr;
  return true;
}

// The page's tree through the parser's road without its process: the nesting bound, gumbo and the
// compact form, and the program's checks of the answer. Nothing when gumbo asserted; failure says
// why when the answer broke a promise.
std::optional<HtmlTree> parsedInProcess(std::string_view input, std::optional<std::string>& failure) {
  const std::string page = withBoundedNesting(std::string(input));
  std::string wire;
  {
    HtmlParseArena arena;
    if (!parsedSurvivingGumbo(page, arena, wire)) return std::nullopt;
  }
  const std::size_t largest = HtmlParserProcess::Limits().treeFor(page.size());
  if (wire.size() > largest) {
    failure = "a tree of " + std::to_string(wire.size()) + " bytes for a page of " +
              std::to_string(page.size()) + " bytes, past the " + std::to_string(largest) + " it may take";
    return std::nullopt;
  }
  std::optional<HtmlTree> tree = readHtmlTreeWire(std::move(wire));
  if (!tree) failure = "the parser's tree does not read back";
  return tree;
}

}  // namespace

std::optional<std::string> checkHtmlTextInput(std::string_view input) {
  std::optional<std::string> failure;
  std::optional<HtmlTree> tree = parsedInProcess(input, failure);
  if (failure) return failure;
  if (!tree) return checkSegments(input);
  HtmlDocument document = HtmlDocument::fromTree(std::move(*tree), "https://example.com/page");
  const BackgroundHTMLExtractionCandidateSet candidates = BackgroundHTMLExtractor::candidatesOf(document);
  if (candidates.excludedNodeCount < 0) return "a negative count of excluded elements";
  const std::optional<HTMLExtractionOutput> output =
      TextExtractor::fullHTMLExtraction(candidates.fullCandidate, candidates.visibleCandidate,
                                        candidates.excludedNodeCount, candidates.engineVersion);
  if (output) {
    if (output->canonicalText.empty()) return "an output with empty text";
    if (output->fullText != output->canonicalText) return "a full text other than the stored text";
    if (TextExtractor::normalizeHTMLExtractionText(output->canonicalText) != output->canonicalText)
      return "a stored text that normalises again to another";
    if (auto broken = checkSegments(output->canonicalText)) return broken;
  }
  return checkSegments(input);
}

}  // namespace quorvel
