/*
 * Announces one service at a time on the local network through Avahi, or does nothing when its
 * client cannot be set up. A publish call records the wanted service and tries to register it at
 * once; the client callback tries again when the client reaches the running state, so a request
 * made too early is kept, not lost. Both paths share the wanted service and the entry group, under
 * the poll's lock or on its thread.
 */
#include "platform/ServiceAdvertiser.h"

#include <optional>
#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

namespace quorvel::platform {

namespace {

class NoOpServiceAdvertiser final : public ServiceAdvertiser {
 public:
  void publish(const std::string&, const std::string&, const std::string&, std::uint16_t) override {}
  void withdraw() override {}
};

// The client and its entry group live on Avahi's own poll thread; calls from other threads take
// the poll's lock.
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
 public:
  AvahiServiceAdvertiser() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return;
    int error = 0;
    // With NO_FAIL the client is created even while the daemon is absent, and waits for it to
    // appear. So usable() can be true before anything can be published.
    client_ =
        avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &clientCallback, this, &error);
    if (client_ == nullptr) {
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return;
    }
    // Started last: until then no poll thread exists, so the setup above needs no lock. On failure
    // the client goes before the poll it was built on, and the null poll_ marks the object
    // unusable.
    if (avahi_threaded_poll_start(poll_) < 0) {
      avahi_client_free(client_);
      client_ = nullptr;
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
    }
  }

  ~AvahiServiceAdvertiser() override {
    if (poll_ == nullptr) return;
    // Stopping ends the poll thread first, so no callback can run during the frees and they need
    // no lock. The group is freed before its client, which would otherwise free it too.
    avahi_threaded_poll_stop(poll_);
    if (group_ != nullptr) avahi_entry_group_free(group_);
    avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
  }

  bool usable() const { return poll_ != nullptr; }

  void publish(const std::string& name, const std::string& type, const std::string& domain,
               std::uint16_t port) override {
    if (poll_ == nullptr) return;
    avahi_threaded_poll_lock(poll_);
    wanted_ = Service{name, type, domain, port};
    publishWantedLocked();
    avahi_threaded_poll_unlock(poll_);
  }

  void withdraw() override {
    if (poll_ == nullptr) return;
    avahi_threaded_poll_lock(poll_);
    // Forgetting the service matters as much as the reset: a later running state would publish it
    // again.
    wanted_.reset();
    if (group_ != nullptr) avahi_entry_group_reset(group_);
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  struct Service {
    std::string name;
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
  };

  static void clientCallback(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiServiceAdvertiser*>(context);
    // The first call comes from inside avahi_client_new, before client_ is stored.
    self->client_ = client;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publishWantedLocked();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is unsettled in these states, so the entries are taken back. wanted_
        // stays, and the next running state registers it anew.
        if (self->group_ != nullptr) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_FAILURE:
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  // With the poll's lock held, or on its thread.
  void publishWantedLocked() {
    if (client_ == nullptr) return;
    // Resetting before the checks drops the previous service's entries, so a second publish
    // replaces the first instead of adding to it.
    if (group_ != nullptr) avahi_entry_group_reset(group_);
    if (!wanted_ || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return;
    if (group_ == nullptr) group_ = avahi_entry_group_new(client_, nullptr, nullptr);
    if (group_ == nullptr) return;
    // "local." is the default browsing domain; Avahi names it by a null domain.
    const char* domain = wanted_->domain.empty() || wanted_->domain == "local." || wanted_->domain == "local"
                             ? nullptr
                             : wanted_->domain.c_str();
    // The entry covers all interfaces and both IP versions, and the null host stands for this
    // machine's own name. Nothing is announced until the commit below.
    if (avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                      wanted_->name.c_str(), wanted_->type.c_str(), domain, nullptr,
                                      wanted_->port, nullptr) < 0) {
      avahi_entry_group_reset(group_);
      return;
    }
    avahi_entry_group_commit(group_);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::optional<Service> wanted_;
};

}  // namespace

std::unique_ptr<ServiceAdvertiser> ServiceAdvertiser::makeNoOp() {
  return std::make_unique<NoOpServiceAdvertiser>();
}

std::unique_ptr<ServiceAdvertiser> ServiceAdvertiser::makeAvahi() {
  auto avahi = std::make_unique<AvahiServiceAdvertiser>();
  if (!avahi->usable()) return makeNoOp();
  return avahi;
}

ServiceAdvertiser& ServiceAdvertiser::shared() {
  // Released on purpose from its owner: the object is never destroyed, so references stay valid
  // during static destruction.
  static ServiceAdvertiser* const advertiser = makeAvahi().release();
  return *advertiser;
}

}  // namespace quorvel::platform
