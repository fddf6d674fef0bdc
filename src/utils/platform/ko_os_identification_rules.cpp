// Version, platform, OS type and edition decisions of the Windows
// operating-system identification.
#include "utils/platform/ko_os_identification_rules.h"

#include <cctype>
#include <climits>
#include <cstdio>

namespace ko::osid {
namespace {

// Names the Windows family from a version record and derives short codes and readable texts from
// that name. family_name comes first, because platform_code compares against the exact names it
// returns; os_type_text and edition_text then turn codes into words. Several functions take the
// value known so far as current and return it when they cannot decide, so an earlier answer
// survives. No state is kept between calls. equals_ignore_case compares whole texts, byte by byte,
// and serves the values read as text from the system.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A row of the lookup tables. The value may be null only where the code reading the table handles
// it, as edition_code does for rows that the product name decides.
struct Pair {
  const char *key;
  const char *value;
};

// Searches from the top for an exact, case-sensitive match. N is deduced from the table, so rows
// can be added without keeping a count. otherwise may be null, which lets platform_code tell a
// miss from a hit.
template <std::size_t N>
const char *lookup(const Pair (&table)[N], std::string_view key, const char *otherwise) {
  for (const Pair &row : table) {
    if (key == row.key) return row.value;
  }
  return otherwise;
}

// Workstation / server names of NT 6.x and 10.x with the extended record.
std::string nt6_extended_name(const VersionRecord &v, const std::string &current,
                              const LaterWindowsSources &later) {
  // Any product type other than workstation is treated as a server in this function.
  const bool workstation = v.product_type == kProductWorkstation;
  switch (v.minor) {
    // Minor version 0 belongs to both 6.0 and 10.0, which are told apart after the switch.
    case 0:
      break;
    case 1:
      return workstation ? "Windows 7" : "Windows 2008 R2";
    case 2:
      return workstation ? "Windows 8" : "Windows Server 2012";
    case 3:
      return workstation ? "Windows 8.1" : "Windows Server 2012 R2";
    default:
      return "Unknown";
  }
  if (v.major == 6) return workstation ? "Windows Vista" : "Windows 2008";
  // Windows 10, Windows 11 and the servers of their time all report version 10.0, so from here on
  // the texts in later have to settle the name.
  std::string name = "Unknown";
  // A server keeps its product name unless the text examined below mentions Windows 10 or Windows
  // 11. A workstation starts from "Unknown" instead.
  if (!workstation && later.product_name) name = *later.product_name;
  // A caption that is present ends the search even when it names neither system; stored_os_type is
  // consulted only when there is no caption.
  if (later.caption) {
    const std::string_view found = later_windows_name(*later.caption);
    if (!found.empty()) name = found;
    return name;
  }
  if (later.stored_os_type) {
    const std::string_view found = later_windows_name(*later.stored_os_type);
    if (!found.empty()) name = found;
  }
  (void)current;
  return name;
}

// NT 6.x and 10.x without the extended record: the product type text
// decides.
std::string nt6_plain_name(const VersionRecord &v, const std::string &current,
                           const std::string &product_type) {
  if (product_type == "Server") {
    switch (v.minor) {
      case 0:
        if (v.major == 6) return "Windows 2008";
        // Only the low 16 bits of the build are compared: 14393 gives "Windows Server 2016" and
        // 17763 gives "Windows Server 2019".
        return (v.build & 0xffff) < 17623 ? "Windows Server 2016" : "Windows Server 2019";
      case 1:
        return "Windows 2008 R2";
      case 2:
        return "Windows Server 2012";
      case 3:
        return "Windows Server 2012 R2";
      default:
        return "Unknown";
    }
  }
  if (product_type == "Workstation") {
    switch (v.minor) {
      case 0:
        if (v.major == 6) return "Windows Vista";
        // At 10.0 the version number cannot separate the two, so the name known so far decides:
        // only exactly "Windows 10" is kept.
        return current == "Windows 10" ? "Windows 10" : "Windows 11";
      case 1:
        return "Windows 7";
      case 2:
        return "Windows 8";
      case 3:
        return "Windows 8.1";
      default:
        return "Unknown";
    }
  }
  return "Unknown";
}

}  // namespace

// True for exactly the records with which family_name reads its later argument, so a caller need
// not gather those texts otherwise. The condition must follow any change to the 10.0 branch of
// nt6_extended_name.
bool needs_later_windows_sources(const VersionRecord &v) {
  return v.platform_id == kPlatformNt && v.major == 10 && v.minor == 0 && v.extended;
}

// Finds the name anywhere in a longer text: "Microsoft Windows 11 Pro" gives "Windows 11". The
// views returned point at literals, not into text, so they may outlive it. An empty view means
// that neither name occurs.
std::string_view later_windows_name(std::string_view text) {
  if (contains(text, "Windows 10")) return "Windows 10";
  if (contains(text, "Windows 11")) return "Windows 11";
  return {};
}

std::string_view platform_code_from_installation_type(std::string_view installation_type) {
  if (equals_ignore_case(installation_type, "Client")) return "WNT10W";
  // Whole texts are compared, so "Server Core" needs a test of its own.
  if (equals_ignore_case(installation_type, "Server") ||
      equals_ignore_case(installation_type, "Server Core")) {
    return "WNT10S";
  }
  return {};
}

// Decides by platform id first, then by major and minor version. Most combinations it does not
// know return current, but any platform id other than the two tested gives "Windows 3.x".
// product_type_text is used only without the extended record, and later only with it.
std::string family_name(const VersionRecord &v, const std::string &current,
                        const std::string &product_type_text, const LaterWindowsSources &later) {
  if (v.platform_id == kPlatformWindows) {
    if (v.major != 4) return current;
    switch (v.minor) {
      case 0:
        return "Windows 95";
      case 10:
        return "Windows 98";
      case 90:
        return "Windows Millennium";
      default:
        return current;
    }
  }
  if (v.platform_id != kPlatformNt) return "Windows 3.x";
  switch (v.major) {
    case 4:
      return "Windows NT";
    case 5:
      switch (v.minor) {
        case 0:
          return "Windows 2000";
        case 1:
          return "Windows XP";
        case 2:
          // Windows Server 2003 and the 64-bit Windows XP share version 5.2, so the product type
          // has to separate them. Without the extended record the plain server name is used.
          if (!v.extended) return "Windows 2003";
          if (v.product_type == kProductWorkstation) return "Windows XP";
          return v.server_r2 ? "Windows 2003 R2" : "Windows 2003";
        default:
          return current;
      }
    case 6:
    case 10:
      return v.extended ? nt6_extended_name(v, current, later)
                        : nt6_plain_name(v, current, product_type_text);
    default:
      return current;
  }
}

// The two texts returned here are the exact, case-sensitive values that nt6_plain_name and
// platform_code test for, so they must be changed together.
std::string product_type_text(std::string_view value, const std::string &current) {
  if (equals_ignore_case(value, "WinNT")) return "Workstation";
  // LANMANNT is what a domain controller reports, and it counts as a server.
  if (equals_ignore_case(value, "ServerNT") || equals_ignore_case(value, "LANMANNT")) {
    return "Server";
  }
  return current;
}

// family must be spelled exactly as family_name returns it. For the older families the server or
// workstation text picks the code, and when it is neither, current stays.
std::string platform_code(const std::string &family, const std::string &product_type,
                          const VersionRecord &v, const std::string &current) {
  const bool server = product_type == "Server";
  const bool workstation = product_type == "Workstation";
  if (family == "Windows NT") return server ? "WNTS" : workstation ? "WNTW" : current;
  if (family == "Windows 2000") return server ? "W2KS" : workstation ? "W2KW" : current;
  if (family == "Windows XP" || family == "Windows 2003" || family == "Windows 2003 R2") {
    // With the extended record the numeric product type decides and the product_type text is
    // ignored.
    if (v.extended) {
      if (v.product_type != kProductWorkstation) return "WXPS";
      // This bit is tested before 0x40, so a mask with both set, 0x240, gives "WXPHE".
      if (v.suite_mask & 0x200) return "WXPHE";
      if (v.suite_mask & 0x40) return "WXPE";
      return "WXPW";
    }
    return server ? "WXPS" : workstation ? "WXPW" : current;
  }
  if (family == "Windows 7") {
    const bool embedded =
        v.extended && v.product_type == kProductWorkstation && (v.suite_mask & 0x40) != 0;
    return embedded ? "WNT7E" : "WNT7W";
  }
  static const Pair kFamilies[] = {
      {"Windows Vista", "WVST"},
      {"Windows 2008", "WVSTS"},
      {"Windows 2008 R2", "WVSTS"},
      {"Windows 10", "WNT10W"},
      {"Windows 11", "WNT11W"},
      {"Windows 8", "WIN8W"},
      {"Windows Server 2012", "WIN8S"},
      {"Windows 8.1", "WIN81W"},
      {"Windows Server 2012 R2", "WIN81S"},
      {"Windows 98", "WIN98"},
      {"Windows 95", "WIN95"},
      {"Windows Millennium", "WINME"},
  };
  // Null marks a family without a row, such as "Windows Server 2019", for which the code known so
  // far is kept.
  const char *code = lookup(kFamilies, family, nullptr);
  return code != nullptr ? code : current;
}

// Translates the codes that platform_code and platform_code_from_installation_type give out. A
// code added there needs a row here too, or its type reads "Unknown".
const char *os_type_text(std::string_view code) {
  static const Pair kTypes[] = {
      {"WNTS", "Server"},
      {"WVSTS", "Server"},
      {"WIN8S", "Server"},
      {"WNT10S", "Server"},
      {"WNT11S", "Server"},
      {"WXPS", "Server"},
      {"W2KS", "Server"},
      {"WIN81S", "Server"},
      {"WNTW", "Workstation"},
      {"WVST", "Workstation"},
      {"WNT7W", "Workstation"},
      {"WIN8W", "Workstation"},
      {"WNT10W", "Workstation"},
      {"WNT11W", "Workstation"},
      {"WIN81W", "Workstation"},
      {"W2KW", "Professional"},
      {"WXPW", "Professional"},
      {"W2KAS", "Advanced Server"},
      {"W2KDC", "Datacenter"},
      {"WXPE", "Embedded"},
      {"WNT7E", "Embedded"},
      {"WXPHE", "Personal"},
      {"WIN95", "Windows 95"},
      {"WIN98", "Windows 98"},
      {"WINME", "Windows Millennium"},
  };
  return lookup(kTypes, code, "Unknown");
}

std::string edition_code(std::string_view id, std::optional<std::string_view> product_name,
                         const std::string &current) {
  // Compared ignoring case, in this order; the first match wins.
  static const Pair kEditions[] = {
      {"Enterprise", "WNTE"},
      {"ServerEnterprise", "WNTE"},
      {"IoTCore", "WNTI"},
      {"IoTEnterprise", "WNTI"},
      {"Education", "WINE"},
      {"Professional", "WNTP"},
      {"Core", "WNTH"},
      {"HomeBasic", "WNTHB"},
      {"HomePremium", "WNTHP"},
      {"EnterpriseS", nullptr},
      {"EnterpriseSN", nullptr},
      {"ServerDatacenter", "WNTD"},
      {"Embedded", "WINEM"},
      {"EmbeddedStandard", "WINES"},
      {"ServerEssentials", "WNTES"},
      {"ServerStandard", "WINS"},
      {"ServerFoundation", "WNTF"},
      {"Ultimate", "WNTU"},
      {"Mobile", "WNTM"},
      {"MobileEnterprise", "WNTM"},
      {"SE", "WNTSE"},
      {"Starter", "WINS"},
      {"MediaCenter", "WINM"},
      {"TabletPC", "WINT"},
      {"Business", "WINB"},
      {"Industry", "WINI"},
      {"ServerStandardEval", "WINSE"},
      {"ServerDatacenterEval", "WINDE"},
      {"EnterpriseEval", "WINEE"},
      {"ServerStandardACor", "WINS"},
      {"IoTEnterpriseS", "WINTEL"},
      {"ServerHomeStandard", "WINSS"},
      {"ServerStorageStandardEva", "WINSS"},
  };
  // A missing product name becomes an empty text, in which none of the searches below finds
  // anything.
  const std::string_view name = product_name.value_or(std::string_view());
  for (const Pair &row : kEditions) {
    // The whole id has to match, so "EnterpriseS" passes the "Enterprise" row and reaches its own.
    if (!equals_ignore_case(id, row.key)) continue;
    if (row.value != nullptr) return row.value;
    // Long-term servicing editions tell channel from branch by name only.
    if (contains(name, "LTSC")) return "WNTLC";
    if (contains(name, "LTSB")) return "WNTLB";
    // The id did have a row, so the search stops here and the storage server test below is not
    // tried.
    return current;
  }
  // Reached only by ids without a row in the table.
  if (contains(name, "Storage Server")) return "WINSS";
  return current;
}

// Several ids share one code, so the text can be less exact than the id: "Enterprise" and
// "ServerEnterprise" both become "WNTE" and read "Enterprise".
const char *edition_text(std::string_view code) {
  static const Pair kTexts[] = {
      {"WNTE", "Enterprise"},
      {"WNTI", "IOT"},
      {"WINE", "Education"},
      {"WNTP", "Professional"},
      {"WNTH", "Home"},
      {"WNTHB", "HomeBasic"},
      {"WNTHP", "HomePremium"},
      {"WNTLC", "Long-term Servicing Channel"},
      {"WNTLB", "Long-term Servicing Branch"},
      {"WNTD", "Datacenter"},
      {"WINEM", "Embedded"},
      {"WINES", "Embedded Standard"},
      {"WINI", "Industry"},
      {"WNTES", "Essentials"},
      {"WINS", "Standard"},
      {"WNTF", "Foundation"},
      {"WNTU", "Ultimate"},
      {"WNTM", "Mobile"},
      {"WNTSE", "Student Edition"},
      {"WINM", "Media Center Edition"},
      {"WINT", "Tablet PC Edition"},
      {"WINB", "Business"},
      {"WINSE", "Standard Evaluation"},
      {"WINDE", "Datacenter Evaluation"},
      {"WINEE", "Enterprise Evaluation"},
      {"WINTEL", "IoT Long Term Servicing Channel"},
      {"WINSS", "Storage server"},
  };
  return lookup(kTexts, code, "Unknown");
}

// Takes the first run of digits and ignores the rest: "Service Pack 3" gives 3, "Service Pack 1,
// v.721" gives 1, and a text without digits gives 0.
int service_pack_number(std::string_view csd) {
  std::size_t i = 0;
  while (i < csd.size() && !std::isdigit(static_cast<unsigned char>(csd[i]))) ++i;
  long long value = 0;
  for (; i < csd.size() && std::isdigit(static_cast<unsigned char>(csd[i])); ++i) {
    value = value * 10 + (csd[i] - '0');
    // Tested after every digit, so value is at most INT_MAX before the next multiplication by 10
    // and cannot overflow a long long. A number too large for int gives 0.
    if (value > INT_MAX) return 0;
  }
  return static_cast<int>(value);
}

std::string platform_text(const std::string &family, const VersionRecord &v, int service_pack) {
  // The family is cut to 255 characters. Three colons, two numbers of up to 10 digits and one of
  // up to 11 characters add at most 34, so all of it fits with the terminator. Windows 7 with
  // service pack 1 gives "Windows 7:6:1:1".
  char text[320];
  std::snprintf(text, sizeof(text), "%.255s:%u:%u:%d", family.c_str(), v.major, v.minor,
                service_pack);
  return text;
}

}  // namespace ko::osid
