// Application registry store: the store and its records, the look-ups and
// getters, and the reading of one product or service. The scans that fill
// the store are the platform's (ko_registry_store_unix.cpp,
// ko_registry_store_win.cpp).
#include <cstring>

#include "ko/ko_variant.h"
#include "ko_registry_store_internal.h"
#include "ko_utils_string.h"

namespace ko::configurator::inventory {

namespace {

// Plugin-flag bits and the required-services bits each one clears.
constexpr struct {
  // A flag value of 9 has bits 1 and 8 set, and both clear services bit 2, so the overlap does no
  // harm.
  int64_t plugin_bit;
  int64_t cleared;
} kPluginMask[] = {{1, 2}, {2, 4}, {4, 64}, {8, 2}};

// Values that are not found leave the record's fields untouched, so what it held before stays.
void read_plugin_details(value_reader &values, const product_value_names &names,
                         ko_application_s &record) {
  if (auto flag = values.number(names.plugin_flag)) record.plugin_flag = *flag;
  if (auto path = values.nonempty(names.install_path)) record.install_path = path;
  if (auto version = values.nonempty(names.version)) record.version = version;
}

// Needs plugin_flag and required_services to be set already. With flag 3 and services -2, the
// first row clears 2 and gives -4, the second clears 4 and gives -8.
void apply_plugin_mask(ko_application_s &record) {
  for (const auto &mask : kPluginMask) {
    if ((record.plugin_flag & mask.plugin_bit) != 0) record.required_services &= ~mask.cleared;
  }
}

std::optional<uint8_t> no_load_flag(value_reader &values) {
  // Only the low byte is kept, to fit the record's field: 257 gives 1. A missing value gives
  // nullopt, so that callers keep the record's default.
  if (auto no_load = values.number("ServiceNoLoad")) return static_cast<uint8_t>(*no_load & 0xff);
  return std::nullopt;
}

}  // namespace

// Nullopt means the value could not be read; a stored empty text comes back as an empty string.
std::optional<std::string> datastore_reader::text(const char *name) {
  ko_buffer_t *buffer = nullptr;
  if (ko_ds_get_str(ds_, path_.c_str(), name, &buffer) != KO_OK || buffer == nullptr) {
    return std::nullopt;
  }
  const char *text = nullptr;
  size_t len = 0;
  std::optional<std::string> value;
  if (ko_buffer_get_string(buffer, &text, &len) == KO_OK && text != nullptr) {
    // Copied before the buffer is released, and cut at the first zero character if there is one
    // within len.
    value.emplace(text, strnlen(text, len));
  }
  ko_buffer_release(buffer);
  return value;
}

std::optional<int64_t> datastore_reader::number(const char *name) {
  int64_t value = 0;
  if (ko_ds_get_int64(ds_, path_.c_str(), name, &value) != KO_OK) return std::nullopt;
  return value;
}

// Accepts a name that can stand as a single step of a path. "a.b" passes; "..", "a/b" and "a\b" do
// not, as they would lead to another place.
bool is_plain_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\") == nullptr;
}

// Searches in list order, so of two records with the same id the one appended first is found.
// Records without an id are skipped. The store keeps ownership of the result.
ko_application_s *find_record(ko_registry_store_s *store, const char *software_id) {
  for (const auto &record : store->records) {
    if (record->software_id && *record->software_id == software_id) return record.get();
  }
  return nullptr;
}

// The vector owns the records, and next mirrors its order for callers that walk the list. Adding
// records elsewhere without setting next would cut such a walk short.
void append(ko_registry_store_s *store, std::unique_ptr<ko_application_s> record) {
  ko_application_s *raw = record.get();
  store->records.push_back(std::move(record));
  // The new record is already in the vector, so its predecessor is at size - 2. Growth of the
  // vector moves only the owning pointers, not the records, so earlier next links stay valid.
  if (store->records.size() > 1) store->records[store->records.size() - 2]->next = raw;
}

