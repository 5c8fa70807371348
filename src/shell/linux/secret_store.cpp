#include "shell/linux/secret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "shell/gobject_ptr.h"

namespace nimbrel {
namespace {

constexpr const char* kSchemaName = "com.quessel.nimbrel";
constexpr const char* kItemLabel = "Nimbrel hub token";

// ---------------------------------------------------------------- owners

// Owns the GError a libsecret call may fill; out() hands a fresh slot to
// each call (libsecret refuses a slot that still holds an error).
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { clear(); }

  GError** out() {
    clear();
    return &error_;
  }
  const GError* get() const { return error_; }

 private:
  void clear() {
    if (error_ != nullptr) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

using ServicePtr = GObjectPtr<SecretService>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

// Owns the SecretItem list a search returns, items included.
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// ---------------------------------------------------------------- errors

// The error's text without the D-Bus error name that GDBus puts in front of
// errors from the other side.
std::string error_message(const GError* error) {
  if (error == nullptr) return "unknown error";
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string text = copy->message != nullptr ? copy->message : "";
  g_error_free(copy);
  return text;
}

// Whether the error means that no Secret Service can be reached (nothing
// owns or can start the service name, the bus went away) or that it holds
// the items locked, as opposed to a failure of the service itself.
bool unreachable(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_CLOSED;
  if (error->domain == SECRET_ERROR) return error->code == SECRET_ERROR_IS_LOCKED;
  return false;
}

CredentialError make_error(CredentialError::Kind kind, std::string detail,
                           std::size_t count = 0) {
  CredentialError error;
  error.kind = kind;
  error.detail = std::move(detail);
  error.limit = count;
  return error;
}

CredentialError from_gerror(const GError* error) {
  return make_error(unreachable(error) ? CredentialError::Kind::NoStorageAccess
                                       : CredentialError::Kind::PlatformFailure,
                    error_message(error));
}

// ---------------------------------------------------------------- requests

SecretSchema token_schema() {
  SecretSchema schema{};
  schema.name = kSchemaName;
  // The entry is named by service and user alone, as the Windows credential
  // is by its target name: an item made by another tool (secret-tool, say)
  // for the same service and user is the same credential, not a stranger.
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = SecretSchemaAttribute{"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = SecretSchemaAttribute{"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// The attributes that name one entry. The table borrows the strings, which
// outlive every request made with it.
AttributesPtr entry_attributes(const std::string& service, const std::string& user) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  return table;
}

// A connection to the Secret Service with a transfer session open. Every
// failure here means the service cannot be reached: no bus, or nothing on
// the bus that provides or can start it.
std::expected<ServicePtr, CredentialError> connect() {
  ErrorSlot error;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
  if (!service) {
    return std::unexpected(
        make_error(CredentialError::Kind::NoStorageAccess, error_message(error.get())));
  }
  return service;
}

// Every item of any collection that carries the entry's attributes.
std::expected<ItemListPtr, CredentialError> find_items(SecretService* service,
                                                       const std::string& service_name,
                                                       const std::string& user, int flags) {
  const SecretSchema schema = token_schema();
  const AttributesPtr attributes = entry_attributes(service_name, user);
  ErrorSlot error;
  ItemListPtr items(secret_service_search_sync(service, &schema, attributes.get(),
                                               static_cast<SecretSearchFlags>(flags), nullptr,
                                               error.out()));
  if (error.get() != nullptr) return std::unexpected(from_gerror(error.get()));
  return items;
}

// The error for an entry that more than one item matches, naming the items
// by their object paths.
CredentialError ambiguous(GList* items) {
  std::string paths;
  for (GList* node = items; node != nullptr; node = node->next) {
    if (!paths.empty()) paths += ", ";
    paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(node->data));
  }
  return make_error(CredentialError::Kind::Ambiguous, fmt::format("[{}]", paths),
                    g_list_length(items));
}

}  // namespace

std::expected<std::optional<std::string>, CredentialError> SecretServiceStore::read(
    std::string_view service_name, std::string_view user) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto items = find_items(service->get(), std::string(service_name), std::string(user),
                          SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  if (!items) return std::unexpected(items.error());
  GList* list = items->get();
  if (list == nullptr) return std::optional<std::string>();
  if (list->next != nullptr) return std::unexpected(ambiguous(list));

  auto* item = SECRET_ITEM(list->data);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    // The search loads secrets of unlocked items only; fetch it directly.
    ErrorSlot error;
    if (!secret_item_load_secret_sync(item, nullptr, error.out())) {
      return std::unexpected(from_gerror(error.get()));
    }
    value.reset(secret_item_get_secret(item));
    if (!value) {
      return std::unexpected(make_error(CredentialError::Kind::NoStorageAccess,
                                        "the item's secret could not be unlocked"));
    }
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes, length));
}

std::expected<void, CredentialError> SecretServiceStore::write(std::string_view service_name,
                                                               std::string_view user,
                                                               std::string_view secret) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  const std::string service_text(service_name);
  const std::string user_text(user);
  auto items = find_items(service->get(), service_text, user_text,
                          SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  if (!items) return std::unexpected(items.error());
  GList* list = items->get();
  if (list != nullptr && list->next != nullptr) return std::unexpected(ambiguous(list));

  const ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                        "text/plain"));
  ErrorSlot error;
  gboolean stored = FALSE;
  if (list != nullptr) {
    // Replace the secret of the one existing item, wherever it lives.
    stored = secret_item_set_secret_sync(SECRET_ITEM(list->data), value.get(), nullptr,
                                         error.out());
  } else {
    const SecretSchema schema = token_schema();
    const AttributesPtr attributes = entry_attributes(service_text, user_text);
    stored = secret_service_store_sync(service->get(), &schema, attributes.get(),
                                       SECRET_COLLECTION_DEFAULT, kItemLabel, value.get(),
                                       nullptr, error.out());
  }
  if (!stored) return std::unexpected(from_gerror(error.get()));
  return {};
}

std::expected<bool, CredentialError> SecretServiceStore::remove(std::string_view service_name,
                                                                std::string_view user) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto items = find_items(service->get(), std::string(service_name), std::string(user),
                          SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  if (!items) return std::unexpected(items.error());
  GList* list = items->get();
  if (list == nullptr) return false;
  if (list->next != nullptr) return std::unexpected(ambiguous(list));

  ErrorSlot error;
  if (!secret_item_delete_sync(SECRET_ITEM(list->data), nullptr, error.out())) {
    return std::unexpected(from_gerror(error.get()));
  }
  return true;
}

}  // namespace nimbrel
