// WMI reads of the Windows host inventory: the query procedure behind a
// replaceable table (Wine's WMI answers only part of the classes), and the
// readers built on it: the OS caption and serial number, the hardware texts
// and the chassis types.
#ifndef KO_UTILS_PLATFORM_WIN_WMI_QUERY_WIN_H
#define KO_UTILS_PLATFORM_WIN_WMI_QUERY_WIN_H

#include <cstddef>
#include <string>
#include <vector>

namespace ko::wmi {

// One property of one object: its variant type (0 when it could not be
// read), its text for a string, its elements for an integer array.
struct Value {
  unsigned short type = 0;
  std::wstring text;
  std::vector<long> numbers;
  bool is_text() const;
};
using Object = std::vector<Value>;  // the asked properties, in order

struct Api {
  // Runs a WQL query on ROOT\CIMV2 and gives each object's properties;
  // false when a step of the procedure failed.
  bool (*run)(const wchar_t *query, const std::vector<std::wstring> &properties,
              std::vector<Object> &objects);
};
Api &api();
void reset_api();

// The hardware texts kept for the process once WMI answered.
struct HardwareTexts {
  char serial[260];
  char model[260];
  char manufacturer[260];
  char uuid[64];
  bool scanned;
};
HardwareTexts &hardware_texts();

}  // namespace ko::wmi

// The caption of the operating system into out (64 bytes); true when read.
bool osname_wmi(char *out);
// The serial number of the operating system into out (64 bytes); true when
// read.
bool wmi_oemid(char *out);
// Fills the hardware texts; flag bits 8 serial, 2 model, 4 manufacturer, 1
// UUID for the values read; true when the query ran.
bool wmi_hardware_scan(int *flags);
// One string property into out (size bytes): cleaned, converted to UTF-8;
// "N/A" and false for an unreadable value, a failed conversion or a
// placeholder UUID.
bool wmi_result_extract_string(char *out, std::size_t size, const ko::wmi::Value &value,
                               const wchar_t *property);
// The portable flag of the chassis types into out (4 bytes): 0 when a value
// was set, 3 otherwise.
int system_property_is_portable_get_win(char *out);

#endif  // KO_UTILS_PLATFORM_WIN_WMI_QUERY_WIN_H
