// Linux probes of the host inventory: operating system and release, disks,
// hardware (DMI), chassis, names, time zone, language and logged-on users.
// Host files are read under KO_SYSROOT when it is set; a missing source
// gives "N/A" (or the stated default), never a failure.
#include <mntent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ko/ko_system_property.h"
#include "utils/common/ko_alloc.h"
#include "utils/platform/ko_system_property_log.h"
#include "utils/platform/unix/ko_host_command_unix.h"
#include "utils/platform/unix/ko_system_property_nix_internal.h"

// Visibility comes from the declaration in the header.
extern "C" const ko_lang_id_entry_t lang_id_table[] = {
    {"0409", "en_US"}, {"0809", "en_UK"}, {"0411", "ja_JP"}, {"4009", "en_US"}, {nullptr, nullptr},
};

namespace {

constexpr const char kSource[] = "src/utils/platform/unix/ko_system_property_nix";

// The release file paths are named as the host sees them. They go through host_path before being
// opened, so one set of constants serves both a plain run and one with KO_SYSROOT set.
constexpr const char kRedhatRelease[] = "/etc/redhat-release";
constexpr const char kOracleRelease[] = "/etc/oracle-release";
constexpr const char kSuseRelease[] = "/etc/SuSE-release";
constexpr const char kLsbRelease[] = "/etc/lsb-release";
constexpr const char kOsRelease[] = "/etc/os-release";
constexpr const char kSysPurpose[] = "/etc/rhsm/syspurpose/syspurpose.json";
constexpr const char kMountTable[] = "/etc/mtab";
constexpr const char kLoginRecords[] = "/var/run/utmp";
constexpr const char kDmiFolder[] = "/sys/class/dmi/id/";
constexpr const char kChassisType[] = "/sys/class/dmi/id/chassis_type";
constexpr const char kDmidecode[] = "/usr/sbin/dmidecode";
constexpr const char kDpkg[] = "/usr/bin/dpkg";

// Limits both the dmidecode output and the bytes read from the chassis file. The fallback buffer
// in system_property_is_portable_get is sized from it, with one more byte for the terminator.
constexpr std::size_t kChassisReadLimit = 30;
constexpr std::size_t kPackageListLimit = 64u << 20;
// Must not exceed the size of ut_user in the login record, since strnlen is allowed to look at
// this many bytes there.
constexpr std::size_t kUserNameLength = 32;
// Upper bound on the user list text, terminator included, so at most 127 characters are written
// even into a larger buffer.
constexpr std::size_t kUserListSize = 128;

enum OsType { kServer = 0, kClient = 1, kWorkstation = 2 };

// Any value other than kServer and kClient reads as "Workstation", which matches the default that
// type_from_line and read_release_file fall back to.
const char *os_type_text(int type) {
  switch (type) {
    case kServer:
      return "Server";
    case kClient:
      return "Client";
    default:
      return "Workstation";
  }
}

// Writes at most size - 1 characters; nothing for a size of 0.
void put_text(char *out, std::size_t size, const char *text) {
  // A null buffer is accepted and ignored, so the getters below can pass their out and size
  // straight through without checking them first.
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// The field size is deduced from the array type, so this works for real arrays only, not for a
// pointer. Longer text is cut and the field stays terminated.
template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
  std::snprintf(field, N, "%s", text.c_str());
}

bool contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

bool begins(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Tests existence, not readability, so a later read_lines on the same path can still fail. An
// empty result from host_path counts as a missing file.
bool host_file_exists(const char *path) {
  const std::string file = ko::sysprop::host_path(path);
  return !file.empty() && access(file.c_str(), F_OK) == 0;
}

// The lines of a host file; false when it cannot be opened.
bool read_lines(const char *path, std::vector<std::string> &lines) {
  // Cleared before the open, so a caller that reuses one vector for several files never sees lines
  // of the previous file, even when this one fails to open.
  lines.clear();
  std::ifstream in(ko::sysprop::host_path(path));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return true;
}

// The text after the last '='.
std::string value_of(const std::string &line) {
  // A line without '=' comes back whole. For example, "DISTRIB_ID=Ubuntu" gives "Ubuntu".
  const std::size_t eq = line.rfind('=');
  return eq == std::string::npos ? line : line.substr(eq + 1);
}

std::string cut(const std::string &text, std::size_t max) {
  return text.substr(0, max);
}

template <std::size_t N>
void cut_at_line_end(char (&field)[N]) {
  // strcspn gives the length of the text when it holds no line end, so the write then just
  // replaces the terminator with itself. The field must already be terminated.
  field[std::strcspn(field, "\r\n")] = '\0';
}

std::string host_name() {
  char name[KO_SYSPROP_LONG_TEXT] = {0};
  // gethostname need not terminate a name that it cuts. The zeroed buffer and the size less one
  // guarantee a terminator. A failed call and an empty name both give "", which callers treat as
  // no name.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "";
  return name;
}

// The canonical name of the host name, from the resolver.
std::string canonical_name(const std::string &name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from returning the same address once for each type.
  // Only the canonical name of the first entry is used.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return "";
  // The name must be copied before freeaddrinfo, because ai_canonname belongs to the result list.
  std::string canonical =
      result != nullptr && result->ai_canonname != nullptr ? result->ai_canonname : "";
  freeaddrinfo(result);
  return canonical;
}

// Asks the system for its domain name first and falls back to the resolver. There, the part of the
// canonical name after its first dot is taken, so "web01.lab.example" gives "lab.example". When
// neither source has one, the result is the text "(none)", which ko_fqdn_get must filter out
// before building a name.
std::string domain_name() {
  char name[1024] = {0};
  // Linux reports "(none)" when no domain name has been set, so that text is treated like an empty
  // answer and the resolver is tried.
  if (getdomainname(name, sizeof(name) - 1) == 0 && name[0] != '\0' &&
      std::strcmp(name, "(none)") != 0) {
    return name;
  }
  const std::string host = host_name();
  KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE,
                 "calling system_property_domain_name_get::gethostbyname start");
  const std::string canonical = host.empty() ? "" : canonical_name(host);
  KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE,
                 "calling system_property_domain_name_get::gethostbyname ends");
  const std::size_t dot = canonical.find('.');
  if (dot != std::string::npos) return canonical.substr(dot + 1);
  return "(none)";
}

