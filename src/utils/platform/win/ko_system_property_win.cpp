// The Windows operating-system section and hardware section of the system
// property object: family name, version, build, service pack, 64-bit flag,
// product id or serial, platform code, OS type, edition code and text, from
// the version calls, the registry, WMI and, when WMI fails on Windows 10 and
// later, the OS type the agent stored in its datastore.
#include "utils/platform/win/ko_system_property_win.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>

#include "ko/ko_configurator.h"
#include "ko/ko_context.h"
#include "ko/ko_datastore.h"
#include "ko/ko_system_property.h"
#include "utils/platform/ko_system_property_log.h"
#include "utils/platform/win/ko_win_text.h"
#include "utils/platform/win/ko_wmi_query_win.h"

namespace {

// Fills the operating-system section by combining version calls, registry texts and WMI answers,
// and the hardware section from a shared cache of WMI texts. Derived values live in g_values: the
// product type feeds the family, and both feed the platform code, so they have to be computed in
// that order. Several steps pass the value kept from an earlier call to the rule that computes the
// new one, which makes results depend on earlier calls until forget_process_values clears them.
// The version, registry, 64-bit and datastore sources go through the table g_api, which tests can
// replace.
constexpr const char kSource[] = "src/utils/platform/win/ko_system_property_win";
constexpr const wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const wchar_t kProductOptionsKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr const char kStoredPropertiesPath[] =
    "AGENT\\SERVICES\\PROPERTY\\DATA\\SYSPROPS1000\\ComputerProperties\\";
constexpr std::size_t kRegistryTextLimit = 32768;  // characters
// Counts the terminator, so texts cut to this size keep at most 63 bytes.
constexpr std::size_t kShortText = 64;
constexpr std::size_t kEditionIdBytes = 260;

bool real_version(ko::osid::VersionRecord &record, std::wstring &service_pack) {
  record = {};
  OSVERSIONINFOEXW ex = {};
  // Windows tells the two structures apart by this size, so it has to be set before the call.
  ex.dwOSVersionInfoSize = sizeof(ex);
  OSVERSIONINFOW plain = {};
  plain.dwOSVersionInfoSize = sizeof(plain);
  // The extended structure starts with the same fields as the plain one, so both can be read
  // through this pointer after either call.
  const OSVERSIONINFOW *base = reinterpret_cast<OSVERSIONINFOW *>(&ex);
  if (GetVersionExW(reinterpret_cast<OSVERSIONINFOW *>(&ex))) {
    record.extended = true;
    record.product_type = ex.wProductType;
    // When just the plain call works, product_type and suite_mask keep their defaults and extended
    // stays false.
    record.suite_mask = ex.wSuiteMask;
  } else if (GetVersionExW(&plain)) {
    base = &plain;
  } else {
    return false;
  }
  record.platform_id = base->dwPlatformId;
  record.major = base->dwMajorVersion;
  record.minor = base->dwMinorVersion;
  record.build = base->dwBuildNumber;
  // This metric is nonzero on Windows Server 2003 R2, which shares its version number with the
  // first release.
  record.server_r2 = GetSystemMetrics(SM_SERVERR2) != 0;
  const wchar_t *csd = base->szCSDVersion;
  // Stops at the end of the array even when the text has no terminator.
  service_pack.assign(csd, wcsnlen(csd, sizeof(base->szCSDVersion) / sizeof(wchar_t)));
  return true;
}

// Asks for the size first, then reads the text. Returns false for a missing key or value, another
// type or a text that is too long, and leaves out unchanged then. Variables inside a REG_EXPAND_SZ
// text are not expanded.
bool real_registry_text(const wchar_t *key, const wchar_t *value, std::wstring &out) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  bool ok = false;
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(handle, value, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes / sizeof(wchar_t) < kRegistryTextLimit) {
    // One character more than stored, and not offered to the read, so a terminator always follows.
    // For "abc" stored in 8 bytes the buffer has 5 characters, got starts at 8 and the final text
    // has 3.
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
    // The type is checked again because the value can change between the two calls; one that has
    // grown fails here for lack of room.
    if (RegQueryValueExW(handle, value, nullptr, &type, reinterpret_cast<BYTE *>(text.data()),
                         &got) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // Stored texts need not end with a terminator; none is read past the
      // bytes returned.
      text.resize(wcsnlen(text.c_str(), got / sizeof(wchar_t)));
      out = text;
      ok = true;
    }
  }
  RegCloseKey(handle);
  return ok;
}

