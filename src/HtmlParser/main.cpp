// The HTML parser's own process, started by the program (never by a user) with one end of a socket
// as its standard input and output. It reads no arguments.
#include <unistd.h>

#include <csignal>

#include "HtmlParser/HtmlParseServer.h"

int main() {
  // The program going away closes the socket: the failed write ends the loop instead of a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return quorvel::serveHtmlParses(STDIN_FILENO, STDOUT_FILENO);
}
