// The application registry store's records and the reading of one product
// or service, shared by the Linux store (product folders and their
// "config.xml") and the Windows store (registry keys). A platform hands the
// values of one product or service through a value_reader.
#ifndef KO_CORE_CONFIGURATOR_REGISTRY_STORE_INTERNAL_H
#define KO_CORE_CONFIGURATOR_REGISTRY_STORE_INTERNAL_H

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ko/ko_registry_store.h"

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

namespace ko::configurator::inventory {

// The values of one product or service, by value name.
class value_reader {
 public:
  virtual ~value_reader() = default;
  // The text value, or nothing when it is absent or unreadable.
  virtual std::optional<std::string> text(const char *name) = 0;
  virtual std::optional<int64_t> number(const char *name) = 0;

  // A text value that is present and not empty.
  std::optional<std::string> nonempty(const char *name) {
    std::optional<std::string> value = text(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  }
};

// The values below one path of a datastore (the section of a product's
// "config.xml", or a product's registry sub-key).
class datastore_reader final : public value_reader {
 public:
  datastore_reader(ko_ds_t *ds, std::string path) : ds_(ds), path_(std::move(path)) {}
  std::optional<std::string> text(const char *name) override;
  std::optional<int64_t> number(const char *name) override;

 private:
  ko_ds_t *ds_;
  std::string path_;
};

// The value names a platform registers a product under; a null name is not
// read on that platform.
struct product_value_names {
  const char *product_name;
  const char *product_name_fallback;
  const char *use_ipc;
  const char *operation_mode;
  const char *sst_log_files_path;
  const char *plugin_path;
  const char *service_required;
  const char *ex_service_required;
  const char *plugin_flag;
  const char *install_path;
  const char *version;
};

// The value names of the platform's product registrations.
extern const product_value_names kProductValues;

// Turns std::bad_alloc into KO_ERROR_NO_MEMORY at the C interface.
template <class F>
int guarded(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// A name that stands for exactly one folder or sub-key: not empty, not "."
// or "..", and without a path separator.
bool is_plain_name(const char *name);

ko_application_s *find_record(ko_registry_store_s *store, const char *software_id);
void append(ko_registry_store_s *store, std::unique_ptr<ko_application_s> record);
// Empties the list and puts the built-in system-properties record first.
void restart_with_sysprops(ko_registry_store_s *store);

// The product name and UseIpc of a product (each only when given).
void read_product_name_and_use_ipc(value_reader &values, const product_value_names &names,
                                   ko_application_s &record);
// Every value of a product into its record: fields whose values are absent
// keep what they held, so a product seen twice is updated.
void read_product(value_reader &values, const product_value_names &names, ko_application_s &record);
// A new service record; 8 when the plug-in path or the contrib prefix is
// missing (nothing is handed out).
int read_service(value_reader &values, const char *id, std::unique_ptr<ko_application_s> &out);
// A new record of a plug-in registered the old way, with the id as software
// id and service name; 8 when it has no uninstall command.
int read_legacy_plugin(value_reader &values, const char *id,
                       std::unique_ptr<ko_application_s> &out);

}  // namespace ko::configurator::inventory

#endif  // KO_CORE_CONFIGURATOR_REGISTRY_STORE_INTERNAL_H
