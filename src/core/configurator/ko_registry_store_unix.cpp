// Application registry store (Linux): the product folders under
// "/etc/ko.d/" and "/etc/tzr.d/" and the service folders under
// "/etc/ko.d/services.d/", each read from its "config.xml" through a
// read-only XML datastore, so that a scan never creates or changes a file.
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ko/ko_ds_xml.h"
#include "ko/ko_registry_store.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_variant.h"
#include "ko_utils_dir_iterator.h"
#include "ko_utils_path.h"
#include "ko_utils_string.h"
#include "utils/common/ko_sysroot.h"

struct ko_application_s {
  std::optional<std::string> product_name;
  int64_t use_ipc = 0;
  int64_t operation_mode = 0;  // filled by the Windows build only
  std::optional<std::string> plugin_path;
  std::optional<std::string> software_id;
  std::optional<std::string> service_name;
  int integration_method = KO_APPLICATION_INTEGRATION_NONE;
  int64_t required_services = 0;
  int64_t required_extended_services = 0;
  std::optional<std::string> contrib_prefix;
  std::optional<std::string> uninstall_command;
  uint8_t no_load = 0;
  int64_t plugin_flag = 0;
  std::optional<std::string> install_path;
  std::optional<std::string> sst_log_files_path;
  std::optional<std::string> version;
  ko_application_s *next = nullptr;
};

struct ko_registry_store_s {
  std::optional<std::string> agent_data_path;
  std::optional<std::string> agent_install_path;
  // Products and services share the one list; each scan empties it first.
  std::vector<std::unique_ptr<ko_application_s>> records;
};

