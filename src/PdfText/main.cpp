// The PDF text reader's own process, started by the program (never by a user) with one end of a
// socket as its standard input and output. It reads no arguments.
#include <unistd.h>

#include <csignal>

#include "PdfText/PdfTextServer.h"

int main() {
  // The program going away closes the socket: the failed write ends the loop instead of a signal.
  std::signal(SIGPIPE, SIG_IGN);
  quorvel::exitOutOfMemoryOnAbort();
  return quorvel::servePdfTexts(STDIN_FILENO, STDOUT_FILENO);
}