// What pick_release_file learns and read_release_file completes. More than one flag can be set:
// Fedora found through /etc/redhat-release has both redhat and fedora true. name_fixed means that
// the name came from PRETTY_NAME. file points at one of the path constants above, so nothing has
// to be freed.
struct Release {
  int code = KO_SYSPROP_DISTRO_NONE;
  bool redhat = false, suse = false, lsb = false, debian = false, fedora = false;
  bool name_fixed = false;
  std::string name;
  const char *file = nullptr;
};

// The first file that exists decides the family, in the order Red Hat, SUSE, LSB, then os-release.
// The order matters because a host can have several: os-release is commonly present beside the
// others, so it is consulted here only as the last resort.
Release pick_release_file() {
  Release r;
  std::vector<std::string> lines;
  if (host_file_exists(kRedhatRelease)) {
    r.code = KO_SYSPROP_DISTRO_REDHAT;
    r.redhat = true;
    // Oracle Linux also has a redhat-release file, so its own file is preferred for the name while
    // the code stays that of Red Hat.
    r.file = host_file_exists(kOracleRelease) ? kOracleRelease : kRedhatRelease;
    read_lines(kRedhatRelease, lines);
    for (const std::string &line : lines) {
      // Fedora has a redhat-release file too. Its code replaces the Red Hat one and the file goes
      // back to redhat-release, while the redhat flag stays set and still steers type_from_line.
      if (contains(line, "Fedora")) {
        r.code = KO_SYSPROP_DISTRO_FEDORA;
        r.fedora = true;
        r.file = kRedhatRelease;
      }
    }
  } else if (host_file_exists(kSuseRelease)) {
    r.code = KO_SYSPROP_DISTRO_SUSE;
    r.suse = true;
    r.file = kSuseRelease;
  } else if (host_file_exists(kLsbRelease)) {
    r.code = KO_SYSPROP_DISTRO_LSB;
    r.lsb = true;
    r.file = kLsbRelease;
  } else {
    r.file = kOsRelease;
    // Without any release file the distribution stays unknown.
    if (read_lines(kOsRelease, lines)) {
      for (const std::string &line : lines) {
        // Only the PRETTY_NAME line is tested for a distribution. If it names none of the four,
        // the code stays KO_SYSPROP_DISTRO_NONE and the name is left for read_release_file to
        // fill.
        if (!contains(line, "PRETTY_NAME")) continue;
        if (contains(line, "SUSE")) {
          r.code = KO_SYSPROP_DISTRO_SUSE;
          r.suse = true;
        } else if (contains(line, "Amazon")) {
          r.code = KO_SYSPROP_DISTRO_AMAZON;
        } else if (contains(line, "Fedora")) {
          r.code = KO_SYSPROP_DISTRO_FEDORA;
          r.fedora = true;
        } else if (contains(line, "Debian")) {
          r.code = KO_SYSPROP_DISTRO_DEBIAN;
          r.debian = true;
        } else {
          continue;
        }
        r.name = cut(value_of(line), 63);
        r.name_fixed = true;
        break;
      }
    }
  }
  return r;
}