namespace {

constexpr const char kProductRoot[] = "/etc/ko.d/";
constexpr const char kOldProductRoot[] = "/etc/tzr.d/";
constexpr const char kServicesRoot[] = "/etc/ko.d/services.d/";
constexpr const char kConfigFile[] = "config.xml";
constexpr const char kSection[] = "Configuration";
constexpr const char kAgentFolder[] = "ORXAGENT3000";

// Folders under a product root that are not products of their own.
constexpr const char *kPassedOver[] = {
    "services.d",       "SHRUPD__4000",     "CLIAGENT1000",     "ORXAGENT1100PLTA",
    "ORXAGENT1100PLTB", "ORXAGENT2200PLTC", "ORXAGENT3300PLTD", "ORXAGENT1400PLTE",
    "ORXAGENT1400PLTF", "ORXAGENT1100PLTG", "ORXAGENT1100PLTH",
};

// Plugin-flag bits and the required-services bits each one clears.
constexpr struct {
  int64_t plugin_bit;
  int64_t cleared;
} kPluginMask[] = {{1, 2}, {2, 4}, {4, 64}, {8, 2}};

struct TempBuffer {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  TempBuffer() = default;
  TempBuffer(const TempBuffer &) = delete;
  TempBuffer &operator=(const TempBuffer &) = delete;
  ~TempBuffer() { ko_temp_buffer_uninit(&buf); }
  const char *text() { return static_cast<const char *>(ko_temp_buffer_get(&buf)); }
};

struct DatastoreCloser {
  void operator()(ko_ds_t *ds) const { ko_ds_database_release(ds); }
};
using Datastore = std::unique_ptr<ko_ds_t, DatastoreCloser>;

struct IteratorCloser {
  void operator()(ko_filesystem_iterator_t *it) const { ko_filesystem_iterator_release(it); }
};
using Iterator = std::unique_ptr<ko_filesystem_iterator_t, IteratorCloser>;

template <class F>
int guarded(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

const char *text_of(const std::optional<std::string> &text) {
  return text ? text->c_str() : nullptr;
}

// A name that stands for exactly one entry of a folder.
bool is_plain_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\") == nullptr;
}

std::optional<std::string> read_string(ko_ds_t *ds, const char *path, const char *key) {
  ko_buffer_t *buffer = nullptr;
  if (ko_ds_get_str(ds, path, key, &buffer) != KO_OK || buffer == nullptr) return std::nullopt;
  const char *text = nullptr;
  size_t len = 0;
  std::optional<std::string> value;
  if (ko_buffer_get_string(buffer, &text, &len) == KO_OK && text != nullptr) {
    value.emplace(text, strnlen(text, len));
  }
  ko_buffer_release(buffer);
  return value;
}

// A string value that is present and not empty.
std::optional<std::string> read_nonempty(ko_ds_t *ds, const char *path, const char *key) {
  std::optional<std::string> value = read_string(ds, path, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<int64_t> read_int(ko_ds_t *ds, const char *path, const char *key) {
  int64_t value = 0;
  if (ko_ds_get_int64(ds, path, key, &value) != KO_OK) return std::nullopt;
  return value;
}

// The "config.xml" of folder `name` under the root (KO_SYSROOT applied).
int config_path(const char *root, const char *name, TempBuffer &out) {
  TempBuffer rooted;
  TempBuffer folder;
  int rc = ko_sysroot_path(root, &rooted.buf);
  if (rc == KO_OK) rc = form_path(&folder.buf, rooted.text(), name, 0);
  if (rc == KO_OK) rc = form_path(&out.buf, folder.text(), kConfigFile, 0);
  return rc;
}

// Opens the folder's "config.xml" for reading only; a missing file reads as
// an empty document.
Datastore open_config(const char *root, const char *name, int *rc) {
  TempBuffer path;
  *rc = config_path(root, name, path);
  if (*rc != KO_OK) return nullptr;
  ko_ds_t *ds = nullptr;
  *rc = ko_ds_xml_open_read_only(path.text(), &ds);
  return Datastore(*rc == KO_OK ? ds : nullptr);
}

void read_plugin_details(ko_ds_t *ds, const char *section, ko_application_s &record) {
  if (auto flag = read_int(ds, section, "PluginFlag")) record.plugin_flag = *flag;
  if (auto path = read_nonempty(ds, section, "InstalledPath")) record.install_path = path;
  if (auto version = read_nonempty(ds, section, "Version")) record.version = version;
}

void apply_plugin_mask(ko_application_s &record) {
  for (const auto &mask : kPluginMask) {
    if ((record.plugin_flag & mask.plugin_bit) != 0) record.required_services &= ~mask.cleared;
  }
}

ko_application_s *find_record(ko_registry_store_s *store, const char *software_id) {
  for (const auto &record : store->records) {
    if (record->software_id && *record->software_id == software_id) return record.get();
  }
  return nullptr;
}

void append(ko_registry_store_s *store, std::unique_ptr<ko_application_s> record) {
  ko_application_s *raw = record.get();
  store->records.push_back(std::move(record));
  if (store->records.size() > 1) store->records[store->records.size() - 2]->next = raw;
}

void read_product(ko_registry_store_t *store, ko_ds_t *ds, const char *section,
                  ko_application_s &record) {
  read_product_name_and_UseIpc(store, ds, section, &record);
  if (auto path = read_nonempty(ds, section, "SSTLogFilesPath")) record.sst_log_files_path = path;
  if (auto path = read_nonempty(ds, section, "Path")) record.plugin_path = path;

  if (auto required = read_int(ds, section, "ServiceRequired")) {
    record.required_services = *required;
    if (auto extended = read_int(ds, section, "ExServiceRequired")) {
      record.required_extended_services = *extended;
    }
    record.integration_method = KO_APPLICATION_INTEGRATION_SERVICE;
    read_plugin_details(ds, section, record);
    return;
  }
  const std::optional<int64_t> use_ipc = read_int(ds, section, "UseIpc");
  const bool plugin = read_nonempty(ds, section, "Path").has_value();
  if ((use_ipc && *use_ipc != 0) || plugin) {
    record.integration_method = use_ipc && *use_ipc != 0 ? KO_APPLICATION_INTEGRATION_MSGBUS
                                                         : KO_APPLICATION_INTEGRATION_PLUGIN;
    record.required_services = -2;
    record.required_extended_services = 0;
    read_plugin_details(ds, section, record);
    apply_plugin_mask(record);
    return;
  }
  read_plugin_details(ds, section, record);
}

int scan_root(ko_registry_store_t *store, const char *root) {
  TempBuffer folder;
  if (ko_sysroot_path(root, &folder.buf) != KO_OK) return KO_OK;
  ko_filesystem_iterator_t *raw_iterator = nullptr;
  if (ko_filesystem_iterator_create(folder.text(), &raw_iterator) != KO_OK) return KO_OK;
  Iterator iterator(raw_iterator);

  TempBuffer section;
  int rc = form_path(&section.buf, kSection, "", 1);
  if (rc != KO_OK) return rc;

  TempBuffer entry;
  while (ko_filesystem_iterator_get_next(iterator.get(), &entry.buf) == KO_OK) {
    const std::string name(entry.text());
    bool passed_over = false;
    for (const char *skip : kPassedOver) passed_over = passed_over || name == skip;
    if (passed_over) continue;

    int open_rc = KO_OK;
    Datastore ds = open_config(root, name.c_str(), &open_rc);
    if (!ds) continue;

    if (name == kAgentFolder) {
      store->agent_data_path = read_string(ds.get(), kSection, "DataPath");
      store->agent_install_path = read_string(ds.get(), kSection, "InstallPath");
      if (!store->agent_data_path || !store->agent_install_path) {
        return KO_ERROR_DS_KEY_NOT_FOUND;
      }
    }

    ko_application_s *record = find_record(store, name.c_str());
    std::unique_ptr<ko_application_s> made;
    if (record == nullptr) {
      made.reset(new (std::nothrow) ko_application_s);
      if (!made) continue;
      made->software_id = name;
      record = made.get();
    }
    read_product(store, ds.get(), section.text(), *record);
    if (made) append(store, std::move(made));
  }
  return KO_OK;
}

// Reads one service from the section of its datastore into a new record.
int read_service(ko_ds_t *ds, const char *section, const char *id,
                 std::unique_ptr<ko_application_s> &out) {
  auto record = std::make_unique<ko_application_s>();
  record->software_id = id;
  record->service_name = read_string(ds, section, "ServiceName");
  record->plugin_path = read_string(ds, section, "PluginPath");
  record->contrib_prefix = read_string(ds, section, "ServicePrefix");
  record->uninstall_command = read_string(ds, section, "UninstallCommand");
  record->version = read_string(ds, section, "Version");
  if (auto option = read_int(ds, section, "ServicesOption")) record->required_services = *option;
  if (auto no_load = read_int(ds, section, "ServiceNoLoad")) {
    record->no_load = static_cast<uint8_t>(*no_load & 0xff);
  }
  if (!record->software_id || !record->plugin_path || !record->contrib_prefix) {
    return KO_ERROR_UNSUPPORTED_VALUE;
  }
  out = std::move(record);
  return KO_OK;
}

}  // namespace

extern "C" {

KO_API int ko_registry_store_create(ko_registry_store_t **store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto *made = new (std::nothrow) ko_registry_store_s;
  if (made == nullptr) return KO_ERROR_NO_MEMORY;
  *store = made;
  return KO_OK;
}

KO_API int ko_registry_store_release(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete store;
  return KO_OK;
}

KO_API int ko_registry_store_clear(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  store->records.clear();
  return KO_OK;
}

KO_API int ko_registry_store_scan(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_PLATFORM_CALL_FAILED;
  return guarded([&] {
    store->records.clear();
    if (find_record(store, KO_REGISTRY_SYSPROPS_ID) == nullptr) {
      auto sysprops = std::make_unique<ko_application_s>();
      sysprops->software_id = KO_REGISTRY_SYSPROPS_ID;
      sysprops->integration_method = KO_APPLICATION_INTEGRATION_SERVICE;
      sysprops->required_services = 2;
      append(store, std::move(sysprops));
    }
    const int first = scan_root(store, kProductRoot);
    const int second = scan_root(store, kOldProductRoot);
    return first != KO_OK ? first : second;
  });
}

KO_API int ko_registry_store_scan_services(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    store->records.clear();
    TempBuffer folder;
    ko_filesystem_iterator_t *raw_iterator = nullptr;
    if (ko_sysroot_path(kServicesRoot, &folder.buf) != KO_OK ||
        ko_filesystem_iterator_create(folder.text(), &raw_iterator) != KO_OK) {
      return KO_ERROR_PLATFORM_CALL_FAILED;
    }
    Iterator iterator(raw_iterator);
    bool any_opened = false;
    int failed = KO_OK;  // a failed read stays reported whatever follows it
    TempBuffer entry;
    while (ko_filesystem_iterator_get_next(iterator.get(), &entry.buf) == KO_OK) {
      int rc = KO_OK;
      Datastore ds = open_config(kServicesRoot, entry.text(), &rc);
      if (!ds) continue;
      any_opened = true;
      std::unique_ptr<ko_application_s> record;
      rc = read_service(ds.get(), kSection, entry.text(), record);
      if (rc == KO_OK) {
        append(store, std::move(record));
      } else {
        failed = rc;
      }
    }
    if (!any_opened) return KO_ERROR_PLATFORM_CALL_FAILED;
    return failed;
  });
}

KO_API int ko_registry_store_scan_service_by_id(const char *service_id, ko_application_t **record) {
  if (record == nullptr || !is_plain_name(service_id)) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    int rc = KO_OK;
    Datastore ds = open_config(kServicesRoot, service_id, &rc);
    if (!ds) return rc == KO_ERROR_NO_MEMORY ? rc : KO_ERROR_NOT_FOUND;
    std::unique_ptr<ko_application_s> made;
    rc = read_service(ds.get(), kSection, service_id, made);
    if (rc != KO_OK) return rc;
    *record = made.release();
    return KO_OK;
  });
}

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
    if (record->software_id && std::strncmp(record->software_id->c_str(), old_id, 8) == 0) {
      return record.get();
    }
  }
  return nullptr;
}

