/*
 * Keeps secrets under (service, account) in the Secret Service through libsecret's blocking calls,
 * or in a map in memory, and turns failures into status numbers. In SecretServiceKeychain an
 * operation checks the names, connects, searches by attributes, unlocks what is locked and only
 * then reads, stores or clears. Both keychains send a locked keyring through
 * Keychain::unlockLockedKeyring, which works out from the calling thread whether the user may be
 * asked. The process-wide keychain sits behind its own mutex, and installSystem must come before
 * the first system(). GLib objects are owned through unique_ptr, while the lists handed to an
 * unlock only borrow them.
 */
#include "platform/Keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "platform/FatalError.h"
#include "platform/MainQueue.h"

namespace quorvel::platform {

namespace {

struct StatusMessage {
  KeychainStatus status;
  std::string_view message;
};

// keychainStatusMessage searches this table in order, so a new status constant has no message
// until it gets an entry here.
constexpr std::array kStatusMessages = {
    StatusMessage{kKeychainSuccess, "No error."},
    StatusMessage{kKeychainInvalidParameter, "One or more parameters passed to the keyring were not valid."},
    StatusMessage{kKeychainUserCanceled, "The user cancelled the operation."},
    StatusMessage{kKeychainNotAvailable,
                  "No keyring is available: no Secret Service is running in this session."},
    StatusMessage{kKeychainAuthFailed, "The keyring refused access to the item."},
    StatusMessage{kKeychainDuplicateItem, "The item already exists in the keyring."},
    StatusMessage{kKeychainItemNotFound, "The item could not be found in the keyring."},
    StatusMessage{kKeychainInteractionNotAllowed, "User interaction is not allowed: the keyring is locked."},
    StatusMessage{kKeychainInternalComponent, "An internal component of the keyring failed."},
};

// Built once and handed out by pointer for searching, storing and clearing alike, so that what one
// call stores the others match. SECRET_SCHEMA_NONE makes libsecret compare the schema name as well
// as the attributes. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema value = {SecretServiceKeychain::kSchemaName,
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// Attributes are C strings: a NUL inside a name would silently match a different item.
bool validName(std::string_view name) { return name.find('\0') == std::string_view::npos; }

// The table is made without destroy functions, so dropping it frees the table alone and leaves the
// borrowed strings untouched.
struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// Borrows the strings, which must outlive the table; without an account the table matches every
// item of the service.
Attributes makeAttributes(const std::string& service, const std::string* account) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  // The keys must be spelled as in schema(), which declares the attributes libsecret accepts. The
  // casts only satisfy GLib's untyped pointers; nothing writes through them.
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  if (account != nullptr) {
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  }
  return table;
}

Attributes makeAttributes(const std::string& service, const std::string& account) {
  return makeAttributes(service, &account);
}

// Takes over the error: it is freed here, after its domain and code were read, so a caller returns
// the result and must not touch the error again. The error must not be null.
KeychainStatus statusFor(GError* error) {
  const KeychainStatus status =
      SecretServiceKeychain::statusForError(g_quark_to_string(error->domain), error->code);
  g_error_free(error);
  return status;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Collection = std::unique_ptr<SecretCollection, ObjectUnref>;

// Frees the links and drops the reference held on each item. GLib's empty list is a null pointer,
// so an Items that tests false is a search without matches, which is how lookup and clearMatching
// find out that there is nothing.
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemListFree>;

// The session's Secret Service with a session open for reading secrets.
KeychainStatus connect(Service* service) {
  GError* error = nullptr;
  service->reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (error != nullptr) return statusFor(error);
  // A null service without an error still counts as unavailable, so callers may use the pointer
  // whenever the status is success.
  return *service ? kKeychainSuccess : kKeychainNotAvailable;
}

// The items the attributes match, with their secrets where the keyring is unlocked; nothing is
// unlocked, so no prompt is shown.
KeychainStatus search(SecretService* service, const Attributes& attributes, bool all, Items* items) {
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL libsecret returns at most one match, enough for lookup, which names
  // a single item. clearMatching passes all, because every item it is about to remove may need
  // unlocking.
  const int flags = SECRET_SEARCH_LOAD_SECRETS | (all ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE);
  items->reset(secret_service_search_sync(service, schema(), attributes.get(),
                                          static_cast<SecretSearchFlags>(flags), nullptr, &error));
  if (error != nullptr) return statusFor(error);
  // Finding nothing is a success here, with items left empty; the caller turns that into
  // kKeychainItemNotFound.
  return kKeychainSuccess;
}

bool anyLocked(GList* items) {
  for (GList* entry = items; entry != nullptr; entry = entry->next) {
    if (secret_item_get_locked(SECRET_ITEM(entry->data))) return true;
  }
  return false;
}

// The keyring's own prompt for the objects (items or collections); true when they are unlocked
// afterwards.
bool promptToUnlock(SecretService* service, GList* objects) {
  GError* error = nullptr;
  GList* unlocked = nullptr;
  const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error);
  // Only the count is of interest, so the returned list is released before the error is looked at
  // and neither path leaks it.
  g_list_free_full(unlocked, g_object_unref);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return count > 0;
}

// Clears every item the attributes match: success when one or more went, not found when none did.
KeychainStatus clear(const Attributes& attributes) {
  GError* error = nullptr;
  const gboolean removed = secret_password_clearv_sync(schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return statusFor(error);
  return removed ? kKeychainSuccess : kKeychainItemNotFound;
}

KeychainStatus store(const std::string& service, const std::string& account, std::string_view data) {
  // The table points into service and account, both of which live until the call below has
  // returned.
  Attributes attributes = makeAttributes(service, account);
  // The label is what keyring programs show to the user: service "mail" and account "work" give
  // "mail (work)". Searches go by the attributes, not by it.
  const std::string label = service + " (" + account + ")";
  // The explicit length keeps bytes after a NUL; a length of -1 would make libsecret stop at the
  // first one. For the same reason the binary variant of the store call is used, which takes the
  // SecretValue whole.
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
  GError* error = nullptr;
  // Replaces an item with the same attributes or creates one. It writes to the default collection,
  // the same one unlockForWriting unlocks when it is given no items.
  const gboolean stored = secret_password_storev_binary_sync(
      schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (error != nullptr) return statusFor(error);
  return stored ? kKeychainSuccess : kKeychainInternalComponent;
}

}  // namespace

std::optional<std::string_view> keychainStatusMessage(KeychainStatus status) {
  for (const auto& entry : kStatusMessages) {
    if (entry.status == status) return entry.message;
  }
  return std::nullopt;
}

namespace {

// Guards the pointer below, so that two threads asking first still get one keychain and
// installSystem cannot slip in between the test and the assignment.
std::mutex systemKeychainMutex;
Keychain* systemKeychain = nullptr;

}  // namespace

bool Keychain::mustNotWaitHere() const {
  // Until keepPromptsOff has named a queue the pointer is null and no thread counts as
  // prompt-free.
  const MainQueue* promptFree = promptFreeQueue_.load();
  return promptFree != nullptr && promptFree->isCurrent();
}

namespace {

// How many NoPromptsHere this thread holds.
thread_local int promptsOffHere = 0;

}  // namespace

// A count rather than a flag, so that scopes nest: with two alive, the end of the inner one takes
// it from 2 to 1 and prompts stay off. It belongs to the thread, so a scope must end on the thread
// that began it.
Keychain::NoPromptsHere::NoPromptsHere() { ++promptsOffHere; }

Keychain::NoPromptsHere::~NoPromptsHere() { --promptsOffHere; }

bool Keychain::unlockLockedKeyring(KeyringUnlockGate::Purpose purpose,
                                   const KeyringUnlockGate::Prompt& prompt) {
  // Both tests speak of the current thread, so this must run on the thread that does the
  // operation. Either one alone, the prompt-free queue or a live NoPromptsHere, is enough to
  // withhold permission for a prompt.
  return unlockGate_.unlock(purpose, !mustNotWaitHere() && promptsOffHere == 0, prompt);
}

Keychain& Keychain::system() {
  std::lock_guard lock(systemKeychainMutex);
  // Made on the first call and not deleted, so references kept by objects that outlive main stay
  // valid during exit. Making it contacts nothing; each operation connects for itself.
  if (systemKeychain == nullptr) systemKeychain = new SecretServiceKeychain();
  return *systemKeychain;
}

void Keychain::installSystem(Keychain& keychain) {
  std::lock_guard lock(systemKeychainMutex);
  // The pointer is also set by an earlier installSystem, so a second install is fatal too.
  if (systemKeychain != nullptr)
    fatalError("Keychain.installSystem after the system keychain was handed out");
  systemKeychain = &keychain;
}

// Codes are numbered separately within each domain, so the domain is settled first. For example,
// an I/O error other than a cancellation gives kKeychainNotAvailable (-25291), while
// "secret-error" with SECRET_ERROR_IS_LOCKED gives kKeychainInteractionNotAllowed (-25308).
KeychainStatus SecretServiceKeychain::statusForError(std::string_view domain, int code) {
  if (domain == "secret-error") {
    switch (code) {
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return kKeychainItemNotFound;
      case SECRET_ERROR_IS_LOCKED:
        return kKeychainInteractionNotAllowed;
      case SECRET_ERROR_ALREADY_EXISTS:
        return kKeychainDuplicateItem;
      default:
        return kKeychainInternalComponent;
    }
  }
  if (domain == "g-io-error-quark") {
    // Anything but a cancellation comes from reaching the session bus itself (none, no $DISPLAY
    // to start one, a refused socket).
    return code == G_IO_ERROR_CANCELLED ? kKeychainUserCanceled : kKeychainNotAvailable;
  }
  if (domain == "g-dbus-error-quark") {
    // The first group covers a bus or service that is absent, does not answer or could not be
    // started; callers see them all as no keyring at all. Refusals and bad arguments keep statuses
    // of their own.
    switch (code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return kKeychainNotAvailable;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return kKeychainAuthFailed;
      case G_DBUS_ERROR_INVALID_ARGS:
        return kKeychainInvalidParameter;
      default:
        return kKeychainInternalComponent;
    }
  }
  // An unknown domain must not look like a missing item, since addPassword takes
  // kKeychainItemNotFound as leave to store.
  return kKeychainInternalComponent;
}

KeychainStatus SecretServiceKeychain::lookup(const std::string& serviceName, const std::string& account,
                                             std::optional<std::string>* data) {
  Service service;
  if (const KeychainStatus status = connect(&service); status != kKeychainSuccess) return status;
  Items items;
  if (const KeychainStatus status =
          search(service.get(), makeAttributes(serviceName, account), false, &items);
      status != kKeychainSuccess)
    return status;
  if (!items) return kKeychainItemNotFound;
  // Whether it exists is known without its secret, so without unlocking anything.
  if (data == nullptr) return kKeychainSuccess;
  // Borrowed from items, which keeps the reference until the function returns.
  SecretItem* item = SECRET_ITEM(items->data);
  if (secret_item_get_locked(item)) {
    // The list holds the bare pointer without a reference of its own, so g_list_free below
    // releases just the link. It has to stay alive until unlockLockedKeyring returns, because the
    // prompt callback captures it by reference.
    GList* objects = g_list_append(nullptr, item);
    const bool unlocked = unlockLockedKeyring(KeyringUnlockGate::Purpose::read,
                                              [&] { return promptToUnlock(service.get(), objects); });
    g_list_free(objects);
    if (!unlocked) return kKeychainInteractionNotAllowed;
  }
  // The search loaded secrets only for items that were unlocked then. One unlocked a moment ago
  // still has none, so it is loaded explicitly and fetched again; if there is still no secret, the
  // item is reported as locked.
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) {
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error) && error != nullptr) return statusFor(error);
    value = secret_item_get_secret(item);
    if (value == nullptr) return kKeychainInteractionNotAllowed;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Copies by length, so a secret with NUL bytes arrives whole. The copy must be made before the
  // unref, which may free the bytes.
  data->emplace(bytes, length);
  secret_value_unref(value);
  return kKeychainSuccess;
}

