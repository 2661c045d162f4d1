#include "platform/Keychain.h"

#include <libsecret/secret.h>

#include <array>
#include <memory>
#include <mutex>

#include "platform/FatalError.h"

namespace quorvel::platform {

namespace {

struct StatusMessage {
  KeychainStatus status;
  std::string_view message;
};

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

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// Borrows the strings, which must outlive the table; without an account the table matches every
// item of the service.
Attributes makeAttributes(const std::string& service, const std::string* account) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  if (account != nullptr) {
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  }
  return table;
}

Attributes makeAttributes(const std::string& service, const std::string& account) {
  return makeAttributes(service, &account);
}

KeychainStatus statusFor(GError* error) {
  const KeychainStatus status =
      SecretServiceKeychain::statusForError(g_quark_to_string(error->domain), error->code);
  g_error_free(error);
  return status;
}

// Clears every item the attributes match: success when one or more went, not found when none did.
KeychainStatus clear(const Attributes& attributes) {
  GError* error = nullptr;
  const gboolean removed = secret_password_clearv_sync(schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return statusFor(error);
  return removed ? kKeychainSuccess : kKeychainItemNotFound;
}

KeychainStatus lookup(const std::string& service, const std::string& account,
                      std::optional<std::string>* data) {
  Attributes attributes = makeAttributes(service, account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return statusFor(error);
  if (value == nullptr) return kKeychainItemNotFound;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (data != nullptr) data->emplace(bytes, length);
  secret_value_unref(value);
  return kKeychainSuccess;
}

KeychainStatus store(const std::string& service, const std::string& account, std::string_view data) {
  Attributes attributes = makeAttributes(service, account);
  const std::string label = service + " (" + account + ")";
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
  GError* error = nullptr;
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

std::mutex systemKeychainMutex;
Keychain* systemKeychain = nullptr;

}  // namespace

Keychain& Keychain::system() {
  std::lock_guard lock(systemKeychainMutex);
  if (systemKeychain == nullptr) systemKeychain = new SecretServiceKeychain();
  return *systemKeychain;
}

void Keychain::installSystem(Keychain& keychain) {
  std::lock_guard lock(systemKeychainMutex);
  if (systemKeychain != nullptr)
    fatalError("Keychain.installSystem after the system keychain was handed out");
  systemKeychain = &keychain;
}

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
  return kKeychainInternalComponent;
}

Keychain::ReadResult SecretServiceKeychain::copyPassword(std::string_view service, std::string_view account) {
  if (!validName(service) || !validName(account)) return {kKeychainInvalidParameter, std::nullopt};
  ReadResult result;
  result.status = lookup(std::string(service), std::string(account), &result.data);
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
  return store(serviceText, accountText, data);
}

KeychainStatus SecretServiceKeychain::addPassword(std::string_view service, std::string_view account,
                                                  std::string_view data) {
  if (!validName(service) || !validName(account)) return kKeychainInvalidParameter;
  const std::string serviceText(service), accountText(account);
  const KeychainStatus found = lookup(serviceText, accountText, nullptr);
  if (found == kKeychainSuccess) return kKeychainDuplicateItem;
  if (found != kKeychainItemNotFound) return found;
  return store(serviceText, accountText, data);
}

KeychainStatus SecretServiceKeychain::deletePassword(std::string_view service, std::string_view account) {
  if (!validName(service) || !validName(account)) return kKeychainInvalidParameter;
  const std::string serviceText(service), accountText(account);
  return clear(makeAttributes(serviceText, accountText));
}

KeychainStatus SecretServiceKeychain::deleteAllPasswords(std::string_view service) {
  if (!validName(service)) return kKeychainInvalidParameter;
  const std::string serviceText(service);
  // The schema name is matched too, so items of other programs that happen to use the same
  // "service" attribute are left alone.
  return clear(makeAttributes(serviceText, nullptr));
}

std::optional<KeychainStatus> InMemoryKeychain::failure() const {
  if (forcedStatus_) return forcedStatus_;
  if (!available_) return kKeychainNotAvailable;
  return std::nullopt;
}

Keychain::ReadResult InMemoryKeychain::copyPassword(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto status = failure()) return {*status, std::nullopt};
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return {kKeychainItemNotFound, std::nullopt};
  return {kKeychainSuccess, it->second};
}

KeychainStatus InMemoryKeychain::updatePassword(std::string_view service, std::string_view account,
                                                std::string_view data) {
  std::lock_guard lock(mutex_);
  if (auto status = failure()) return *status;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return kKeychainItemNotFound;
  it->second = std::string(data);
  return kKeychainSuccess;
}

KeychainStatus InMemoryKeychain::addPassword(std::string_view service, std::string_view account,
                                             std::string_view data) {
  std::lock_guard lock(mutex_);
  if (auto status = failure()) return *status;
  auto [it, inserted] = items_.try_emplace({std::string(service), std::string(account)}, std::string(data));
  return inserted ? kKeychainSuccess : kKeychainDuplicateItem;
}

KeychainStatus InMemoryKeychain::deletePassword(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto status = failure()) return *status;
  return items_.erase({std::string(service), std::string(account)}) > 0 ? kKeychainSuccess
                                                                        : kKeychainItemNotFound;
}

KeychainStatus InMemoryKeychain::deleteAllPasswords(std::string_view service) {
  std::lock_guard lock(mutex_);
  if (auto status = failure()) return *status;
  const std::size_t removed =
      std::erase_if(items_, [&](const auto& item) { return item.first.first == service; });
  return removed > 0 ? kKeychainSuccess : kKeychainItemNotFound;
}

void InMemoryKeychain::setAvailable(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void InMemoryKeychain::setForcedStatus(std::optional<KeychainStatus> status) {
  std::lock_guard lock(mutex_);
  forcedStatus_ = status;
}

std::size_t InMemoryKeychain::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace quorvel::platform