// Guesses the type from case-sensitive substrings, with the SUSE rules tried before the Red Hat
// ones. "CentOS Linux release 7.9 (Core)" on the Red Hat path contains "Core" and gives kServer.
// The result is a first guess that system_property_os_get may replace with better evidence.
int type_from_line(const Release &r, const std::string &line) {
  if (r.suse) return contains(line, "Server") || contains(line, "ES") ? kServer : kWorkstation;
  if (r.redhat) {
    if (contains(line, "Server") || contains(line, "Core")) return kServer;
    return contains(line, "Client") ? kClient : kWorkstation;
  }
  for (const char *word : {"Server", "Enterprise", "AS", "ES", "WS"}) {
    if (contains(line, word)) return kServer;
  }
  return kWorkstation;
}

// The distribution name and type from the first line(s) of the release file.
int read_release_file(Release &r) {
  std::vector<std::string> lines;
  if (!read_lines(r.file, lines)) return kWorkstation;
  // An empty file, or one holding a single blank line, gives the name "N/A" and the default type.
  if (lines.empty() || (lines.size() == 1 && lines[0].empty())) {
    r.name = "N/A";
    return kWorkstation;
  }
  // Holds the line that type_from_line will judge. It is the first line, except in the LSB layout,
  // where it moves to the last line that added to the name.
  std::string last = lines[0];
  if (r.lsb) {
    // The LSB keys are expected in the order ID, RELEASE, CODENAME on the first three lines, and
    // joining stops at the first one out of place. "DISTRIB_ID=Ubuntu", "DISTRIB_RELEASE=22.04"
    // and "DISTRIB_CODENAME=jammy" give "Ubuntu 22.04 jammy".
    if (contains(lines[0], "DISTRIB_ID")) {
      std::string name = value_of(lines[0]);
      if (lines.size() > 1 && contains(lines[1], "DISTRIB_RELEASE")) {
        name += ' ' + value_of(lines[1]);
        last = lines[1];
        if (lines.size() > 2 && contains(lines[2], "DISTRIB_CODENAME")) {
          name += ' ' + value_of(lines[2]);
          last = lines[2];
        }
      }
      r.name = cut(name, 63);
    }
  } else if (r.debian) {
    if (contains(lines[0], "PRETTY_NAME") || contains(lines[0], "NAME") ||
        contains(lines[0], "ID")) {
      r.name = cut(value_of(lines[0]), 63);
    } else if (r.name.empty()) {
      r.name = "N/A";
    }
  } else if (!r.name_fixed) {
    r.name = cut(lines[0], 63);
  }
  return type_from_line(r, last);
}

// A stream from setmntent has to be closed with endmntent. unique_ptr does not call the deleter
// for a null stream, so a failed open needs no special care.
struct MountTableCloser {
  void operator()(FILE *f) const { endmntent(f); }
};

// Mount entries whose sizes the disk section reports: local file systems
// with a block size and a block count.
bool counted_mount(const mntent &entry, struct statfs &fs) {
  const std::string source = entry.mnt_fsname != nullptr ? entry.mnt_fsname : "";
  const std::string type = entry.mnt_type != nullptr ? entry.mnt_type : "";
  // Sources such as "server:/export" and "//server/share" are network mounts. They are rejected
  // before statfs, which could block on a server that does not answer.
  if (contains(source, ":") || begins(source, "//")) return false;
  if (type == "smbfs" || type == "autofs" || contains(type, "nfs")) return false;
  if (entry.mnt_dir == nullptr) return false;
  // The size is asked for at the mapped path, so under KO_SYSROOT it describes the mounted host
  // directory and not the directory of the same name seen by this process.
  const std::string dir = ko::sysprop::host_path(entry.mnt_dir);
  if (dir.empty() || statfs(dir.c_str(), &fs) != 0) return false;
  // Pseudo file systems such as proc report no blocks and drop out here without being listed by
  // type.
  return fs.f_bsize != 0 && fs.f_blocks != 0;
}

// Guards the flag and the four texts below, which are filled by the first system_property_hw_get
// call and reused for the life of the process. Take it before touching any of them.
std::mutex g_hardware_mutex;
bool g_hardware_scanned = false;
char g_hw_uuid[KO_SYSPROP_LONG_TEXT];
char g_hw_product[KO_SYSPROP_LONG_TEXT];
char g_hw_vendor[KO_SYSPROP_LONG_TEXT];
char g_hw_serial[KO_SYSPROP_LONG_TEXT];

}  // namespace

