// Application registry store (Windows): the products registered as
// sub-keys of "Quarno\Agent\Applications\" (older ones of
// "Sorvald\Corvantis\Application Plugins\") below "Software\" of
// HKEY_LOCAL_MACHINE, and the services registered as sub-keys of
// "SOFTWARE\Quarno\Agent\Services". Scans only read, through registry
// datastores, each of which opens all its keys in the one view it was opened
// with.
//
// The agent's installers are 32-bit programs: they register the agent, its
// services and most products in the 32-bit registry view, where the conf
// library reads the agent's paths too. Every walk that belongs to the agent
// itself therefore names the 32-bit view explicitly, and the product walks
// read the 64-bit view as well, so that a 32-bit and a 64-bit build both
// read each view once and see the same products.
#include <windows.h>

#include <cstring>

#include "ko/ko_ds_registry.h"
#include "ko/ko_variant.h"
#include "ko_registry_location_win.h"
#include "ko_registry_store_internal.h"

namespace {

using namespace ko::configurator::inventory;

struct DatastoreCloser {
  void operator()(ko_ds_t *ds) const { ko_ds_registry_release(ds); }
};
using Datastore = std::unique_ptr<ko_ds_t, DatastoreCloser>;

// The registry views a key is opened in.
enum class view { wide_64, narrow_32 };

constexpr const char kAgentKey[] = "Quarno\\Agent\\";
constexpr const char kApplicationsKey[] = "Quarno\\Agent\\Applications\\";
constexpr const char kPluginsKey[] = "Sorvald\\Corvantis\\Application Plugins\\";
constexpr const char kServicesKey[] = "Quarno\\Agent\\Services";
constexpr const char kLegacyPluginsKey[] = "Sorvald\\Corvantis\\Application Plugins";
constexpr const char kLegacyPluginId[] = "TAV_____1000";

}  // namespace

namespace ko::configurator::inventory {

const product_value_names kProductValues = {
    "Product Name",    "ProductName",  "Use Ipc",         "OperationMode",
    "SSTLogFilesPath", "Plugin Path",  "ServiceRequired", "ExServiceRequired",
    "Plugin Flag",     "Install Path", "Version",
};

}  // namespace ko::configurator::inventory

namespace {

// Opens "Software\" (or a key below it) for reading in one view: the 64-bit
// view through the datastore's own view right (default-view flag clear), or
// the 32-bit view named in the rights with the default-view flag set.
Datastore open_software(const std::string &below, view in) {
  const ko::configurator::registry_location &where = ko::configurator::agent_registry_location();
  const std::string path = where.software + below;
  const bool narrow = in == view::narrow_32;
  const REGSAM access = narrow ? KEY_READ | KEY_WOW64_32KEY : KEY_READ;
  ko_ds_t *ds = nullptr;
  if (ko_ds_registry_open(where.root, path.c_str(), narrow ? 1 : 0, 0, access, &ds) != KO_OK) {
    return nullptr;
  }
  return Datastore(ds);
}

// The names of the sub-keys of a path, in the registry's order; the walk
// ends at the first name that cannot be read.
std::vector<std::string> sub_key_names(ko_ds_t *ds, const char *path) {
  std::vector<std::string> names;
  ko_ds_iterator_t *iterator = nullptr;
  if (ko_ds_iterator_create(ds, 1, path, &iterator) != KO_OK) return names;
  ko_buffer_t *name = nullptr;
  while (ko_ds_iterator_get_next(iterator, &name) == KO_OK) {
    const char *text = nullptr;
    size_t len = 0;
    if (ko_buffer_get_string(name, &text, &len) == KO_OK && text != nullptr) {
      names.emplace_back(text, strnlen(text, len));
    }
    ko_buffer_release(name);
    name = nullptr;
  }
  ko_ds_iterator_release(iterator);
  return names;
}

// Reads the products below `base` into the store; false when the key that
// holds them did not open.
bool scan_products(ko_registry_store_s *store, const char *base, view in, bool agent_paths,
                   int *rc) {
  Datastore software = open_software("", in);
  if (!software) return false;
  if (agent_paths) {
    store->agent_data_path.reset();
    store->agent_install_path.reset();
    datastore_reader agent(software.get(), kAgentKey);
    store->agent_data_path = agent.text("DataPath");
    store->agent_install_path = agent.text("InstallPath");
    if (!store->agent_data_path || !store->agent_install_path) {
      *rc = KO_ERROR_DS_KEY_NOT_FOUND;
      return true;
    }
  }
  for (const std::string &name : sub_key_names(software.get(), base)) {
    ko_application_s *record = find_record(store, name.c_str());
    std::unique_ptr<ko_application_s> made;
    if (record == nullptr) {
      made = std::make_unique<ko_application_s>();
      made->software_id = name;
      record = made.get();
    }
    datastore_reader values(software.get(), base + name);
    read_product(values, kProductValues, *record);
    if (made) append(store, std::move(made));
  }
  return true;
}

// The plug-in registered the old way, read from the 32-bit view.
int read_legacy(const char *id, std::unique_ptr<ko_application_s> &out, bool *opened) {
  Datastore plugins = open_software(kLegacyPluginsKey, view::narrow_32);
  *opened = plugins != nullptr;
  if (!*opened) return KO_ERROR_PLATFORM_CALL_FAILED;
  datastore_reader values(plugins.get(), id);
  return read_legacy_plugin(values, id, out);
}

}  // namespace

