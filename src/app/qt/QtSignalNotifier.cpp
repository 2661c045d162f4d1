/*
 * Turns Unix signals into a callback on the Qt event loop. The handler looks up the write end of a
 * pipe in a table indexed by signal number and writes one byte; the socket notifier then sees the
 * read end become readable, and readPipe empties it before calling the callback. The table is
 * shared by all instances, so the constructor fills a slot before it installs the handler, and the
 * destructor puts the old handling back before it clears the slot.
 */
#include "app/qt/QtSignalNotifier.h"

#include "platform/FatalError.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quorvel {

namespace {

// The writing end of the pipe of the notifier holding each signal; -1 for a signal no one holds.
std::array<volatile std::sig_atomic_t, NSIG> signalWriteEnds = [] {
  std::array<volatile std::sig_atomic_t, NSIG> ends{};
  // Zero is a valid descriptor, so a zeroed array could not mark a signal as free.
  for (auto& end : ends) end = -1;
  return ends;
}();

void onNotifiedSignal(int number) {
  // The handler can interrupt code between a failing call and its look at errno, and write may
  // change errno.
  const int savedErrno = errno;
  const char byte = 1;
  // A full pipe already holds a request; the byte is not needed.
  [[maybe_unused]] const ssize_t written = ::write(signalWriteEnds[number], &byte, 1);
  errno = savedErrno;
}

}  // namespace

QtSignalNotifier::QtSignalNotifier(std::initializer_list<int> signalNumbers, std::function<void()> received,
                                   QObject* parent)
    : QObject(parent),
      signals_(signalNumbers),
      previous_(signalNumbers.size()),
      received_(std::move(received)) {
  for (int number : signals_) {
    if (number <= 0 || number >= NSIG || signalWriteEnds[number] != -1)
      platform::fatalError("The signal " + std::to_string(number) + " is already taken or unknown");
  }
  // Non-blocking at both ends: the handler must not hang on a full pipe, and the loop in readPipe
  // must end on an empty one.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    platform::fatalError("Cannot make a signal pipe: " + std::string(std::strerror(errno)));
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { readPipe(); });
  struct sigaction action {};
  action.sa_handler = onNotifiedSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    signalWriteEnds[signals_[i]] = pipe_[1];
    ::sigaction(signals_[i], &action, &previous_[i]);
  }
}

QtSignalNotifier::~QtSignalNotifier() {
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    ::sigaction(signals_[i], &previous_[i], nullptr);
    signalWriteEnds[signals_[i]] = -1;
  }
  // Deleted before the descriptors are closed, so it never watches a closed one.
  delete notifier_;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void QtSignalNotifier::readPipe() {
  char bytes[64];
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
  if (received_) received_();
}

}  // namespace quorvel