namespace ko::sysprop {

// Splits at the second dot: "5.14.0-362.el9" gives version "5.14" and rest "0-362.el9". With fewer
// than two dots both outputs become "N/A" and the result is false. Each part is cut to 31
// characters.
bool split_kernel_release(const std::string &release, std::string &version, std::string &rest) {
  const std::size_t first = release.find('.');
  // When there is no first dot, npos is passed on as it is, because npos + 1 would wrap to 0 and
  // search from the start.
  const std::size_t second = first == std::string::npos ? first : release.find('.', first + 1);
  if (second == std::string::npos) {
    version = "N/A";
    rest = "N/A";
    return false;
  }
  version = cut(release.substr(0, second), 31);
  rest = cut(release.substr(second + 1), 31);
  return true;
}

// Maps a chassis number to the portable flag: 1 to 3 give "0", 8 to 10 give "1", anything else
// "N/A". strtol stops at the line end, so "10\n" gives 10 and then "1", while text without a
// number gives 0 and then "N/A".
const char *portable_from_chassis_number(const std::string &text) {
  const long type = std::strtol(text.c_str(), nullptr, 10);
  if (type >= 1 && type <= 3) return "0";
  if (type >= 8 && type <= 10) return "1";
  return "N/A";
}

}  // namespace ko::sysprop