KeychainStatus SecretServiceKeychain::unlockForWriting(GList* lockedItems) {
  Service service;
  if (const KeychainStatus status = connect(&service); status != kKeychainSuccess) return status;
  GList* objects = nullptr;
  Collection collection;
  // clearMatching passes the items it found, whichever collection they lie in. A store has no item
  // to name and passes null, which selects the default collection.
  if (lockedItems != nullptr) {
    if (!anyLocked(lockedItems)) return kKeychainSuccess;
    // A shallow copy: the caller's list keeps the references, so both branches end with a list
    // whose links alone are freed below.
    objects = g_list_copy(lockedItems);
  } else {
    GError* error = nullptr;
    collection.reset(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) return statusFor(error);
    // No default collection yet: storing makes one, which asks for its new password, not an unlock.
    if (!collection || !secret_collection_get_locked(collection.get())) return kKeychainSuccess;
    // collection owns the object and outlives the list, so the link may hold the bare pointer.
    objects = g_list_append(nullptr, collection.get());
  }
  const bool unlocked = unlockLockedKeyring(KeyringUnlockGate::Purpose::write,
                                            [&] { return promptToUnlock(service.get(), objects); });
  g_list_free(objects);
  return unlocked ? kKeychainSuccess : kKeychainInteractionNotAllowed;
}