bool real_has_wow64() {
  wchar_t folder[1];
  // No path is wanted, just the answer whether the folder exists. With room for one character a
  // 64-bit system returns the length it needs, which is not zero, while a 32-bit system returns
  // zero.
  return GetSystemWow64DirectoryW(folder, 1) != 0;
}

ko_logger_t *context_logger(void *agent_context) {
  return static_cast<ko_logger_t *>(ko_context_get_object_info(agent_context, "ko.object.logger"));
}

// Returns false, with out unchanged, when the configurator, its datastore or the stored value
// cannot be had.
bool real_stored_os_type(void *agent_context, std::string &out) {
  auto *configurator = static_cast<ko_configurator_t *>(
      ko_context_get_object_info(agent_context, "ko.object.ko.configurator"));
  ko_configurator_datastore_t store = {};
  if (configurator == nullptr || configurator->methods == nullptr ||
      configurator->methods->get_datastore == nullptr ||
      configurator->methods->get_datastore(configurator, KO_CONFIGURATOR_DB_AGENT, &store) !=
          KO_OK ||
      store.datastore == nullptr) {
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR, "Getting datastore failed.");
    return false;
  }
  // Read through the datastore's own operation table, which every backend
  // fills, as the typed string read does.
  ko_ds_t *ds = store.datastore;
  ko_variant_t *value = nullptr;
  const char *text = nullptr;
  if (ds->methods == nullptr || ds->methods->get == nullptr ||
      ds->methods->get(ds, kStoredPropertiesPath, "OSType", KO_VARTYPE_STRING, &value) != KO_OK ||
      value == nullptr || ko_variant_get_string(value, &text) != KO_OK || text == nullptr) {
    ko_variant_release(value);
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR, "Get string from datastore failed.");
    return false;
  }
  // The text is copied before the variant it came from is released, and cut to 63 bytes.
  out.assign(text, strnlen(text, kShortText - 1));
  ko_variant_release(value);
  KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO, "Got string from datastore <%s>", out.c_str());
  return true;
}

ko::oswin::Api real_api() {
  return {real_version, real_registry_text, real_has_wow64, real_stored_os_type};
}

ko::oswin::Api g_api = real_api();

// Kept for the process, recomputed as each call says.
struct ProcessValues {
  std::string family;
  std::string product_type = "N/A";
  std::string platform_code;
  std::string edition_code;
  std::string product_id;
  // Set after a successful lookup, which system_property_os_get then does not repeat. A failed
  // lookup leaves it false, so the next call tries again.
  bool product_id_known = false;
};
ProcessValues g_values;

template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
  ko::wintext::put(field, N, text);
}

// Tells two failures apart: nothing when the value cannot be read, and "N/A" when it was read but
// could not be converted.
std::optional<std::string> registry_utf8(const wchar_t *key, const wchar_t *value) {
  std::wstring text;
  if (!g_api.registry_text(key, value, text)) return std::nullopt;
  const auto converted = ko::wintext::utf8(text);
  return converted ? converted : std::optional<std::string>("N/A");
}

}  // namespace

namespace ko::oswin {

Api &api() {
  return g_api;
}

void reset_api() {
  g_api = real_api();
}

void forget_process_values() {
  g_values = ProcessValues();
}

}  // namespace ko::oswin

void system_property_product_type_get() {
  // Reset first, so a value that cannot be read now does not leave the type of an earlier call
  // behind.
  g_values.product_type = "N/A";
  std::wstring value;
  if (!g_api.registry_text(kProductOptionsKey, L"ProductType", value)) return;
  const auto text = ko::wintext::utf8(value);
  if (text) g_values.product_type = ko::osid::product_type_text(*text, g_values.product_type);
}