extern "C" {

// Builds the section from the release files and uname, then refines the type in steps, where a
// later match replaces an earlier one: release line, dpkg list, os-release variant, system
// purpose. collected is set last, so a call that runs out of memory leaves it 0. The catch also
// keeps the exception from crossing the C interface.
KO_API int system_property_os_get(ko_system_property_os_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    std::memset(section, 0, sizeof(*section));
    put(section->platform, "LINUX");
    put(section->name, "Linux");

    Release release = pick_release_file();
    int type = read_release_file(release);

    utsname names{};
    const bool have_uname = uname(&names) == 0;
    std::string version = "N/A";
    std::string rest = "N/A";
    if (have_uname) ko::sysprop::split_kernel_release(names.release, version, rest);
    put(section->version, version);
    put(section->service_pack, rest);

    // An LSB release file does not tell a desktop from a server, so the installed packages are
    // searched instead. The desktop package is tested first and wins when both are present. If
    // dpkg cannot be run, the earlier guess stands.
    if (release.lsb && host_file_exists(kLsbRelease)) {
      std::string packages;
      int exit_code = -1;
      if (ko::sysprop::run_host_program(kDpkg, {"dpkg", "-l"}, kPackageListLimit, packages,
                                        &exit_code)) {
        if (contains(packages, "ubuntu-desktop")) {
          type = kWorkstation;
        } else if (contains(packages, "ubuntu-server")) {
          type = kServer;
        }
      }
    }
    std::vector<std::string> lines;
    if (release.fedora && read_lines(kOsRelease, lines)) {
      for (const std::string &line : lines) {
        const std::size_t at = line.find("VARIANT_ID=");
        // 11 is the length of "VARIANT_ID=", so a line that ends right after the '=' has no value
        // and is skipped.
        if (at == std::string::npos || at + 11 >= line.size()) continue;
        if (contains(line, "server")) type = kServer;
        if (contains(line, "workstation")) type = kWorkstation;
      }
    }
    // Also reached for Fedora when it was found through redhat-release, since the redhat flag is
    // still set. Each matching line overrides the one before it, so the last match in the file
    // decides.
    if (release.redhat && read_lines(kSysPurpose, lines)) {
      for (const std::string &line : lines) {
        if (contains(line, "Server")) {
          type = kServer;
        } else if (contains(line, "Client")) {
          type = kClient;
        } else if (contains(line, "Workstation")) {
          type = kWorkstation;
        }
      }
    }

    put(section->type, os_type_text(type));
    put(section->build, have_uname ? cut(names.version, 63) : std::string("N/A"));
    put(section->distribution, release.name.empty() ? std::string("N/A") : release.name);
    os_bit_mode_get(section->is_64bit);
    // The texts come from files and from uname and may carry a line end. getline removes '\n' but
    // leaves a '\r', for example.
    cut_at_line_end(section->platform);
    cut_at_line_end(section->name);
    cut_at_line_end(section->type);
    cut_at_line_end(section->version);
    cut_at_line_end(section->service_pack);
    cut_at_line_end(section->build);
    cut_at_line_end(section->distribution);
    section->distribution_code = release.code;
    section->collected = 1;
    return KO_OK;
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// Writes "1" for 64-bit, "0" for 32-bit or "N/A", so out needs room for at least four bytes. The
// size is not passed and cannot be checked here.
KO_API void os_bit_mode_get(char *out) {
  if (out == nullptr) return;
  utsname names{};
  const char *mode = nullptr;
  if (uname(&names) == 0) {
    // "_64" must be tested before "86", because "x86_64" contains both and would otherwise be
    // reported as 32-bit. "i686" matches only the second test.
    if (std::strstr(names.machine, "_64") != nullptr) {
      mode = "1";
    } else if (std::strstr(names.machine, "86") != nullptr) {
      mode = "0";
    }
  }
  // Machine names without either mark, such as "aarch64", are settled by asking sysconf which
  // programming environment is supported.
  if (mode == nullptr) {
    if (sysconf(_SC_V6_LP64_OFF64) == 1) {
      mode = "1";
    } else if (sysconf(_SC_V6_ILP32_OFF32) == 1) {
      mode = "0";
    } else {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "could not get the bit mode");
      mode = "N/A";
    }
  }
  std::memcpy(out, mode, std::strlen(mode) + 1);
}

KO_API void get_service_pack(void) {}

// Fills one row and adds its sizes to the running sums. Sizes are in units of 1048576 bytes:
// 262144 blocks of 4096 bytes give "1024.00". The sums take the unrounded values, so they can
// differ slightly from the sum of the printed rows.
KO_API int add_drive_info(ko_system_property_file_system_t *row, const char *mount_point,
                          uint64_t block_size, uint64_t free_blocks, uint64_t total_blocks,
                          double *total_sum, double *free_sum) {
  if (row == nullptr || mount_point == nullptr || total_sum == nullptr || free_sum == nullptr) {
    return KO_ERROR_BAD_ARGUMENT;
  }
  // Both factors are converted before multiplying, so a large volume cannot overflow 64-bit
  // integer arithmetic.
  const double total =
      static_cast<double>(total_blocks) * static_cast<double>(block_size) / 1048576.0;
  const double free_mb =
      static_cast<double>(free_blocks) * static_cast<double>(block_size) / 1048576.0;
  std::snprintf(row->name, sizeof(row->name), "%s", mount_point);
  std::snprintf(row->total, sizeof(row->total), "%0.2lf", total);
  std::snprintf(row->free, sizeof(row->free), "%0.2lf", free_mb);
  row->reserved = 0;
  *total_sum += total;
  *free_sum += free_mb;
  return KO_OK;
}

// Reads the mount table twice, first to count the rows and then to fill them. Failures still
// return KO_OK, with "N/A" texts, a null row pointer and collected left at 0, so callers must look
// at collected to learn whether there is data.
KO_API int system_property_disk_get(ko_system_property_disk_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The rows of an earlier call are released here, so the section must be zeroed or previously
  // filled on entry. An uninitialised pointer would be passed to free.
  std::free(section->file_systems);
  std::memset(section, 0, sizeof(*section));
  auto unknown = [section] {
    put(section->count, "N/A");
    put(section->total, "N/A");
    put(section->free, "N/A");
  };
  const std::string table = ko::sysprop::host_path(kMountTable);
  std::unique_ptr<FILE, MountTableCloser> first(setmntent(table.c_str(), "r"));
  if (!first) {
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "setmntent to _PATH_MOUNTED failed");
    unknown();
    return KO_OK;
  }
  mntent entry{};
  // Backs the strings that entry points to. Each getmntent_r call overwrites it, so mnt_dir has to
  // be used before the next read.
  char strings[4096];
  struct statfs fs {};
  std::size_t count = 0;
  while (getmntent_r(first.get(), &entry, strings, sizeof(strings)) != nullptr) {
    if (counted_mount(entry, fs)) ++count;
  }
  first.reset();

  std::unique_ptr<FILE, MountTableCloser> second(setmntent(table.c_str(), "r"));
  if (!second) {
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE,
                   "fopen api failed, setting it default zero file systems");
    unknown();
    return KO_OK;
  }
  ko_system_property_file_system_t *rows = nullptr;
  if (count > 0) {
    rows = static_cast<ko_system_property_file_system_t *>(ko::mem_calloc(count, sizeof(*rows)));
    if (rows == nullptr) {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_ERROR,
                     "memory allocation for statfs failed, setting it default zero file systems");
      unknown();
      return KO_OK;
    }
  }
  double total_sum = 0;
  double free_sum = 0;
  std::size_t filled = 0;
  // Mounts can change between the two passes. The bound on count keeps a grown table from writing
  // past the rows, and the reported count is filled, not count, so a shrunken table is reported
  // correctly.
  while (filled < count && getmntent_r(second.get(), &entry, strings, sizeof(strings)) != nullptr) {
    if (!counted_mount(entry, fs)) continue;
    // The row is named with the directory as the mount table gives it, without the KO_SYSROOT
    // prefix, although its sizes were read through the mapped path.
    add_drive_info(&rows[filled++], entry.mnt_dir, fs.f_bsize, fs.f_bfree, fs.f_blocks, &total_sum,
                   &free_sum);
  }
  section->file_systems = rows;
  std::snprintf(section->count, sizeof(section->count), "%d", static_cast<int>(filled));
  std::snprintf(section->total, sizeof(section->total), "%0.2lf", total_sum);
  std::snprintf(section->free, sizeof(section->free), "%0.2lf", free_sum);
  section->collected = 1;
  KO_SYSPROP_LOG(kSource, KO_LOG_SEV_DEBUG,
                 "Total Number of Disk Drives : %s, Total Space: %s and Free Space is: %s",
                 section->count, section->total, section->free);
  return KO_OK;
}