// One account, or with a null account every item of the service. Searching first serves two ends:
// an empty result ends the call without a prompt, and the locked items are known, so they can be
// unlocked through the gate before clear() runs.
KeychainStatus SecretServiceKeychain::clearMatching(const std::string& serviceName,
                                                    const std::string* account) {
  Service service;
  if (const KeychainStatus status = connect(&service); status != kKeychainSuccess) return status;
  const Attributes attributes = makeAttributes(serviceName, account);
  Items items;
  if (const KeychainStatus status = search(service.get(), attributes, true, &items);
      status != kKeychainSuccess)
    return status;
  if (!items) return kKeychainItemNotFound;
  if (const KeychainStatus status = unlockForWriting(items.get()); status != kKeychainSuccess) return status;
  // Clears by attributes, not by the list found above, so a match that vanished in the meantime is
  // no error; if none is left, the answer is kKeychainItemNotFound.
  return clear(attributes);
}

Keychain::ReadResult SecretServiceKeychain::copyPassword(std::string_view service, std::string_view account) {
  if (!validName(service) || !validName(account)) return {kKeychainInvalidParameter, std::nullopt};
  ReadResult result;
  result.status = lookup(std::string(service), std::string(account), &result.data);
  // Keeps the rule that data is present only together with success.
  if (result.status != kKeychainSuccess) result.data.reset();
  return result;
}

