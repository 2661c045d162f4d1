// The loop of the HTML parser's own process (QuorvelHtmlParser): pages come in on one descriptor
// and their trees go out on another, one frame each: a 64-bit length in the machine's byte order,
// then that many bytes (a page's text; its tree in the form of HtmlTreeWire.h). A page gumbo
// cannot parse ends the process, which its starter sees as a frame that never came; one that takes
// it past the memory limit its starter set ends it with kHtmlParserOutOfMemoryStatus.
#pragma once

namespace quorvel {

// The exit status of a parse that could not have the memory it asked for.
inline constexpr int kHtmlParserOutOfMemoryStatus = 3;

// Serves until the input ends. 0 when it ended between frames; 1 for a frame cut short, one longer
// than kMaxHtmlTreeSourceBytes, or an answer that could not be written; kHtmlParserOutOfMemoryStatus.
int serveHtmlParses(int input, int output);

}  // namespace quorvel
