// The WMI query procedure and the inventory's WMI readers. COM is
// initialised and uninitialised around each query on the calling thread.
#include "utils/platform/win/ko_wmi_query_win.h"

#define _WIN32_DCOM
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
// clang-format on

#include <cstring>
#include <cwchar>
#include <string>

#include "ko/ko_system_property.h"
#include "utils/platform/ko_host_probe_rules.h"
#include "utils/platform/ko_system_property_log.h"
#include "utils/platform/win/ko_win_text.h"

namespace ko::wmi {
namespace {

// Runs WQL queries through COM and hands the results on as plain values, so no COM pointer
// outlives a query. A reader calls the run entry of the table from api(); by default that is
// real_run, which walks the result objects and has read_value copy each asked property out of its
// VARIANT. Readers then pick properties by the position in which they asked for them, and turn the
// texts into UTF-8 in fixed buffers. The table and the hardware texts are globals of the process,
// so a replaced run entry stays in force until reset_api().
template <typename T>
void release(T *&p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// A failed Get leaves type 0, which the readers take as "not read". A property that exists but is
// null keeps its own nonzero type with no text and no numbers.
Value read_value(IWbemClassObject *object, const std::wstring &name) {
  Value value;
  VARIANT var;
  VariantInit(&var);
  if (FAILED(object->Get(name.c_str(), 0, &var, nullptr, nullptr))) return value;
  value.type = var.vt;
  if (var.vt == VT_BSTR && var.bstrVal != nullptr) {
    // The length comes from the BSTR itself, so the copy does not stop at an embedded null
    // character.
    value.text.assign(var.bstrVal, SysStringLen(var.bstrVal));
  } else if ((var.vt & VT_ARRAY) != 0 && var.parray != nullptr &&
             SafeArrayGetDim(var.parray) == 1) {
    // The bounds are inclusive: 0 and 2 mean three elements. The starting values 0 and -1 make the
    // loop run zero times when the bounds cannot be read.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(var.parray, 1, &low);
    SafeArrayGetUBound(var.parray, 1, &high);
    // Strips the array flag to leave the element type: VT_ARRAY | VT_I4 is 0x2003 and becomes 3,
    // VT_I4.
    const VARTYPE element = static_cast<VARTYPE>(var.vt & VT_TYPEMASK);
    for (LONG i = low; i <= high; ++i) {
      VARIANT item;
      VariantInit(&item);
      item.vt = element;
      // Only integer elements are taken. They own no memory, so item needs no VariantClear in the
      // loop; adding a type such as VT_BSTR would need one.
      if (element == VT_I4 || element == VT_UI4 || element == VT_I2 || element == VT_UI2 ||
          element == VT_UI1 || element == VT_INT || element == VT_UINT) {
        // The element is written into the union that lVal shares, in its own width, and
        // VariantChangeType then widens it according to item.vt. An unsigned value too large for a
        // LONG fails that change and is left out.
        if (SUCCEEDED(SafeArrayGetElement(var.parray, &i, &item.lVal)) &&
            SUCCEEDED(VariantChangeType(&item, &item, 0, VT_I4))) {
          value.numbers.push_back(item.lVal);
        }
      }
    }
  }
  // Frees the string or array the VARIANT owns; value holds copies by now.
  VariantClear(&var);
  return value;
}

// Each step runs only while ok is still true, so a failure falls through to the one cleanup block
// at the end. A query that matches nothing still succeeds, with objects empty.
bool real_run(const wchar_t *query, const std::vector<std::wstring> &properties,
              std::vector<Object> &objects) {
  objects.clear();
  // This fails when the thread already joined COM with another threading model. Returning at once
  // is required then, since CoUninitialize may only balance a successful call.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return false;
  HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // Process security can be set only once. RPC_E_TOO_LATE means it is already set, as on a second
  // query, and the query can go on.
  bool ok = SUCCEEDED(hr) || hr == RPC_E_TOO_LATE;
  IWbemLocator *locator = nullptr;
  IWbemServices *services = nullptr;
  IEnumWbemClassObject *enumerator = nullptr;
  BSTR space = SysAllocString(L"ROOT\\CIMV2");
  BSTR language = SysAllocString(L"WQL");
  BSTR text = SysAllocString(query);
  ok = ok && space != nullptr && language != nullptr && text != nullptr;
  ok = ok && SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IWbemLocator, reinterpret_cast<void **>(&locator)));
  ok = ok && SUCCEEDED(locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                              &services));
  ok = ok && SUCCEEDED(CoSetProxyBlanket(services, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT,
                                         COLE_DEFAULT_PRINCIPAL, RPC_C_AUTHN_LEVEL_DEFAULT,
                                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_DEFAULT));
  ok = ok &&
       SUCCEEDED(services->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator));
  if (ok) {
    for (;;) {
      IWbemClassObject *object = nullptr;
      ULONG returned = 0;
      if (enumerator->Next(WBEM_INFINITE, 1, &object, &returned) != WBEM_S_NO_ERROR ||
          returned == 0 || object == nullptr) {
        release(object);
        break;
      }
      Object values;
      // One Value is pushed per property even when reading failed, so positions keep matching the
      // asked list.
      for (const std::wstring &name : properties) values.push_back(read_value(object, name));
      objects.push_back(std::move(values));
      release(object);
    }
  }
  // The interfaces have to be released before CoUninitialize ends COM on this thread. release()
  // accepts null, so this also serves a run that stopped halfway.
  release(services);
  release(locator);
  release(enumerator);
  CoUninitialize();
  SysFreeString(space);
  SysFreeString(language);
  SysFreeString(text);
  return ok;
}