KeychainStatus SecretServiceKeychain::updatePassword(std::string_view service, std::string_view account,
                                                     std::string_view data) {
  if (!validName(service) || !validName(account)) return kKeychainInvalidParameter;
  const std::string serviceText(service), accountText(account);
  // The Secret Service has no "update only": storing replaces a matching item or adds one, so
  // existence is asked first to keep the update-then-add contract.
  if (KeychainStatus found = lookup(serviceText, accountText, nullptr); found != kKeychainSuccess)
    return found;
  // Unlocking comes before store(), because store() knows nothing of the prompt-free queue,
  // NoPromptsHere or the gate. It also comes after the existence check, so that updating a missing
  // item does not bother the user.
  if (const KeychainStatus status = unlockForWriting(nullptr); status != kKeychainSuccess) return status;
  return store(serviceText, accountText, data);
}

KeychainStatus SecretServiceKeychain::addPassword(std::string_view service, std::string_view account,
                                                  std::string_view data) {
  if (!validName(service) || !validName(account)) return kKeychainInvalidParameter;
  const std::string serviceText(service), accountText(account);
  // Storing would silently replace an existing item, so only a definite "not found" leads on to
  // it. Other failures, such as kKeychainNotAvailable, are passed back as they are.
  const KeychainStatus found = lookup(serviceText, accountText, nullptr);
  if (found == kKeychainSuccess) return kKeychainDuplicateItem;
  if (found != kKeychainItemNotFound) return found;
  if (const KeychainStatus status = unlockForWriting(nullptr); status != kKeychainSuccess) return status;
  return store(serviceText, accountText, data);
}

KeychainStatus SecretServiceKeychain::deletePassword(std::string_view service, std::string_view account) {
  if (!validName(service) || !validName(account)) return kKeychainInvalidParameter;
  const std::string serviceText(service), accountText(account);
  return clearMatching(serviceText, &accountText);
}

KeychainStatus SecretServiceKeychain::deleteAllPasswords(std::string_view service) {
  if (!validName(service)) return kKeychainInvalidParameter;
  const std::string serviceText(service);
  // The schema name is matched too, so items of other programs that happen to use the same
  // "service" attribute are left alone.
  return clearMatching(serviceText, nullptr);
}

// Call with mutex_ held. A forced status wins over unavailability: with both set, operations
// answer the forced one.
std::optional<KeychainStatus> InMemoryKeychain::failure() const {
  if (forcedStatus_) return forcedStatus_;
  if (!available_) return kKeychainNotAvailable;
  return std::nullopt;
}

// The mutex is released and taken again in here, so whatever the caller read from items_ before
// the call may be out of date, iterators included. Callers therefore look the key up a second
// time.
bool InMemoryKeychain::unlockedFor(std::unique_lock<std::mutex>& lock, KeyringUnlockGate::Purpose purpose) {
  if (!locked_) return true;
  // Copied while the mutex is held, since setUnlockAnswer may replace the function while the
  // prompt is up.
  const std::function<bool()> answer = unlockAnswer_;
  // The callback takes mutex_ itself and std::mutex is not recursive, so keeping the lock would
  // deadlock. Releasing it also lets other threads go on while the answer waits.
  lock.unlock();
  const bool unlocked = unlockLockedKeyring(purpose, [this, &answer] {
    const bool yes = answer && answer();
    if (yes) {
      std::lock_guard relock(mutex_);
      locked_ = false;
    }
    return yes;
  });
  lock.lock();
  // setLocked(true) may have run between the answer and this point, so the gate's yes counts only
  // if the keyring is still unlocked.
  return unlocked && !locked_;
}