// Reads the first line of a small file. buffer must hold KO_SYSPROP_LONG_TEXT bytes and is set to
// "N/A" first, so it has a usable text on each failure path. The path is opened as given; mapping
// it to the host is up to the caller.
KO_API int read_small_file(const char *path, char *buffer) {
  if (buffer == nullptr) return 0;
  std::strcpy(buffer, "N/A");
  if (path == nullptr) return 0;
  FILE *file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  char text[KO_SYSPROP_LONG_TEXT];
  const std::size_t n = std::fread(text, 1, sizeof(text) - 1, file);
  std::fclose(file);
  text[n] = '\0';
  text[std::strcspn(text, "\r\n")] = '\0';
  // An empty first line or a plain "0" is taken as no value and leaves "N/A" in place. The result
  // is still 1 then, because it tells whether bytes were read, not whether a value was stored.
  if (text[0] != '\0' && std::strcmp(text, "0") != 0) {
    std::memcpy(buffer, text, std::strlen(text) + 1);
  }
  return n > 0;
}

// Reads the four DMI attributes and sets one bit in flags for each file that gave data: with only
// the uuid and the vendor readable, flags is 1 + 4 = 5. The return value is 1 in every case, so
// flags is what tells success. Each output needs KO_SYSPROP_LONG_TEXT bytes, as read_small_file
// demands.
KO_API int umi_hardware_scan(char *uuid, char *product_name, char *vendor, char *serial,
                             int *flags) {
  if (uuid == nullptr || product_name == nullptr || vendor == nullptr || serial == nullptr ||
      flags == nullptr) {
    return 1;
  }
  *flags = 0;
  const struct {
    const char *name;
    char *out;
    int bit;
  } attributes[] = {
      {"product_uuid", uuid, 1},
      {"product_name", product_name, 2},
      {"sys_vendor", vendor, 4},
      {"product_serial", serial, 8},
  };
  for (const auto &attribute : attributes) {
    const std::string path = ko::sysprop::host_path(kDmiFolder) + attribute.name;
    if (read_small_file(path.c_str(), attribute.out)) *flags |= attribute.bit;
  }
  return 1;
}

KO_API int system_property_hw_get(ko_system_property_hardware_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Held for the whole call, so a second thread waits until the first scan is complete and then
  // copies finished texts.
  std::lock_guard<std::mutex> lock(g_hardware_mutex);
  if (!g_hardware_scanned) {
    int flags = 0;
    umi_hardware_scan(g_hw_uuid, g_hw_product, g_hw_vendor, g_hw_serial, &flags);
    // Set whatever the scan found, so unreadable attributes stay "N/A" and are not tried again in
    // this process.
    g_hardware_scanned = true;
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_INFO,
                   "Scanned hardware details: sys_model:%s, sys_manfucaturer=%s, sys_serial=%s, "
                   "uuid=%s",
                   g_hw_product, g_hw_vendor, g_hw_serial, g_hw_uuid);
  }
  std::snprintf(section->serial, sizeof(section->serial), "%s", g_hw_serial);
  std::snprintf(section->manufacturer, sizeof(section->manufacturer), "%s", g_hw_vendor);
  std::snprintf(section->model, sizeof(section->model), "%s", g_hw_product);
  std::snprintf(section->uuid, sizeof(section->uuid), "%s", g_hw_uuid);
  return KO_OK;
}

// No cluster probe is made: the section gets a fixed state text and is marked as collected.
KO_API int system_property_cluster_get(ko_system_property_cluster_t *section) {
  if (section == nullptr) return KO_ERROR_BAD_ARGUMENT;
  system_property_cluster_release(section);
  get_service_pack();
  section->state[0] = '4';
  section->state[1] = '\0';
  section->collected = 1;
  return KO_OK;
}