// Destroys the old records, which ends the life of pointers handed out for them, and makes the
// sysprops record the first in the list.
void restart_with_sysprops(ko_registry_store_s *store) {
  store->records.clear();
  auto sysprops = std::make_unique<ko_application_s>();
  sysprops->software_id = KO_REGISTRY_SYSPROPS_ID;
  sysprops->integration_method = KO_APPLICATION_INTEGRATION_SERVICE;
  sysprops->required_services = 2;
  append(store, std::move(sysprops));
}

void read_product_name_and_use_ipc(value_reader &values, const product_value_names &names,
                                   ko_application_s &record) {
  std::optional<std::string> name = values.nonempty(names.product_name);
  // A null entry in the names table means that this kind of product has no such value, so it must
  // be tested before use.
  if (!name && names.product_name_fallback != nullptr) {
    name = values.nonempty(names.product_name_fallback);
  }
  if (name) record.product_name = std::move(name);
  if (auto use_ipc = values.number(names.use_ipc)) record.use_ipc = *use_ipc;
}

// The values decide how the product is integrated, in a fixed order: a required-services value
// makes it a service, then a non-zero use_ipc makes it msgbus, then a plugin path makes it a
// plugin. With none of these the integration method stays as the record had it.
void read_product(value_reader &values, const product_value_names &names,
                  ko_application_s &record) {
  read_product_name_and_use_ipc(values, names, record);
  if (names.operation_mode != nullptr) {
    if (auto mode = values.number(names.operation_mode)) record.operation_mode = *mode;
  }
  if (auto path = values.nonempty(names.sst_log_files_path)) record.sst_log_files_path = path;
  const std::optional<std::string> plugin_path = values.nonempty(names.plugin_path);
  if (plugin_path) record.plugin_path = plugin_path;

  // Presence counts, not the number: a stored 0 still makes the product a service. The extended
  // services are looked up only in this case.
  if (auto required = values.number(names.service_required)) {
    record.required_services = *required;
    if (auto extended = values.number(names.ex_service_required)) {
      record.required_extended_services = *extended;
    }
    record.integration_method = KO_APPLICATION_INTEGRATION_SERVICE;
    read_plugin_details(values, names, record);
    return;
  }
  // Read again instead of taken from the record, so that a use_ipc the record held before this
  // call does not count as found.
  const std::optional<int64_t> use_ipc = values.number(names.use_ipc);
  const bool msgbus = use_ipc && *use_ipc != 0;
  if (msgbus || plugin_path) {
    record.integration_method =
        msgbus ? KO_APPLICATION_INTEGRATION_MSGBUS : KO_APPLICATION_INTEGRATION_PLUGIN;
    // In two's complement -2 has every bit set except the lowest, so the product starts with
    // nearly all services and the plugin mask then takes some away.
    record.required_services = -2;
    record.required_extended_services = 0;
    read_plugin_details(values, names, record);
    // Must follow read_plugin_details, which sets the flag that the mask is chosen by.
    apply_plugin_mask(record);
    return;
  }
  // The details are still read for a product of no known kind, but the mask is not applied.
  read_plugin_details(values, names, record);
}

// Fills a fresh record and moves it to out only when complete, so on an error out is unchanged and
// the partial record is freed.
int read_service(value_reader &values, const char *id, std::unique_ptr<ko_application_s> &out) {
  auto record = std::make_unique<ko_application_s>();
  record->software_id = id;
  record->service_name = values.text("ServiceName");
  record->plugin_path = values.text("PluginPath");
  record->contrib_prefix = values.text("ServicePrefix");
  record->uninstall_command = values.text("UninstallCommand");
  record->version = values.text("Version");
  if (auto option = values.number("ServicesOption")) record->required_services = *option;
  if (auto no_load = no_load_flag(values)) record->no_load = *no_load;
  // Only these two are required, and only their presence is tested: an empty text passes. The
  // other fields may be absent.
  if (!record->plugin_path || !record->contrib_prefix) return KO_ERROR_UNSUPPORTED_VALUE;
  out = std::move(record);
  return KO_OK;
}

