// Application registry store (Windows): the products registered as
// sub-keys of "Quarno\Agent\Applications\" (older ones of
// "Sorvald\Corvantis\Application Plugins\") below "Software\" of
// HKEY_LOCAL_MACHINE, and the services registered as sub-keys of
// "SOFTWARE\Quarno\Agent\Services". Scans only read.
#include <windows.h>

#include "ko_registry_key_win.h"
#include "ko_registry_store_internal.h"

namespace {

using namespace ko::configurator::inventory;
namespace registry = ko::configurator::registry;

constexpr const char kAgentKey[] = "Quarno\\Agent\\";
constexpr const char kApplicationsKey[] = "Quarno\\Agent\\Applications\\";
constexpr const char kPluginsKey[] = "Sorvald\\Corvantis\\Application Plugins\\";
constexpr const char kServicesKey[] = "Quarno\\Agent\\Services";
constexpr const char kLegacyPluginsKey[] = "Sorvald\\Corvantis\\Application Plugins";
constexpr const char kLegacyPluginId[] = "TAV_____1000";

constexpr product_value_names kProductValues = {
    "Product Name",    "ProductName",  "Use Ipc",         "OperationMode",
    "SSTLogFilesPath", "Plugin Path",  "ServiceRequired", "ExServiceRequired",
    "Plugin Flag",     "Install Path", "Version",
};

// The values of one sub-key of an open key.
class key_reader final : public value_reader {
 public:
  key_reader(const registry::key &key, std::string path) : key_(key), path_(std::move(path)) {}
  std::optional<std::string> text(const char *name) override { return key_.text(path_, name); }
  std::optional<int64_t> number(const char *name) override { return key_.number(path_, name); }

 private:
  const registry::key &key_;
  std::string path_;
};

int open_software(const std::string &below, registry::view in, registry::key &out) {
  const registry::location &where = registry::agent_location();
  return registry::key::open(where.root, where.software + below, in, KEY_READ, false, out);
}

// Reads the products below `base` into the store; false when the key that
// holds them did not open.
bool scan_products(ko_registry_store_s *store, const char *base, registry::view in,
                   bool agent_paths, int *rc) {
  registry::key software;
  if (open_software("", in, software) != KO_OK) return false;
  if (agent_paths) {
    store->agent_data_path.reset();
    store->agent_install_path.reset();
    store->agent_data_path = software.text(kAgentKey, "DataPath");
    store->agent_install_path = software.text(kAgentKey, "InstallPath");
    if (!store->agent_data_path || !store->agent_install_path) {
      *rc = KO_ERROR_DS_KEY_NOT_FOUND;
      return true;
    }
  }
  std::vector<std::string> names;
  if (software.sub_key_names(base, names) != KO_OK) return true;
  for (const std::string &name : names) {
    ko_application_s *record = find_record(store, name.c_str());
    std::unique_ptr<ko_application_s> made;
    if (record == nullptr) {
      made = std::make_unique<ko_application_s>();
      made->software_id = name;
      record = made.get();
    }
    key_reader values(software, base + name);
    read_product(values, kProductValues, *record);
    if (made) append(store, std::move(made));
  }
  return true;
}

// The plug-in registered the old way, read from the 32-bit view.
int read_legacy(const char *id, std::unique_ptr<ko_application_s> &out, bool *opened) {
  registry::key plugins;
  *opened = open_software(kLegacyPluginsKey, registry::view::narrow_32, plugins) == KO_OK;
  if (!*opened) return KO_ERROR_PLATFORM_CALL_FAILED;
  key_reader values(plugins, id);
  return read_legacy_plugin(values, id, out);
}

}  // namespace

extern "C" {

KO_API int ko_registry_store_scan(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_PLATFORM_CALL_FAILED;
  return guarded([&] {
    restart_with_sysprops(store);
    int rc = KO_OK;
    bool opened = scan_products(store, kApplicationsKey, registry::view::process, true, &rc);
    if (rc != KO_OK) return rc;
    // The same walks in the 64-bit view, for a 32-bit process; a 64-bit
    // process reads the same keys again.
    opened = scan_products(store, kApplicationsKey, registry::view::wide_64, false, &rc) || opened;
    opened = scan_products(store, kPluginsKey, registry::view::process, false, &rc) || opened;
    opened = scan_products(store, kPluginsKey, registry::view::wide_64, false, &rc) || opened;
    return opened ? KO_OK : KO_ERROR_PLATFORM_CALL_FAILED;
  });
}

KO_API int ko_registry_store_scan_services(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    store->records.clear();
    int rc = KO_ERROR_PLATFORM_CALL_FAILED;
    registry::key services;
    std::vector<std::string> names;
    if (open_software(kServicesKey, registry::view::process, services) == KO_OK &&
        services.sub_key_names("", names) == KO_OK) {
      rc = KO_OK;  // a failed read stays reported whatever follows it
      for (const std::string &name : names) {
        std::unique_ptr<ko_application_s> record;
        key_reader values(services, name);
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
    registry::key services;
    if (open_software(kServicesKey, registry::view::process, services) == KO_OK) {
      key_reader values(services, service_id);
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