// Asks dmidecode for the chassis type and falls back to the number in sysfs when the program is
// missing, fails or gives no known type. dmidecode normally needs root, so the fallback matters
// for ordinary users.
KO_API int system_property_is_portable_get(char *out, size_t size) {
  try {
    std::string output;
    int exit_code = -1;
    bool decided = false;
    if (!ko::sysprop::is_host_program(kDmidecode)) {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "dmidecode not installed, falling back.");
    } else if (!ko::sysprop::run_host_program(kDmidecode, {"dmidecode", "--string", "chassis-type"},
                                              kChassisReadLimit, output, &exit_code)) {
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "dmidecode command failed, falling back.");
    } else {
      // For output that is all white space find_last_not_of gives npos, and npos + 1 is 0, so the
      // whole text is erased and the empty test below catches it.
      output.erase(output.find_last_not_of(" \t\r\n") + 1);
      KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "dmidecode chassis type read: %s", output.c_str());
      if (output.empty() || begins(output, "Unknown")) {
        KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "dmidecode returned unknown, falling back.");
      } else {
        // A type that dmidecode names but that is neither a desktop nor a laptop kind is final
        // too: it gives "N/A" without consulting the sysfs number.
        decided = true;
        if (begins(output, "Desktop") || begins(output, "Other")) {
          put_text(out, size, "0");
        } else if (begins(output, "Laptop") || begins(output, "Portable") ||
                   begins(output, "Notebook")) {
          put_text(out, size, "1");
        } else {
          put_text(out, size, "N/A");
        }
      }
    }
    if (!decided) {
      FILE *file = std::fopen(ko::sysprop::host_path(kChassisType).c_str(), "rb");
      if (file == nullptr) {
        KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "except non win & non mac, setting to NA");
        put_text(out, size, "N/A");
      } else {
        char text[kChassisReadLimit + 1];
        const std::size_t n = std::fread(text, 1, kChassisReadLimit, file);
        std::fclose(file);
        text[n] = '\0';
        KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "Fallback chassis type read: %s", text);
        put_text(out, size, ko::sysprop::portable_from_chassis_number(text));
      }
    }
  } catch (const std::bad_alloc &) {
    put_text(out, size, "N/A");
  }
  return KO_OK;
}

KO_API int system_property_domain_name_get(char *out, size_t size) {
  try {
    put_text(out, size, domain_name().c_str());
  } catch (const std::bad_alloc &) {
    put_text(out, size, "N/A");
  }
  return KO_OK;
}

KO_API int system_property_computer_name_get(char *out, size_t size) {
  utsname names{};
  if (uname(&names) != 0) {
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE,
                   "uname call failed for system name, setting it to NA");
    put_text(out, size, "N/A");
    return KO_OK;
  }
  // Keeps the part before the first dot: "web01.lab.example" gives "web01". Without a dot, strcspn
  // gives the full length and the name is unchanged. system_property_host_name_get, in contrast,
  // returns the name uncut.
  names.nodename[std::strcspn(names.nodename, ".")] = '\0';
  put_text(out, size, names.nodename);
  return KO_OK;
}

KO_API int system_property_computer_description_get(char *out, size_t size) {
  put_text(out, size, "N/A");
  return KO_OK;
}

KO_API int system_property_time_zone_info_get(char *out, size_t size) {
  tzset();
  // tzname[0] is the name of standard time, so the result does not change while daylight saving
  // time is in force.
  put_text(out, size, tzname[0] != nullptr ? tzname[0] : "N/A");
  return KO_OK;
}

KO_API int system_property_time_zone_bias_get(char *out, size_t size) {
  tzset();  // localtime_r need not look at TZ again by itself
  const time_t now = time(nullptr);
  tm local{};
  long bias = 0;
  // tm_gmtoff counts seconds east of UTC, while the bias counts minutes to add to local time to
  // reach UTC, hence the sign change. An offset of 3600 gives -60 and one of -18000 gives 300.
  // Daylight saving time is included, because the offset is the one in force now.
  if (localtime_r(&now, &local) != nullptr) bias = -local.tm_gmtoff / 60;
  if (out != nullptr && size > 0) std::snprintf(out, size, "%ld", bias);
  return KO_OK;
}

// Searches LANG for each table fragment in order and takes the first match, so the table order
// matters: "en_US.UTF-8" stops at the first "en_US" row and gives "0409". An unset LANG or one
// without a match gives "0409" as well.
KO_API int system_property_lang_id_get(char *out, size_t size) {
  const char *lang = std::getenv("LANG");
  const char *id = "0409";
  if (lang != nullptr) {
    char value[32];
    std::snprintf(value, sizeof(value), "%s", lang);
    for (const ko_lang_id_entry_t *entry = lang_id_table; entry->lang_id != nullptr; ++entry) {
      if (std::strstr(value, entry->lang_fragment) != nullptr) {
        id = entry->lang_id;
        break;
      }
    }
  }
  put_text(out, size, id);
  return KO_OK;
}

KO_API int system_property_system_time_get(char *out, size_t size) {
  tzset();
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    put_text(out, size, "N/A");
  } else if (out != nullptr && size > 0) {
    // tm_mon counts from 0 and tm_year from 1900, so 0 and 124 are printed as month 01 and year
    // 2024.
    std::snprintf(out, size, "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  }
  return KO_OK;
}

KO_API int system_property_user_name_get(char *out, size_t size) {
  return ko_collect_logged_on_users(out, size, nullptr);
}

KO_API int system_property_host_name_get(char *out, size_t size) {
  const std::string name = host_name();
  if (name.empty()) {
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE,
                   "gethostname api failed or hostname is empty, setting it to NA");
    put_text(out, size, "N/A");
  } else {
    put_text(out, size, name.c_str());
  }
  return KO_OK;
}