// Follows read_service, but with value names that contain spaces, and with the id doubling as the
// service name. Here the uninstall command is the required value, while a missing plugin path is
// accepted.
int read_legacy_plugin(value_reader &values, const char *id,
                       std::unique_ptr<ko_application_s> &out) {
  auto record = std::make_unique<ko_application_s>();
  record->software_id = id;
  record->service_name = id;
  record->plugin_path = values.text("Plugin Path");
  record->version = values.text("Version");
  record->uninstall_command = values.text("Uninstall Command");
  // The spelling without a space is tried only when the first is absent; an empty "Uninstall
  // Command" is present and therefore wins.
  if (!record->uninstall_command) record->uninstall_command = values.text("UninstallCommand");
  if (auto no_load = no_load_flag(values)) record->no_load = *no_load;
  if (!record->uninstall_command) return KO_ERROR_UNSUPPORTED_VALUE;
  out = std::move(record);
  return KO_OK;
}

}  // namespace ko::configurator::inventory

namespace {

using namespace ko::configurator::inventory;

// The pointer refers to the string inside the optional, so it lasts only until that field is
// changed or its owner is destroyed.
const char *text_of(const std::optional<std::string> &text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

extern "C" {

KO_API int ko_registry_store_create(ko_registry_store_t **store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The nothrow form reports a failed allocation as null, which becomes an error code for the C
  // caller.
  auto *made = new (std::nothrow) ko_registry_store_s;
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  *store = made;
  return KO_OK;
}

KO_API int ko_registry_store_release(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Frees the records along with the store, so application pointers obtained from it must not be
  // used afterwards.
  delete store;
  return KO_OK;
}

KO_API int ko_registry_store_clear(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Removes the records only; the agent's install and data paths remain. Application pointers from
  // this store become invalid.
  store->records.clear();
  return KO_OK;
}

// Pass null to get the first record, then each result to get the one after it; null marks the end.
// The record must still belong to a living list, so the store must not be cleared or scanned again
// during the walk.
KO_API ko_application_t *ko_registry_store_get_next_application(ko_registry_store_t *store,
                                                                ko_application_t *record) {
  if (store == nullptr) return nullptr;
  if (record == nullptr) return store->records.empty() ? nullptr : store->records.front().get();
  return record->next;
}

KO_API ko_application_t *ko_registry_store_get_application(ko_registry_store_t *store,
                                                           const char *software_id) {
  if (store == nullptr || software_id == nullptr) return nullptr;
  return find_record(store, software_id);
}

KO_API ko_application_t *ko_registry_store_get_application_with_old_id(ko_registry_store_t *store,
                                                                       const char *old_id) {
  if (store == nullptr || old_id == nullptr) return nullptr;
  for (const auto &record : store->records) {
    // Only the first 8 characters are compared, so "ABCDEFGH_1" is found by "ABCDEFGH_2". If
    // either id is shorter than 8, the two must be equal. The first match in list order is
    // returned.
    if (record->software_id && std::strncmp(record->software_id->c_str(), old_id, 8) == 0) {
      return record.get();
    }
  }
  return nullptr;
}

KO_API ko_application_t *ko_registry_store_get_application_with_product_name(
    ko_registry_store_t *store, const char *product_name) {
  if (store == nullptr || product_name == nullptr) return nullptr;
  // The length passed to the comparison is that of the name asked for, not of the stored one.
  const std::size_t len = std::strlen(product_name);
  for (const auto &record : store->records) {
    if (record->product_name && ko_stricmp(product_name, record->product_name->c_str(), len) == 0) {
      return record.get();
    }
  }
  return nullptr;
}

KO_API const char *ko_registry_store_get_agent_install_path(const ko_registry_store_t *store) {
  return store != nullptr ? text_of(store->agent_install_path) : nullptr;
}

KO_API const char *ko_registry_store_get_agent_data_path(const ko_registry_store_t *store) {
  return store != nullptr ? text_of(store->agent_data_path) : nullptr;
}

KO_API int ko_application_create(ko_application_t **record) {
  if (record == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *made = new (std::nothrow) ko_application_s;
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  *record = made;
  return KO_OK;
}

// For records the caller owns, from ko_application_create or fetch_product_details_from_registry.
// A record that came from a store is deleted by the store, and releasing it here would free it
// twice.
KO_API int ko_application_release(ko_application_t *record) {
  if (record == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete record;
  return KO_OK;
}

// A null record and an unset field both give null, so callers cannot tell them apart. The text
// belongs to the record and must not be freed.
#define KO_TEXT_GETTER(name, field)                              \
  KO_API const char *name(const ko_application_t *record) {      \
    return record != nullptr ? text_of(record->field) : nullptr; \
  }
// The last argument is what a null record yields. A caller that gets 0 therefore cannot tell a
// null record from a stored 0.
#define KO_VALUE_GETTER(type, name, field, none)     \
  KO_API type name(const ko_application_t *record) { \
    return record != nullptr ? record->field : none; \
  }

KO_TEXT_GETTER(ko_application_get_product_name, product_name)
KO_TEXT_GETTER(ko_application_get_path, plugin_path)
KO_TEXT_GETTER(ko_application_get_software_id, software_id)
KO_TEXT_GETTER(ko_application_get_service_name, service_name)
KO_TEXT_GETTER(ko_application_get_contrib_prefix, contrib_prefix)
KO_TEXT_GETTER(ko_application_get_uninstall_command, uninstall_command)
KO_TEXT_GETTER(ko_application_get_install_path, install_path)
KO_TEXT_GETTER(ko_application_get_sst_log_files_path, sst_log_files_path)
KO_TEXT_GETTER(ko_application_get_version, version)
KO_VALUE_GETTER(int64_t, ko_application_get_UseIpc, use_ipc, 0)
KO_VALUE_GETTER(int64_t, ko_application_get_operation_mode, operation_mode, 0)
KO_VALUE_GETTER(int, ko_application_get_integration_method, integration_method,
                KO_APPLICATION_INTEGRATION_PLUGIN)
KO_VALUE_GETTER(int64_t, ko_application_get_required_services_flag, required_services, 0)
KO_VALUE_GETTER(int64_t, ko_application_get_required_extended_services_flag,
                required_extended_services, 0)
KO_VALUE_GETTER(uint8_t, ko_application_get_no_load, no_load, 0)
KO_VALUE_GETTER(int64_t, ko_application_get_pluginflag, plugin_flag, 0)

#undef KO_TEXT_GETTER
#undef KO_VALUE_GETTER

KO_API int read_product_name_and_UseIpc(ko_registry_store_t *store, ko_ds_t *datastore,
                                        const char *section, ko_application_t *record) {
  if (store == nullptr || datastore == nullptr || section == nullptr || record == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  return guarded([&] {
    datastore_reader values(datastore, section);
    // Updates the caller's record in place; a name or use_ipc that is not found leaves the old one
    // there.
    read_product_name_and_use_ipc(values, kProductValues, *record);
    return KO_OK;
  });
}

// The section serves both as the path to read from and as the new record's software id and service
// name.
KO_API int fetch_product_details_from_registry(ko_ds_t *datastore, const char *section,
                                               ko_application_t **record) {
  if (datastore == nullptr || section == nullptr || record == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  return guarded([&] {
    datastore_reader values(datastore, section);
    std::unique_ptr<ko_application_s> made;
    const int rc = read_legacy_plugin(values, section, made);
    // On an error the caller's pointer is not written. On success release() hands the record over,
    // and the caller must free it with ko_application_release.
    if (rc != KO_OK) return rc;
    *record = made.release();
    return KO_OK;
  });
}

}  // extern "C"