KO_API ko_application_t *ko_registry_store_get_application_with_product_name(
    ko_registry_store_t *store, const char *product_name) {
  if (store == nullptr || product_name == nullptr) return nullptr;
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

KO_API int ko_application_release(ko_application_t *record) {
  if (record == nullptr) return KO_ERROR_BAD_ARGUMENT;
  delete record;
  return KO_OK;
}

#define KO_TEXT_GETTER(name, field)                              \
  KO_API const char *name(const ko_application_t *record) {      \
    return record != nullptr ? text_of(record->field) : nullptr; \
  }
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
    if (auto name = read_nonempty(datastore, section, "ProductName")) record->product_name = name;
    if (auto use_ipc = read_int(datastore, section, "UseIpc")) record->use_ipc = *use_ipc;
    return KO_OK;
  });
}

KO_API int fetch_product_details_from_registry(ko_ds_t *datastore, const char *section,
                                               ko_application_t **record) {
  if (datastore == nullptr || section == nullptr || record == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  return guarded([&] {
    auto made = std::make_unique<ko_application_s>();
    made->software_id = section;
    made->service_name = section;
    made->plugin_path = read_string(datastore, section, "Plugin Path");
    made->version = read_string(datastore, section, "Version");
    made->uninstall_command = read_string(datastore, section, "Uninstall Command");
    if (!made->uninstall_command) {
      made->uninstall_command = read_string(datastore, section, "UninstallCommand");
    }
    if (auto no_load = read_int(datastore, section, "ServiceNoLoad")) {
      made->no_load = static_cast<uint8_t>(*no_load & 0xff);
    }
    if (!made->uninstall_command) return KO_ERROR_UNSUPPORTED_VALUE;
    *record = made.release();
    return KO_OK;
  });
}

}  // extern "C"