Keychain::ReadResult InMemoryKeychain::copyPassword(std::string_view service, std::string_view account) {
  std::unique_lock lock(mutex_);
  if (auto status = failure()) return {*status, std::nullopt};
  const std::pair<std::string, std::string> key{std::string(service), std::string(account)};
  // Asked before unlocking, so that a missing item is reported without a prompt, as
  // SecretServiceKeychain::lookup does.
  if (!items_.contains(key)) return {kKeychainItemNotFound, std::nullopt};
  if (!unlockedFor(lock, KeyringUnlockGate::Purpose::read))
    return {kKeychainInteractionNotAllowed, std::nullopt};
  // Another thread may have deleted the item while the prompt was up.
  auto it = items_.find(key);
  if (it == items_.end()) return {kKeychainItemNotFound, std::nullopt};
  return {kKeychainSuccess, it->second};
}

KeychainStatus InMemoryKeychain::updatePassword(std::string_view service, std::string_view account,
                                                std::string_view data) {
  std::unique_lock lock(mutex_);
  if (auto status = failure()) return *status;
  if (!items_.contains({std::string(service), std::string(account)})) return kKeychainItemNotFound;
  if (!unlockedFor(lock, KeyringUnlockGate::Purpose::write)) return kKeychainInteractionNotAllowed;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return kKeychainItemNotFound;
  it->second = std::string(data);
  return kKeychainSuccess;
}

KeychainStatus InMemoryKeychain::addPassword(std::string_view service, std::string_view account,
                                             std::string_view data) {
  std::unique_lock lock(mutex_);
  if (auto status = failure()) return *status;
  if (items_.contains({std::string(service), std::string(account)})) return kKeychainDuplicateItem;
  if (!unlockedFor(lock, KeyringUnlockGate::Purpose::write)) return kKeychainInteractionNotAllowed;
  // If another thread added the key during the prompt, try_emplace leaves that value alone and the
  // result is a duplicate.
  auto [it, inserted] = items_.try_emplace({std::string(service), std::string(account)}, std::string(data));
  return inserted ? kKeychainSuccess : kKeychainDuplicateItem;
}

KeychainStatus InMemoryKeychain::deletePassword(std::string_view service, std::string_view account) {
  std::unique_lock lock(mutex_);
  if (auto status = failure()) return *status;
  if (!items_.contains({std::string(service), std::string(account)})) return kKeychainItemNotFound;
  if (!unlockedFor(lock, KeyringUnlockGate::Purpose::write)) return kKeychainInteractionNotAllowed;
  return items_.erase({std::string(service), std::string(account)}) > 0 ? kKeychainSuccess
                                                                        : kKeychainItemNotFound;
}

KeychainStatus InMemoryKeychain::deleteAllPasswords(std::string_view service) {
  std::unique_lock lock(mutex_);
  if (auto status = failure()) return *status;
  const auto ofService = [&](const auto& item) { return item.first.first == service; };
  if (std::none_of(items_.begin(), items_.end(), ofService)) return kKeychainItemNotFound;
  if (!unlockedFor(lock, KeyringUnlockGate::Purpose::write)) return kKeychainInteractionNotAllowed;
  // Counted afresh after the prompt: if others removed the items meanwhile, the answer is "not
  // found" although the check above saw some.
  const std::size_t removed =
      std::erase_if(items_, [&](const auto& item) { return item.first.first == service; });
  return removed > 0 ? kKeychainSuccess : kKeychainItemNotFound;
}

void InMemoryKeychain::setAvailable(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

// Passing std::nullopt hands the decision back to setAvailable and the normal path.
void InMemoryKeychain::setForcedStatus(std::optional<KeychainStatus> status) {
  std::lock_guard lock(mutex_);
  forcedStatus_ = status;
}

void InMemoryKeychain::setLocked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

void InMemoryKeychain::setUnlockAnswer(std::function<bool()> answer) {
  std::lock_guard lock(mutex_);
  unlockAnswer_ = std::move(answer);
}

std::size_t InMemoryKeychain::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace quorvel::platform
