// The Linux source of SystemPowerEvents: logind's notices on the system bus, read through sd-bus on
// a thread of this object's own. The desktop program starts one on the shared instance at launch;
// where no bus answers it reports nothing, and observers simply never hear of sleep or the session.
//
// What is reported, and why:
//   Manager.PrepareForSleep(true)   -> willSleep
//   Manager.PrepareForSleep(false)  -> didWake
//   our Session's "Active" changed  -> sessionDidBecomeActive (true) / sessionDidResignActive (false)
//   our Session's Unlock / Lock     -> sessionDidBecomeActive / sessionDidResignActive
// "Active" is the session being the one in front on its seat, which is what a session becoming
// or resigning active means (another user switched in, or back out). Locking and unlocking the
// screen report the same pair: every observer treats a session change and the screens going dark
// or coming back alike (a re-check of what may have gone stale while nobody was there), and the
// events have no separate pair for the screens.
#pragma once

#include <memory>
#include <string>

namespace quorvel::platform {

class SystemPowerEvents;

class LogindPowerEvents {
 public:
  // Reports to `events`, which must outlive this object.
  explicit LogindPowerEvents(SystemPowerEvents& events);
  // Stops first.
  ~LogindPowerEvents();
  LogindPowerEvents(const LogindPowerEvents&) = delete;
  LogindPowerEvents& operator=(const LogindPowerEvents&) = delete;

  // Connects to the D-Bus bus at `busAddress` (a D-Bus address such as "unix:path=/run/bus"; the
  // system bus when empty), subscribes to logind's notices and starts reporting them. False, with
  // nothing subscribed and nothing ever reported, when no bus answers there or reporting is already
  // running. Our session is asked of logind once, here ("auto": this process's session, else the
  // user's graphical one); without one only sleep and wake are reported. Blocks for at most a few
  // seconds, normally for a few round trips on a local socket. The owner's thread.
  [[nodiscard]] bool start(const std::string& busAddress = {});

  // Stops reporting and closes the connection; returns once the bus thread has ended, at once
  // whatever the bus is doing. Nothing is reported after it returns. Harmless when not running.
  // The owner's thread.
  void stop();

  // True between a successful start() and stop(), even after the bus itself went away (then no
  // more events come: there is no reconnection).
  bool isRunning() const { return connection_ != nullptr; }

 private:
  struct Connection;

  SystemPowerEvents& events_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace quorvel::platform
