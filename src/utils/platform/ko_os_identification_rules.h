// Decisions of the Windows operating-system identification that work on
// values alone: the family name from the version record, the platform,
// OS type, edition codes and texts, the product type text. The Windows
// probe reads the sources (version calls, registry, WMI, the agent's
// datastore) and hands the values in; nothing here calls the platform, so
// the tables are tested on every build.
#ifndef KO_UTILS_PLATFORM_OS_IDENTIFICATION_RULES_H
#define KO_UTILS_PLATFORM_OS_IDENTIFICATION_RULES_H

#include <optional>
#include <string>
#include <string_view>

namespace ko::osid {

// Platform ids and product types of the version record.
inline constexpr unsigned kPlatformWin32s = 0;
inline constexpr unsigned kPlatformWindows = 1;  // the 9x line
inline constexpr unsigned kPlatformNt = 2;
inline constexpr unsigned kProductWorkstation = 1;

// What the version calls told.
struct VersionRecord {
  unsigned platform_id = kPlatformNt;
  unsigned major = 0;
  unsigned minor = 0;
  unsigned build = 0;
  // The extended record (product type, suite mask) could be read.
  bool extended = false;
  unsigned product_type = 0;
  unsigned suite_mask = 0;
  // GetSystemMetrics(SM_SERVERR2) answered non-zero.
  bool server_r2 = false;
};

// Family names of Windows 10 and later come from further sources, asked
// only when the version record cannot tell them apart.
struct LaterWindowsSources {
  // The WMI caption, when it was read.
  std::optional<std::string> caption;
  // The registry's ProductName (servers only), "N/A" when it could not be
  // converted.
  std::optional<std::string> product_name;
  // The OS type text the agent stored earlier, read only without caption.
  std::optional<std::string> stored_os_type;
};

// True when the version record is one that needs LaterWindowsSources
// (NT 10.0 with a readable extended record).
bool needs_later_windows_sources(const VersionRecord &version);

// The family name for the version record; current is the name computed
// before (kept where the record tells nothing new). product_type_text is
// "Workstation", "Server" or "N/A" (the registry's product type).
std::string family_name(const VersionRecord &version, const std::string &current,
                        const std::string &product_type_text,
                        const LaterWindowsSources &later = {});

// "Windows 10" or "Windows 11" when the text names one of them, else empty.
std::string_view later_windows_name(std::string_view text);

// The platform code that InstallationType sets for servers of Windows 10
// and later ("WNT10W" for "Client", "WNT10S" for "Server" and "Server
// Core", ignoring case); empty for anything else.
std::string_view platform_code_from_installation_type(std::string_view installation_type);

// The product type text from the registry's ProductType value.
std::string product_type_text(std::string_view product_type_value, const std::string &current);

// The platform code of a family name; current is kept where the table
// leaves it unchanged.
std::string platform_code(const std::string &family, const std::string &product_type_text,
                          const VersionRecord &version, const std::string &current);

// The OS type text of a platform code.
const char *os_type_text(std::string_view platform_code);

// The edition code of an EditionID; product_name is the registry's
// ProductName, used by the long-term servicing and storage server rows.
// current is kept when nothing matches.
std::string edition_code(std::string_view edition_id, std::optional<std::string_view> product_name,
                         const std::string &current);

// The edition text of an edition code.
const char *edition_text(std::string_view edition_code);

// The number that starts at the first digit of the service pack text, 0
// when there is none (or it does not fit an int).
int service_pack_number(std::string_view csd_version);

// "%s:%d:%d:%d" of family, major, minor and service pack number.
std::string platform_text(const std::string &family, const VersionRecord &version,
                          int service_pack);

}  // namespace ko::osid

#endif  // KO_UTILS_PLATFORM_OS_IDENTIFICATION_RULES_H