Api g_api = {real_run};
HardwareTexts g_hardware = {};

}  // namespace

// Defined here because VT_BSTR comes from the Windows headers, which the header does not include.
bool Value::is_text() const {
  return type == VT_BSTR;
}

Api &api() {
  return g_api;
}

void reset_api() {
  g_api = {real_run};
}

HardwareTexts &hardware_texts() {
  return g_hardware;
}

}  // namespace ko::wmi

namespace {

constexpr const char kSource[] = "src/utils/platform/win/ko_system_property_win";
// first_text takes no buffer size, so each caller's out must hold this many bytes.
constexpr std::size_t kShortText = 64;

// The first object's single text property, converted; false when no object
// holds a text or the conversion failed ("N/A" written then).
bool first_text(const wchar_t *query, const wchar_t *property, char *out,
                const char *conversion_failure, bool log_type) {
  std::vector<ko::wmi::Object> objects;
  // Here, and when no text is found, out stays as it was; a failed conversion is the case that
  // returns false with "N/A" written.
  if (!ko::wmi::api().run(query, {property}, objects)) return false;
  for (const ko::wmi::Object &object : objects) {
    if (object.empty() || object[0].type == 0) continue;
    if (log_type) {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO, "SerialNumber variant type is %d", object[0].type);
    }
    // The first object with a readable property decides; a null or numeric value there ends the
    // search without trying later objects.
    if (!object[0].is_text()) return false;
    if (!ko::wintext::put_utf8(out, kShortText, object[0].text)) {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR, "%s", conversion_failure);
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool osname_wmi(char *out) {
  return first_text(L"SELECT Caption FROM Win32_OperatingSystem", L"Caption", out,
                    "ko_wide_char_to_utf8 call failed for os name, setting to NA", false);
}

bool wmi_oemid(char *out) {
  return first_text(L"SELECT SerialNumber FROM Win32_OperatingSystem", L"SerialNumber", out,
                    "ko_wide_char_to_utf8 call failed for serial number, setting to NA", true);
}

bool wmi_result_extract_string(char *out, std::size_t size, const ko::wmi::Value &value,
                               const wchar_t *property) {
  if (out == nullptr || size == 0) return false;
  if (!value.is_text()) {
    ko::wintext::put(out, size, "N/A");
    return false;
  }
  // The placeholder test sees the raw text, before clean_wmi_text changes it. The property name
  // serves only this rule and the log message.
  if (std::wcscmp(property, L"UUID") == 0 && ko::hostprobe::is_placeholder_uuid(value.text)) {
    ko::wintext::put(out, size, "N/A");
    return false;
  }
  if (!ko::wintext::put_utf8(out, size, ko::hostprobe::clean_wmi_text(value.text))) {
    const std::string name = ko::wintext::utf8(property).value_or("?");
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_WARNING,
                   "Failed to convert widechar to char when collecting hardware information %s",
                   name.c_str());
    return false;
  }
  return true;
}

// The flags describe the last object that had four values, because each such object overwrites the
// texts and restarts the bits. Serial and UUID alone give 8 | 1 = 9. With no objects the flags are
// 0 and the texts "N/A", and the result is still true.
bool wmi_hardware_scan(int *flags) {
  std::vector<ko::wmi::Object> objects;
  if (!ko::wmi::api().run(L"SELECT IdentifyingNumber, Name, Vendor, UUID FROM "
                          L"Win32_ComputerSystemProduct",
                          {L"IdentifyingNumber", L"Name", L"Vendor", L"UUID"}, objects)) {
    return false;
  }
  KO_SYSPROP_LOG(kSource, KO_LOG_SEV_DEBUG, "Obtained Hardware information");
  ko::wmi::HardwareTexts &hw = ko::wmi::hardware_texts();
  // The reset comes after the query succeeded, so a failed query keeps earlier texts. The size is
  // spelled out because sizeof(text) would be that of a pointer.
  for (char *text : {hw.serial, hw.model, hw.manufacturer}) ko::wintext::put(text, 260, "N/A");
  ko::wintext::put(hw.uuid, sizeof(hw.uuid), "N/A");
  int read = 0;
  for (const ko::wmi::Object &object : objects) {
    if (object.size() < 4) continue;
    read = 0;
    if (wmi_result_extract_string(hw.serial, sizeof(hw.serial), object[0], L"IdentifyingNumber")) {
      read |= 8;
    }
    if (wmi_result_extract_string(hw.model, sizeof(hw.model), object[1], L"Name")) read |= 2;
    if (wmi_result_extract_string(hw.manufacturer, sizeof(hw.manufacturer), object[2], L"Vendor")) {
      read |= 4;
    }
    if (wmi_result_extract_string(hw.uuid, sizeof(hw.uuid), object[3], L"UUID")) read |= 1;
  }
  if (flags != nullptr) *flags = read;
  return true;
}

int system_property_is_portable_get_win(char *out) {
  std::vector<ko::wmi::Object> objects;
  if (!ko::wmi::api().run(L"SELECT ChassisTypes FROM Win32_SystemEnclosure", {L"ChassisTypes"},
                          objects)) {
    return 3;
  }
  for (const ko::wmi::Object &object : objects) {
    if (object.empty() || object[0].type == 0) continue;
    const std::string answer = ko::hostprobe::portable_from_chassis(
        std::vector<int>(object[0].numbers.begin(), object[0].numbers.end()));
    // An empty answer means the chassis types gave no verdict; out is left untouched and later
    // objects are not tried.
    if (answer.empty()) return 3;
    ko::wintext::put(out, 4, answer);
    return 0;
  }
  return 3;
}
