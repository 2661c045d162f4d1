/*
 * Builds the server from its options, with the program's own service for each one left null or
 * empty, and ties its lifetime to password changes. A saved password reaches the observer, which
 * posts a job to the server's queue, where the sessions are ended. Both steps hold only a weak
 * reference to liveness_, which the destructor blanks.
 */
#include "web/WebServer.h"

#include <utility>

#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/Liveness.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

WebServer::WebServer() : WebServer(Options{}) {}

WebServer::WebServer(Options options)
    : passwordStore_(options.passwordStore != nullptr ? options.passwordStore
                                                      : &WebServerPasswordStore::shared()),
      defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      notificationCenter_(options.notificationCenter != nullptr ? options.notificationCenter
                                                                : &platform::NotificationCenter::shared()),
      passwordCheckExecutor_(options.passwordCheckExecutor ? options.passwordCheckExecutor
                                                           : platform::GlobalQueue::shared().executor()),
      appVersion_(std::move(options.appVersion)),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      liveness_(std::make_shared<WebServer*>(this)) {
  // The constructor's initializers only copied queueExecutor, so it is still intact here, unlike
  // appVersion, which was moved out.
  chatStreamHub_ = std::make_unique<WebChatStreamHub>(options.queueExecutor);
  // The store tells on the saving thread; the sessions end on the server's queue, after every job
  // already queued there and before any request that arrives later.
  passwordObserver_ = WebServerPasswordStore::addPasswordChangedObserver([weak = std::weak_ptr(liveness_)] {
    WebServer* server = platform::aliveObject(weak);
    if (server == nullptr) return;
    // The job captures the weak reference, not the server pointer, and looks it up again, because
    // the server may be gone by the time the job runs.
    server->queue_->post([weak] {
      if (WebServer* alive = platform::aliveObject(weak)) alive->endAllSessionsOnQueue();
    });
  });
}

WebServer::~WebServer() {
  // The registration is dropped before the pointer is blanked and before any member is destroyed.
  passwordObserver_ = {};
  *liveness_ = nullptr;
}

}  // namespace quorvel