// Recomputes g_values.family, and on later servers may also set g_values.platform_code. It reads
// g_values.product_type, so that should be current before the call. When the version cannot be
// read, both stay as they were.
void get_os_type_2(void *agent_context) {
  ko::osid::VersionRecord version;
  std::wstring service_pack;
  if (!g_api.version(version, service_pack)) return;
  ko::osid::LaterWindowsSources later;
  if (ko::osid::needs_later_windows_sources(version)) {
    char caption[kShortText] = {0};
    // The caption stays unset when WMI fails, and that is what later sends the code to the
    // datastore.
    if (osname_wmi(caption)) later.caption = caption;
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO, "ProductType: %d",
                   static_cast<int>(version.product_type));
    if (version.product_type != ko::osid::kProductWorkstation) {
      if (const auto type = registry_utf8(kCurrentVersionKey, L"InstallationType")) {
        const std::string_view code = ko::osid::platform_code_from_installation_type(*type);
        // An installation type without a known code keeps the earlier platform code, which
        // system_property_platform_code_get then hands on to its rule.
        if (!code.empty()) g_values.platform_code = code;
      }
      std::wstring name;
      if (g_api.registry_text(kCurrentVersionKey, L"ProductName", name)) {
        const auto converted = ko::wintext::utf8(name);
        if (!converted) {
          KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR,
                         "ko_wide_char_to_utf8 call failed for OS Type, setting NA");
        }
        std::string product_name = converted.value_or("N/A");
        if (product_name.size() >= kShortText) product_name.resize(kShortText - 1);
        // The logged size is in bytes, with the terminator, and is that of the full registry text
        // before the cut: a name of 10 characters gives 22.
        KO_SYSPROP_LOG(kSource, KO_LOG_SEV_DEBUG, "Value of OS Type: %s, cb_value: %ld",
                       product_name.c_str(), static_cast<long>((name.size() + 1) * 2));
        later.product_name = product_name;
      }
    }
    // Reached by workstations and servers alike. The stored type is looked up just when WMI gave
    // no caption, and it too may be missing.
    if (!later.caption) {
      if (ko_logger_t *logger = context_logger(agent_context)) {
        ko_log(logger, KO_LOG_SEV_INFO, "koconfigurator", kSource, __LINE__, __func__,
               "Fetching OS info from WMI failed, trying to fetch the cached data from db.");
      }
      std::string stored;
      if (g_api.stored_os_type(agent_context, stored)) later.stored_os_type = stored;
    }
  }
  // The family of the previous call goes in as an input, so the result is built aside before it
  // replaces it.
  std::string family =
      ko::osid::family_name(version, g_values.family, g_values.product_type, later);
  if (family.size() >= kShortText) family.resize(kShortText - 1);
  g_values.family = family;
}

void system_property_platform_code_get(void *agent_context) {
  // The order matters: the family needs the product type, and the platform code below needs both.
  system_property_product_type_get();
  get_os_type_2(agent_context);
  // Read anew, because get_os_type_2 keeps its version record to itself.
  ko::osid::VersionRecord version;
  std::wstring service_pack;
  g_api.version(version, service_pack);
  g_values.platform_code = ko::osid::platform_code(g_values.family, g_values.product_type, version,
                                                   g_values.platform_code);
}

void system_property_edition_code_get() {
  std::wstring id;
  if (!g_api.registry_text(kCurrentVersionKey, L"EditionID", id)) return;
  // The limit is 260 bytes with the terminator, so 260 / 2 - 1 = 129 characters remain.
  id.resize(std::min(id.size(), kEditionIdBytes / sizeof(wchar_t) - 1));
  const auto edition = ko::wintext::utf8(id);
  if (!edition) return;
  // The product name is an extra hint; the edition code is computed without it when the registry
  // has none.
  const std::optional<std::string> name = registry_utf8(kCurrentVersionKey, L"ProductName");
  g_values.edition_code =
      ko::osid::edition_code(*edition, name ? std::optional<std::string_view>(*name) : std::nullopt,
                             g_values.edition_code);
}

// Refreshes the product type, family and platform code before it makes the text. The caller's
// buffer must hold 32 bytes.
void system_property_os_type_text_get(char *out, void *agent_context) {
  system_property_platform_code_get(agent_context);
  ko::wintext::put(out, 32, ko::osid::os_type_text(g_values.platform_code));
}

// Refreshes g_values.edition_code first. The caller's buffer must hold 32 bytes.
void system_property_edition_text_get(char *out) {
  system_property_edition_code_get();
  ko::wintext::put(out, 32, ko::osid::edition_text(g_values.edition_code));
}