// Tries the canonical name from the resolver first. Without one it uses the host name as it is if
// that contains a dot, and otherwise appends the domain name when a real one is known. It returns
// KO_OK throughout, with "N/A" as the text when there is no host name.
KO_API int ko_fqdn_get(const char *address, char *out, size_t size) {
  try {
    const std::string host = host_name();
    if (host.empty()) {
      put_text(out, size, "N/A");
      return KO_OK;
    }
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "calling ko_fqdn_get::gethostbyname start");
    const std::string canonical = canonical_name(host);
    KO_SYSPROP_LOG(kSource, KO_LOG_SEV_TRACE, "calling ko_fqdn_get::gethostbyname ends");
    if (!canonical.empty()) {
      put_text(out, size, canonical.c_str());
      return KO_OK;
    }
    std::string name = host;
    if (name.find('.') == std::string::npos) {
      const std::string domain = domain_name();
      if (!domain.empty() && domain != "N/A" && domain != "(none)") name += '.' + domain;
    }
    put_text(out, size, name.c_str());
  } catch (const std::bad_alloc &) {
    put_text(out, size, "N/A");
  }
  return KO_OK;
}

KO_API int ko_collect_logged_on_users(char *out, size_t size, void *unused) {
  if (out == nullptr || size == 0) return KO_OK;
  try {
    // The login records are read straight from their file, so the
    // process-wide position of the utmpx functions is left alone.
    FILE *file = std::fopen(ko::sysprop::host_path(kLoginRecords).c_str(), "rb");
    if (file == nullptr) {
      put_text(out, size, "N/A");
      return KO_OK;
    }
    std::vector<std::string> names;
    utmpx record{};
    // Reads whole records; a partial one at the end of the file ends the loop.
    while (std::fread(&record, sizeof(record), 1, file) == 1) {
      if (record.ut_type != USER_PROCESS) continue;
      // A name that fills ut_user has no terminator, so its length must be bounded instead of
      // relying on a null byte.
      std::string name(record.ut_user, strnlen(record.ut_user, kUserNameLength));
      bool known = false;
      // A user with several sessions is listed once, at the place of the first record.
      for (const std::string &n : names) known = known || n == name;
      if (!known) names.push_back(std::move(name));
    }
    std::fclose(file);
    std::vector<const char *> pointers;
    // The pointers borrow from the strings in names, so names must not change from here until the
    // copy is done.
    for (const std::string &n : names) pointers.push_back(n.c_str());
    const ko_name_list_t list{pointers.data(), pointers.size()};
    copy_list_to_buffer(&list, out, size);
  } catch (const std::bad_alloc &) {
    put_text(out, size, "N/A");
  }
  return KO_OK;
}

// Joins the names with commas. With size 12 the names limit is 8: "root" and "adm" give
// "root,adm,", "guest" no longer fits, and dots fill the text to "root,adm,..", 11 characters and
// the terminator.
KO_API int copy_list_to_buffer(const ko_name_list_t *list, char *out, size_t size) {
  if (list == nullptr || out == nullptr || size == 0) return KO_ERROR_BAD_ARGUMENT;
  const std::size_t room = std::min(size, kUserListSize);
  out[0] = '\0';
  // With less than five bytes there is no room for a name and the dots, and the subtraction below
  // could wrap around. The text stays empty.
  if (room < 5) return KO_OK;
  // Names fill the text up to four characters before its end; what does not
  // fit is shown as dots.
  const std::size_t names_limit = room - 4;
  std::size_t len = 0;
  bool overflow = false;
  for (std::size_t i = 0; i < list->count; ++i) {
    const char *name = list->names[i] != nullptr ? list->names[i] : "";
    const std::size_t name_len = std::strlen(name);
    if (len + name_len > names_limit) {
      overflow = true;
      // The loop goes on after a name that does not fit, so a shorter one later in the list can
      // still be added.
      continue;
    }
    std::memcpy(out + len, name, name_len);
    len += name_len;
    out[len++] = ',';
  }
  if (overflow) {
    while (len < room - 1) out[len++] = '.';
  } else if (len > 0) {
    // Drops the comma after the last name. When names were left out the comma stays, and the dots
    // follow it.
    --len;
  }
  out[len] = '\0';
  return KO_OK;
}

// n counts from 1 and the result is an index from 0: the second '/' in "a/b/c" gives 3. Null text,
// an n below 1 or too few matches give -1.
KO_API int find_nth_occurance_of(const char *text, char character, int n) {
  if (text == nullptr || n <= 0) return -1;
  int seen = 0;
  for (int i = 0; text[i] != '\0'; ++i) {
    // seen is increased only when the character matches, because && skips its right side
    // otherwise.
    if (text[i] == character && ++seen == n) return i;
  }
  return -1;
}

}  // extern "C"
