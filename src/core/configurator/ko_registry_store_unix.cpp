// Application registry store (Linux): the product folders under
// "/etc/ko.d/" and "/etc/tzr.d/" and the service folders under
// "/etc/ko.d/services.d/", each read from its "config.xml" through a
// read-only XML datastore, so that a scan never creates or changes a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ko/ko_ds_xml.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_variant.h"
#include "ko_registry_store_internal.h"
#include "ko_utils_dir_iterator.h"
#include "ko_utils_path.h"
#include "utils/common/ko_sysroot.h"

namespace {

using namespace ko::configurator::inventory;

// The roots are written as they stand on an installed system. They must go through ko_sysroot_path
// before any file access, as config_path and both scans do.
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

// Owns one temp buffer and frees it on each way out of a scope. Copying is deleted because two
// copies would uninit the same buffer. The pointer from text() belongs to the buffer, so it must
// not outlive it.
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

}  // namespace

namespace ko::configurator::inventory {

// The entries match product_value_names by position, so a swapped pair would compile and fill the
// wrong fields. Here "Path" feeds plugin_path and "InstalledPath" feeds install_path.
const product_value_names kProductValues = {
    "ProductName",     nullptr,         "UseIpc",          nullptr,
    "SSTLogFilesPath", "Path",          "ServiceRequired", "ExServiceRequired",
    "PluginFlag",      "InstalledPath", "Version",
};

}  // namespace ko::configurator::inventory

namespace {

// The "config.xml" of folder `name` under the root (KO_SYSROOT applied).
int config_path(const char *root, const char *name, TempBuffer &out) {
  // Built in three steps, each run only if the one before succeeded: the rooted root, then the
  // product or service folder, then the file. The first error is returned.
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
  // A null result always comes with the reason in *rc, which lets scan_service_by_id tell lack of
  // memory from other failures.
  return Datastore(*rc == KO_OK ? ds : nullptr);
}

// A regular file that this process can open for reading.
bool readable_file(const char *path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes. Opening the file then tests
  // the real access rights instead of working them out from the mode bits.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Adds the products of one root to the list without clearing it, so the roots can be scanned in
// turn. A root that cannot be opened counts as one without products and yields KO_OK.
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
    // One folder without a usable configuration must not end the scan of the others.
    if (!ds) continue;

    // The agent's folder also supplies the store's two paths. If either is missing, the scan of
    // this root stops there and records added earlier stay in the list. Otherwise the agent goes
    // on to be read as a product like the rest.
    if (name == kAgentFolder) {
      datastore_reader agent(ds.get(), kSection);
      store->agent_data_path = agent.text("DataPath");
      store->agent_install_path = agent.text("InstallPath");
      if (!store->agent_data_path || !store->agent_install_path) {
        return KO_ERROR_DS_KEY_NOT_FOUND;
      }
    }

    // A folder name already listed, for instance from the first root, is updated in place. `made`
    // owns a record only while it is new and not yet in the list, so an exception during reading
    // frees it.
    ko_application_s *record = find_record(store, name.c_str());
    std::unique_ptr<ko_application_s> made;
    if (record == nullptr) {
      made.reset(new (std::nothrow) ko_application_s);
      if (!made) continue;
      made->software_id = name;
      record = made.get();
    }
    datastore_reader values(ds.get(), section.text());
    read_product(values, kProductValues, *record);
    if (made) append(store, std::move(made));
  }
  return KO_OK;
}

}  // namespace

extern "C" {

KO_API int ko_registry_store_scan(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_PLATFORM_CALL_FAILED;
  return guarded([&] {
    restart_with_sysprops(store);
    const int first = scan_root(store, kProductRoot);
    const int second = scan_root(store, kOldProductRoot);
    // Both roots are scanned even when the first fails, and the first root's error takes
    // precedence. If the first lacks an agent path and the second succeeds, the caller gets
    // KO_ERROR_DS_KEY_NOT_FOUND along with the products found.
    return first != KO_OK ? first : second;
  });
}

KO_API int ko_registry_store_scan_services(ko_registry_store_t *store) {
  if (store == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    // Unlike a product scan, this leaves the list without the built-in system-properties record.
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
      datastore_reader values(ds.get(), kSection);
      rc = read_service(values, entry.text(), record);
      if (rc == KO_OK) {
        append(store, std::move(record));
      } else {
        // The services that did read stay listed. With results OK, 8, OK the list holds two
        // records and the call returns 8; after several failures the last code is returned.
        failed = rc;
      }
    }
    // A services folder that is empty, or in which no configuration opens, is reported as a
    // failure and not as an empty list.
    if (!any_opened) return KO_ERROR_PLATFORM_CALL_FAILED;
    return failed;
  });
}

KO_API int ko_registry_store_scan_service_by_id(const char *service_id, ko_application_t **record) {
  // The id becomes a folder name below the services root, so one like "../x" would lead out of it.
  if (record == nullptr || !is_plain_name(service_id)) return KO_ERROR_BAD_ARGUMENT;
  return guarded([&] {
    // An unknown service is told apart from one that lacks values: its
    // config.xml must open as a file, or the read-only datastore would take
    // the missing file for an empty document.
    TempBuffer path;
    int rc = config_path(kServicesRoot, service_id, path);
    if (rc != KO_OK) return rc;
    if (!readable_file(path.text())) return KO_ERROR_NOT_FOUND;
    Datastore ds = open_config(kServicesRoot, service_id, &rc);
    if (!ds) return rc == KO_ERROR_NO_MEMORY ? rc : KO_ERROR_NOT_FOUND;
    std::unique_ptr<ko_application_s> made;
    datastore_reader values(ds.get(), kSection);
    rc = read_service(values, service_id, made);
    // *record is written only after a complete read, so an error leaves the caller's pointer as it
    // was. On success release() passes ownership to the caller; the record never enters a store's
    // list.
    if (rc != KO_OK) return rc;
    *record = made.release();
    return KO_OK;
  });
}

}  // extern "C"
