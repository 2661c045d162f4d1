// Unix signals delivered to the GUI thread: the handler only writes a byte to a pipe, which is all
// a signal handler may safely do, and the pipe's reading end, watched by a QSocketNotifier, calls
// the callback on the loop. Each signal has at most one notifier at a time; the signals' previous
// handling comes back when it is destroyed. On the GUI thread.
#pragma once

#include <QObject>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <vector>

class QSocketNotifier;

namespace quorvel {

class QtSignalNotifier final : public QObject {
 public:
  // Takes the signals from now on; a signal another notifier holds is a fatal error. Signals that
  // come while the loop is busy are taken together: one call for each read of the pipe.
  QtSignalNotifier(std::initializer_list<int> signalNumbers, std::function<void()> received,
                   QObject* parent = nullptr);
  ~QtSignalNotifier() override;
  QtSignalNotifier(const QtSignalNotifier&) = delete;
  QtSignalNotifier& operator=(const QtSignalNotifier&) = delete;

 private:
  void readPipe();

  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  std::function<void()> received_;
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quorvel
