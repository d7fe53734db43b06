/*
 * Looks up, stores and clears box passwords through libsecret's synchronous password calls. Each
 * item is keyed by a single "deviceId" attribute under one shared schema. Every call reaches that
 * schema through boxSchema, so all three operations address the same items. A GError from
 * libsecret becomes an Error through takeError, which also frees it.
 */
#include "host/secret_store.h"

#include <libsecret/secret.h>

namespace tessaly::host {

namespace {

const SecretSchema* boxSchema() {
  // Built once; the entry with a null name ends the attribute list, and the remaining fields stay
  // null or zero.
  static const SecretSchema schema = {
      "org.tessaly.BoxPassword",
      SECRET_SCHEMA_NONE,
      {{"deviceId", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

Error takeError(GError* e, const char* what) {
  // A null GError, as when the store call returns false without one, reads as "no secret service".
  std::string text = std::string(what) + ": " + (e && e->message ? e->message : "no secret service");
  if (e) g_error_free(e);
  return Error(text);
}

}  // namespace

Result<std::optional<std::string>> LookupBoxPassword(const std::string& deviceId) {
  GError* e = nullptr;
  gchar* secret = secret_password_lookup_sync(boxSchema(), nullptr, &e, "deviceId", deviceId.c_str(), nullptr);
  // A secret returned alongside an error is freed before the error is reported.
  if (e) {
    if (secret) secret_password_free(secret);
    return takeError(e, "secret lookup");
  }
  // No secret and no error means nothing is stored, which is an empty optional rather than an
  // error.
  if (!secret) return std::optional<std::string>();
  std::optional<std::string> out(secret);
  secret_password_free(secret);
  return out;
}

Error StoreBoxPassword(const std::string& deviceId, const std::string& password) {
  GError* e = nullptr;
  const std::string label = "Tessaly box password (" + deviceId + ")";
  gboolean ok = secret_password_store_sync(boxSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                           nullptr, &e, "deviceId", deviceId.c_str(), nullptr);
  if (!ok || e) return takeError(e, "secret store");
  return {};
}

Error ClearBoxPassword(const std::string& deviceId) {
  GError* e = nullptr;
  // Whether anything was removed is ignored, so clearing an absent password succeeds.
  secret_password_clear_sync(boxSchema(), nullptr, &e, "deviceId", deviceId.c_str(), nullptr);
  if (e) return takeError(e, "secret clear");
  return {};
}

}  // namespace tessaly::host