extern "C" {

KO_API int system_property_os_get(ko_system_property_os_t *section, void *agent_context) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  std::memset(section, 0, sizeof(*section));
  ko::osid::VersionRecord version;
  std::wstring service_pack;
  const bool have_version = g_api.version(version, service_pack);
  std::snprintf(section->version, sizeof(section->version), "%u.%01u", version.major,
                version.minor);
  // Keeps the low 16 bits, since Windows 95 and its successors put the version in the high half. A
  // build of 0x040A08AE gives "2222".
  std::snprintf(section->build, sizeof(section->build), "%u", version.build & 0xffff);
  if (!ko::wintext::put_utf8(section->service_pack, sizeof(section->service_pack) - 1,
                             service_pack)) {
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR,
                   "ko_wide_char_to_utf8 call failed for OS Service pack, setting to NA");
  }
  // True from 3.1 on: 3.0 fails, 3.1 and 4.0 pass.
  const bool above_3_0 = version.major > 3 || (version.major == 3 && version.minor > 0);
  put(section->is_64bit, have_version && above_3_0 && g_api.has_wow64() ? "1" : "0");

  if (!g_values.product_id_known) {
    // The family decides where the id comes from, so it is computed before the choice: the
    // registry for the two names below, the WMI serial for the others.
    get_os_type_2(agent_context);
    if (g_values.family == "Windows NT" || g_values.family == "Windows XP") {
      // A product id that could not be converted arrives as "N/A" and is not kept, so a later call
      // can still find the real one.
      if (const auto id = registry_utf8(kCurrentVersionKey, L"ProductId"); id && *id != "N/A") {
        g_values.product_id = *id;
        g_values.product_id_known = true;
      }
    } else {
      char serial[kShortText] = {0};
      if (wmi_oemid(serial)) {
        g_values.product_id = serial;
        g_values.product_id_known = true;
      }
    }
  }
  put(section->distribution, g_values.product_id_known ? g_values.product_id : "N/A");

  system_property_os_type_text_get(section->type, agent_context);
  get_os_type_2(agent_context);
  const std::optional<std::string> sp = ko::wintext::utf8(service_pack);
  // A service pack text that cannot be converted is treated as empty.
  const int sp_number = ko::osid::service_pack_number(sp.value_or(""));
  put(section->platform, ko::osid::platform_text(g_values.family, version, sp_number));
  put(section->name, g_values.family);
  // Has to run before the edition code is copied, because this call is what refreshes it.
  system_property_edition_text_get(section->edition);
  put(section->edition_code, g_values.edition_code);
  // Set even when some sources failed; those fields then hold their fallback texts.
  section->collected = 1;
  return KO_OK;
}

KO_API int system_property_hw_get(ko_system_property_hardware_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Objects on several threads share the one cache: its scan and the
  // copies out of it are serialised, as in the Linux build.
  static std::mutex cache_lock;
  // Held through the scan as well, so threads that arrive meanwhile wait and then copy the
  // finished texts instead of starting a second scan.
  std::lock_guard<std::mutex> guard(cache_lock);
  ko::wmi::HardwareTexts &hw = ko::wmi::hardware_texts();
  if (!hw.scanned) {
    int flags = 0;
    // The result is kept in the cache: after a success no later call scans again, after a failure
    // the next one does.
    hw.scanned = wmi_hardware_scan(&flags);
    if (!hw.scanned) {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR, "Failed to collect harware details from Windows");
      // A failed scan still returns KO_OK and leaves the section as the caller passed it.
      return KO_OK;
    }
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO,
                   "Scanned hardware details: sys_model:%s, sys_manfucaturer=%s, sys_serial=%s, "
                   "uuid=%s",
                   hw.model, hw.manufacturer, hw.serial, hw.uuid);
  }
  ko::wintext::put(section->serial, sizeof(section->serial), hw.serial);
  ko::wintext::put(section->manufacturer, sizeof(section->manufacturer), hw.manufacturer);
  ko::wintext::put(section->model, sizeof(section->model), hw.model);
  ko::wintext::put(section->uuid, 64, hw.uuid);
  return KO_OK;
}

}  // extern "C"