extern "C" {

KO_API int ko_registry_store_scan(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_PLATFORM_CALL_FAILED;
  return guarded([&] {
    restart_with_sysprops(store);
    int rc = KO_OK;
    // The agent's paths and the products of the 32-bit view first; a
    // product of both views is one record, updated by the 64-bit pass.
    bool opened = scan_products(store, kApplicationsKey, view::narrow_32, true, &rc);
    if (rc != KO_OK) return rc;
    opened = scan_products(store, kApplicationsKey, view::wide_64, false, &rc) || opened;
    opened = scan_products(store, kPluginsKey, view::narrow_32, false, &rc) || opened;
    opened = scan_products(store, kPluginsKey, view::wide_64, false, &rc) || opened;
    return opened ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
  });
}

KO_API int ko_registry_store_scan_services(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    store->records.clear();
    int rc = KO_ERROR_PLATFORM_CALL_FAILED;
    if (Datastore services = open_software(kServicesKey, view::narrow_32)) {
      rc = KO_OK;  // a failed read stays reported whatever follows it
      for (const std::string &name : sub_key_names(services.get(), "")) {
        std::unique_ptr<ko_application_s> record;
        datastore_reader values(services.get(), name);
        const int read = read_service(values, name.c_str(), record);
        if (read == KO_OK) {
          append(store, std::move(record));
        } else {
          rc = read;
        }
      }
    }
    std::unique_ptr<ko_application_s> legacy;
    bool opened = false;
    if (read_legacy(kLegacyPluginId, legacy, &opened) == KO_OK) append(store, std::move(legacy));
    return rc;
  });
}

KO_API int ko_registry_store_scan_service_by_id(const char *service_id, ko_application_t **record) {
  if (record == nullptr || !is_plain_name(service_id)) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    int rc = KO_ERROR_PLATFORM_CALL_FAILED;
    std::unique_ptr<ko_application_s> made;
    if (Datastore services = open_software(kServicesKey, view::narrow_32)) {
      datastore_reader values(services.get(), service_id);
      rc = read_service(values, service_id, made);
      if (rc == KO_OK) {
        *record = made.release();
        return KO_OK;
      }
    }
    bool opened = false;
    const int legacy = read_legacy(service_id, made, &opened);
    if (!opened) return rc;
    if (legacy != KO_OK) return legacy;
    *record = made.release();
    return KO_OK;
  });
}

}  // extern "C"
