// System property sections against fake host trees (release files, mount
// table, login records, DMI chassis type, fake programs), the full
// inventory, and the process-wide logger.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <utmpx.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configurator_test_support.h"
#include "ko/ko_system_property.h"

namespace {

using cfgtest::PrivateNetwork;
using cfgtest::TempRoot;

// Owns one property object for a test, created without a logger and released on scope exit. The
// constructor uses EXPECT because gtest's ASSERT macros return from the function and cannot be
// used in a constructor, so a failed creation is reported but the test body still runs.
struct Object {
  Object() { EXPECT_EQ(ko_system_property_create(&object, nullptr, nullptr), KO_OK); }
  ~Object() { ko_system_property_release(object); }
  ko_system_property_t *object = nullptr;
};

// Builds the login file as raw utmpx structs laid end to end, the layout the C library reads back.
// Each record starts zeroed, so fields not set here are 0 and a short name is padded. A name that
// fills ut_user has no terminator, which that format allows.
void write_logins(const TempRoot &tree, const std::vector<std::pair<short, std::string>> &rows) {
  std::string bytes;
  for (const auto &[type, user] : rows) {
    utmpx record{};
    record.ut_type = type;
    std::strncpy(record.ut_user, user.c_str(), sizeof(record.ut_user));
    bytes.append(reinterpret_cast<const char *>(&record), sizeof(record));
  }
  tree.write("/var/run/utmp", bytes);
}

// One fake host and the operating system section expected from it. The files are path and content
// pairs written below the test's root, so a case can combine a release file with a second file
// that decides the type.
struct OsCase {
  const char *label;
  std::vector<std::pair<const char *, const char *>> files;
  const char *dpkg_output;  // nullptr: no dpkg program
  const char *distribution;
  int code;
  const char *type;
};

TEST(OperatingSystem, ReleaseFilesGiveDistributionCodeAndType) {
  // The cases also fix which source wins. With both ubuntu-server and ubuntu-desktop installed the
  // type is Workstation, so the desktop package outweighs the server one. A Fedora host has a
  // redhat-release file too, yet must get its own code. Text taken from PRETTY_NAME keeps its
  // quotes. An empty lsb-release still selects the LSB code, with N/A as the distribution, while
  // no file at all gives the NONE code.
  const std::vector<OsCase> cases = {
      {"lsb server",
       {{"/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n"}},
       "ii  ubuntu-server  1.481  amd64  The Ubuntu Server system\n",
       "Ubuntu 22.04 jammy",
       KO_SYSPROP_DISTRO_LSB,
       "Server"},
      {"lsb desktop",
       {{"/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n"}},
       "ii  ubuntu-server 1\nii  ubuntu-desktop 1\n",
       "Ubuntu 22.04 jammy",
       KO_SYSPROP_DISTRO_LSB,
       "Workstation"},
      {"red hat core",
       {{"/etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"}},
       nullptr,
       "CentOS Linux release 7.9.2009 (Core)",
       KO_SYSPROP_DISTRO_REDHAT,
       "Server"},
      {"red hat purpose",
       {{"/etc/redhat-release", "Red Hat Enterprise Linux release 9.2 (Plow)\n"},
        {"/etc/rhsm/syspurpose/syspurpose.json",
         "{\n  \"role\": \"Red Hat Enterprise Linux "
         "Client\"\n}\n"}},
       nullptr,
       "Red Hat Enterprise Linux release 9.2 (Plow)",
       KO_SYSPROP_DISTRO_REDHAT,
       "Client"},
      {"fedora server",
       {{"/etc/redhat-release", "Fedora release 38 (Thirty Eight)\n"},
        {"/etc/os-release", "NAME=\"Fedora Linux\"\nVARIANT_ID=server\n"}},
       nullptr,
       "Fedora release 38 (Thirty Eight)",
       KO_SYSPROP_DISTRO_FEDORA,
       "Server"},
      {"suse",
       {{"/etc/SuSE-release", "SUSE Linux Enterprise Server 12 (x86_64)\nVERSION = 12\n"}},
       nullptr,
       "SUSE Linux Enterprise Server 12 (x86_64)",
       KO_SYSPROP_DISTRO_SUSE,
       "Server"},
      {"debian",
       {{"/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian\"\n"}},
       nullptr,
       "\"Debian GNU/Linux 12 (bookworm)\"",
       KO_SYSPROP_DISTRO_DEBIAN,
       "Workstation"},
      {"amazon",
       {{"/etc/os-release", "NAME=\"Amazon Linux\"\nPRETTY_NAME=\"Amazon Linux 2\"\n"}},
       nullptr,
       "\"Amazon Linux 2\"",
       KO_SYSPROP_DISTRO_AMAZON,
       "Workstation"},
      {"empty lsb file",
       {{"/etc/lsb-release", ""}},
       nullptr,
       "N/A",
       KO_SYSPROP_DISTRO_LSB,
       "Workstation"},
      {"no release files", {}, nullptr, "N/A", KO_SYSPROP_DISTRO_NONE, "Workstation"},
  };
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  for (const OsCase &c : cases) {
    SCOPED_TRACE(c.label);
    // A new tree for each case keeps one case's release files from being found by the next, which
    // would change the distribution code.
    TempRoot tree;
    for (const auto &[path, content] : c.files) tree.write(path, content);
    if (c.dpkg_output != nullptr) {
      // The quoted END marker stops the shell from expanding anything in the package list. The
      // list must end in a newline, as the ones above do, or END would not stand on its own line
      // and close the here-document.
      tree.script("/usr/bin/dpkg", std::string("cat <<'END'\n") + c.dpkg_output + "END\n");
    }
    ko_system_property_os_t os{};
    ASSERT_EQ(system_property_os_get(&os), KO_OK);
    EXPECT_STREQ(os.distribution, c.distribution);
    EXPECT_EQ(os.distribution_code, c.code);
    EXPECT_STREQ(os.type, c.type);
    EXPECT_STREQ(os.platform, "LINUX");
    EXPECT_STREQ(os.name, "Linux");
    // The version must be a leading part of the running kernel's release that stops just before a
    // dot. For a release of 6.8.0-31 both 6 and 6.8 would pass, but 6.8.0 would not, since a dash
    // follows it.
    EXPECT_EQ(std::string(names.release).rfind(std::string(os.version) + ".", 0), 0u);
    EXPECT_EQ(os.collected, 1);
  }
}

TEST(Disks, RemoteAndAutomountedFileSystemsAreNotCounted) {
  TempRoot tree;
  tree.folder("/data");
  // Seven rows of which two count. The nfs4, cifs, autofs and smbfs rows are dropped by type, and
  // /missing is dropped because no such folder exists in the tree. That leaves / and /data, so
  // tmpfs is counted like a disk.
  tree.write("/etc/mtab",
             "/dev/sda1 / ext4 rw 0 0\n"
             "server:/export /mnt/nfs nfs4 rw 0 0\n"
             "//srv/share /mnt/smb cifs rw 0 0\n"
             "auto.misc /mnt/auto autofs rw 0 0\n"
             "share /mnt/smbfs smbfs rw 0 0\n"
             "tmpfs /data tmpfs rw 0 0\n"
             "/dev/sdb1 /missing ext4 rw 0 0\n");
  ko_system_property_disk_t disk{};
  ASSERT_EQ(system_property_disk_get(&disk), KO_OK);
  // These are ASSERTs because the lines after them index two rows; going on with a null or shorter
  // array would read invalid memory.
  ASSERT_EQ(disk.collected, 1);
  ASSERT_STREQ(disk.count, "2");
  ASSERT_NE(disk.file_systems, nullptr);
  EXPECT_STREQ(disk.file_systems[0].name, "/");
  EXPECT_STREQ(disk.file_systems[1].name, "/data");
  const double sum = std::atof(disk.file_systems[0].total) + std::atof(disk.file_systems[1].total);
  // The texts carry two decimals. With rounding, each of the two rows and the total can be off by
  // 0.005, together 0.015, so the tolerance is 0.02 and not zero.
  EXPECT_NEAR(std::atof(disk.total), sum, 0.02);
  EXPECT_GT(std::atof(disk.total), 0.0);
  EXPECT_LE(std::atof(disk.free), std::atof(disk.total));

  // Collecting again frees the old rows; a missing table gives N/A.
  tree.remove("/etc/mtab");
  ASSERT_EQ(system_property_disk_get(&disk), KO_OK);
  // The call returned KO_OK although the mount table is gone, so a caller has to look at
  // collected, not at the return code, to know whether there are rows.
  EXPECT_EQ(disk.collected, 0);
  EXPECT_EQ(disk.file_systems, nullptr);
  EXPECT_STREQ(disk.count, "N/A");
  EXPECT_STREQ(disk.total, "N/A");
  EXPECT_STREQ(disk.free, "N/A");
}

TEST(Disks, DriveRowsAreInMegabytes) {
  ko_system_property_file_system_t row{};
  double total = 1.0, free_sum = 0.5;
  // The numbers are block size, free blocks and total blocks: 4096 * 1024 bytes is 4.00 MB in
  // total and 4096 * 256 is 1.00 MB free. The two sums are added to, not overwritten, so 1.0
  // becomes 5.0 and 0.5 becomes 1.5; a caller must set them before the first drive.
  ASSERT_EQ(add_drive_info(&row, "/srv", 4096, 256, 1024, &total, &free_sum), KO_OK);
  EXPECT_STREQ(row.name, "/srv");
  EXPECT_STREQ(row.total, "4.00");
  EXPECT_STREQ(row.free, "1.00");
  EXPECT_DOUBLE_EQ(total, 5.0);
  EXPECT_DOUBLE_EQ(free_sum, 1.5);
}

TEST(LoggedOnUsers, UserProcessesAreListedOnceAndLongListsEndInDots) {
  TempRoot tree;
  // Only USER_PROCESS records count, which drops carol and dave, and the second alice is a
  // duplicate. The names keep the order of their first record.
  write_logins(tree, {{USER_PROCESS, "alice"},
                      {LOGIN_PROCESS, "carol"},
                      {USER_PROCESS, "bob"},
                      {USER_PROCESS, "alice"},
                      {DEAD_PROCESS, "dave"}});
  char out[128];
  ASSERT_EQ(ko_collect_logged_on_users(out, sizeof(out), nullptr), KO_OK);
  EXPECT_STREQ(out, "alice,bob");

  std::vector<std::pair<short, std::string>> many;
  // Nine names of 23 characters and eight commas need 215 characters, but the buffer holds 127 and
  // the terminator. The text is therefore cut and filled up with dots.
  for (int i = 0; i < 9; ++i) {
    many.emplace_back(USER_PROCESS, "user_with_a_long_name_" + std::to_string(i));
  }
  write_logins(tree, many);
  ASSERT_EQ(ko_collect_logged_on_users(out, sizeof(out), nullptr), KO_OK);
  const std::string text = out;
  EXPECT_EQ(text.size(), 127u);
  const std::size_t dots = text.find_last_not_of('.');
  ASSERT_NE(dots, std::string::npos);
  // The last character before the dots must be a comma, so the cut falls between names and no
  // partial name is shown. Five names with their commas take 120 characters, which leaves room for
  // 7 dots.
  EXPECT_EQ(text[dots], ',');
  EXPECT_EQ(text.rfind("user_with_a_long_name_0,", 0), 0u);

  // A smaller output is never overrun.
  char small[24];
  // The call is told 16 although the array has 24 bytes. The fill makes a write past the given
  // size visible: 15 characters and the terminator use indexes 0 to 15, so index 16 must still
  // hold its x.
  std::memset(small, 'x', sizeof(small));
  ASSERT_EQ(ko_collect_logged_on_users(small, 16, nullptr), KO_OK);
  EXPECT_EQ(std::strlen(small), 15u);
  EXPECT_EQ(small[16], 'x');

  tree.remove("/var/run/utmp");
  ASSERT_EQ(ko_collect_logged_on_users(out, sizeof(out), nullptr), KO_OK);
  EXPECT_STREQ(out, "N/A");
}

TEST(LoggedOnUsers, JoinAndOccurrenceHelpers) {
  const char *names[] = {"a", "bb", "ccc"};
  const ko_name_list_t list{names, 3};
  char out[128];
  ASSERT_EQ(copy_list_to_buffer(&list, out, sizeof(out)), KO_OK);
  EXPECT_STREQ(out, "a,bb,ccc");
  EXPECT_EQ(copy_list_to_buffer(nullptr, out, sizeof(out)), KO_ERROR_BAD_ARGUMENT);
  // Occurrences are counted from 1 and the result is an index from 0: the dots of a.b.c are at 1
  // and 3, so the second gives 3. A third dot does not exist, and that gives -1, as a null text
  // does.
  EXPECT_EQ(find_nth_occurance_of("a.b.c", '.', 2), 3);
  EXPECT_EQ(find_nth_occurance_of("a.b.c", '.', 3), -1);
  EXPECT_EQ(find_nth_occurance_of(nullptr, '.', 1), -1);
}

TEST(Portable, ProgramsRunByAbsolutePathWithAFixedEnvironment) {
  TempRoot tree;
  const std::string env_file = tree.path("/env.txt");
  // The fake program saves the environment it was started with, so the test can examine it
  // afterwards, and then prints a chassis name that counts as portable. The decoy below prints
  // Desktop, which would turn the result into 0.
  tree.script("/usr/sbin/dmidecode", "env > '" + env_file + "'\necho Notebook\n");
  // A program of the same name found first through the caller's PATH is
  // never run.
  tree.script("/decoy/dmidecode", "echo Desktop\n");
  // The value is copied because setenv may invalidate the pointer that getenv returned. The
  // variables are restored before the result is examined, so a failed check does not leave the
  // decoy in PATH for later tests.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (tree.path("/decoy") + ":" + old_path).c_str(), 1);
  setenv("KO_TEST_SECRET", "leak", 1);

  char out[4];
  EXPECT_EQ(system_property_is_portable_get(out, sizeof(out)), KO_OK);
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("KO_TEST_SECRET");
  EXPECT_STREQ(out, "1");
  const std::string env = cfgtest::read_file(env_file);
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << env;
  EXPECT_EQ(env.find("KO_TEST_SECRET"), std::string::npos) << env;
}

TEST(Portable, UnknownOrMissingDmidecodeFallsBackToTheChassisTypeFile) {
  // The chassis file is read when the program is absent or prints Unknown or an empty line.
  // Desktop with chassis 10 stays 0, so a recognized answer wins over the file. Tower with chassis
  // 10 gives N/A and not 1, so another name ends the search without a fallback. From the file, 9
  // and 10 give 1, 3 gives 0 and 13 gives N/A; a trailing newline does no harm.
  const struct {
    const char *dmidecode;  // nullptr: not installed
    const char *chassis;    // nullptr: no file
    const char *portable;
  } cases[] = {
      {"Desktop", "10", "0"}, {"Laptop", nullptr, "1"},
      {"Tower", "10", "N/A"}, {"Unknown", "3", "0"},
      {"", "9", "1"},         {nullptr, "10\n", "1"},
      {nullptr, "13", "N/A"}, {nullptr, nullptr, "N/A"},
  };
  for (const auto &c : cases) {
    TempRoot tree;
    if (c.dmidecode != nullptr) {
      tree.script("/usr/sbin/dmidecode", std::string("printf '%s\\n' '") + c.dmidecode + "'\n");
    }
    if (c.chassis != nullptr) tree.write("/sys/class/dmi/id/chassis_type", c.chassis);
    char out[4];
    system_property_is_portable_get(out, sizeof(out));
    EXPECT_STREQ(out, c.portable) << (c.dmidecode ? c.dmidecode : "-") << " / "
                                  << (c.chassis ? c.chassis : "-");
  }
}

TEST(Misc, LanguageTimeAndFixedTexts) {
  // An unlisted language such as de_DE and an unset LANG both end at 0409, the same id as en_US,
  // so that value alone does not prove the language was recognized.
  const struct {
    const char *lang;  // nullptr: unset
    const char *id;
  } cases[] = {{"ja_JP.UTF-8", "0411"},
               {"en_UK", "0809"},
               {"en_US.utf8", "0409"},
               {"de_DE.UTF-8", "0409"},
               {nullptr, "0409"}};
  const char *old_lang = std::getenv("LANG");
  // Copied before the loop changes LANG, since setenv may overwrite the text behind old_lang.
  // Afterwards that pointer is only compared with null, to tell an unset variable from an empty
  // one.
  const std::string saved = old_lang != nullptr ? old_lang : "";
  for (const auto &c : cases) {
    if (c.lang != nullptr) {
      setenv("LANG", c.lang, 1);
    } else {
      unsetenv("LANG");
    }
    char id[32], code[32];
    system_property_lang_id_get(id, sizeof(id));
    system_property_lang_code_get(code, sizeof(code));
    EXPECT_STREQ(id, c.id) << (c.lang ? c.lang : "unset");
    EXPECT_STREQ(code, c.id);
  }
  if (old_lang != nullptr) {
    setenv("LANG", saved.c_str(), 1);
  } else {
    unsetenv("LANG");
  }

  const char *old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "EST5EDT", 1);
  char text[128];
  system_property_time_zone_info_get(text, sizeof(text));
  // The zone's standard name is expected at any time of year, even when daylight time is in force
  // and the current name would be EDT.
  EXPECT_STREQ(text, "EST");
  // POSIX zone offsets count westward, so UTC-2 is two hours ahead of UTC. The bias is the minutes
  // to add to local time to reach UTC, hence -120.
  setenv("TZ", "UTC-2", 1);
  system_property_time_zone_bias_get(text, sizeof(text));
  EXPECT_STREQ(text, "-120");
  if (old_tz != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library keeps the zone it last read, so the restored TZ has to be loaded again before
  // later code formats local time.
  tzset();

  system_property_system_time_get(text, sizeof(text));
  EXPECT_EQ(std::strlen(text), 19u);  // MM/DD/YYYY hh:mm:ss
  EXPECT_EQ(text[2], '/');
  char four[4];
  system_property_ipx_addr_get(four, sizeof(four));
  EXPECT_STREQ(four, "N/A");
  system_property_computer_description_get(text, sizeof(text));
  EXPECT_STREQ(text, "N/A");
  char tiny[2];
  system_property_computer_description_get(tiny, sizeof(tiny));  // bounded
  EXPECT_STREQ(tiny, "N");
  os_bit_mode_get(four);
  EXPECT_TRUE(std::strcmp(four, "1") == 0 || std::strcmp(four, "0") == 0) << four;
}

// Makes a private host name and network for the life of the object.
class PrivateHost {
 public:
  // The network comes first, and without it the host name is left alone. The current UTS namespace
  // is opened before unshare because that descriptor is the only way back; if it cannot be opened,
  // nothing is unshared.
  PrivateHost() {
    if (!net_.ok()) return;
    uts_ = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
    ok_ = uts_ >= 0 && unshare(CLONE_NEWUTS) == 0;
  }
  // Goes back only if the namespace was really left, but closes the descriptor in either case.
  // This body runs before net_ is destroyed, so the two namespaces are undone in the reverse of
  // their order of creation.
  ~PrivateHost() {
    if (uts_ >= 0) {
      if (ok_) setns(uts_, CLONE_NEWUTS);
      close(uts_);
    }
  }
  bool ok() const { return ok_; }
  const std::string &reason() const {
    static const std::string uts = "cannot make a private host name";
    return net_.ok() ? uts : net_.reason();
  }

 private:
  // Declared first so that it is constructed before the constructor body asks whether it is ok.
  PrivateNetwork net_;
  int uts_ = -1;
  bool ok_ = false;
};

TEST(Inventory, EverySectionFromAFakeHost) {
  PrivateHost host;
  CFGTEST_REQUIRE_NAMESPACE(host);
  const std::string name = "box.example.test";
  // Changes only the private UTS namespace, so it must come after the namespace check above;
  // otherwise it would rename the real machine.
  ASSERT_EQ(sethostname(name.c_str(), name.size()), 0);
  ASSERT_TRUE(PrivateNetwork::ip("link set lo up"));
  ASSERT_TRUE(PrivateNetwork::veth("v0", "v1"));
  ASSERT_TRUE(PrivateNetwork::ip("link set v0 address 02:00:00:00:00:07"));
  ASSERT_TRUE(PrivateNetwork::ip("addr add 192.0.2.10/24 dev v0"));

  TempRoot tree;
  tree.write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  tree.write("/etc/mtab", "/dev/sda1 / ext4 rw 0 0\n");
  tree.write("/sys/class/dmi/id/chassis_type", "9\n");
  write_logins(tree, {{USER_PROCESS, "alice"}});

  Object o;
  ASSERT_EQ(ko_system_property_scan(o.object), KO_OK);
  const ko_system_property_cpu_t *cpu = ko_system_property_cpu_get(o.object, 0);
  EXPECT_STRNE(cpu->model, "N/A");
  EXPECT_GT(std::atoi(cpu->count), 0);
  EXPECT_STREQ(cpu->reserved, "N/A");
  const ko_system_property_memory_t *memory = ko_system_property_memory_get(o.object, 0);
  EXPECT_GT(std::strtoull(memory->total, nullptr, 10), 0u);
  EXPECT_GE(std::strtoull(memory->total, nullptr, 10), std::strtoull(memory->free, nullptr, 10));
  const ko_system_property_os_t *os = ko_system_property_os_get(o.object, 0);
  EXPECT_EQ(os->distribution_code, KO_SYSPROP_DISTRO_DEBIAN);
  const ko_system_property_misc_t *misc = ko_system_property_misc_get(o.object, 0);
  EXPECT_EQ(misc->collected, 1);
  EXPECT_STREQ(misc->computer_name, "box");
  EXPECT_STREQ(misc->host_name, "box.example.test");
  // The tree has no dmidecode, so this comes from the chassis type 9 written above.
  EXPECT_STREQ(misc->is_portable, "1");
  EXPECT_STREQ(misc->user_names, "alice");
  EXPECT_STREQ(misc->ipx_address, "N/A");
  EXPECT_STREQ(ko_system_property_disk_get(o.object, 0)->count, "1");
  const ko_system_property_network_t *network = ko_system_property_network_get(o.object, 0);
  EXPECT_STREQ(network->address, "192.0.2.10");
  EXPECT_STREQ(network->subnet, "192.0.2.0");
  EXPECT_STREQ(network->subnet_mask, "255.255.255.0");
  EXPECT_STREQ(network->mac_text, "020000000007");
  EXPECT_STREQ(network->fqdn, "box.example.test");
  EXPECT_STREQ(ko_system_property_cluster_get(o.object, 0)->state, "4");
  EXPECT_EQ(ko_system_property_cluster_get(o.object, 0)->name, nullptr);
}

TEST(Inventory, MissingSourcesGiveNA) {
  TempRoot tree;  // nothing in it
  Object o;
  // The result is not checked; what matters here is that every text checked below reads N/A when
  // its source is missing.
  ko_system_property_scan(o.object);
  const ko_system_property_os_t *os = ko_system_property_os_get(o.object, 0);
  EXPECT_STREQ(os->distribution, "N/A");
  EXPECT_EQ(os->distribution_code, KO_SYSPROP_DISTRO_NONE);
  const ko_system_property_disk_t *disk = ko_system_property_disk_get(o.object, 0);
  EXPECT_STREQ(disk->count, "N/A");
  EXPECT_STREQ(disk->total, "N/A");
  const ko_system_property_misc_t *misc = ko_system_property_misc_get(o.object, 0);
  EXPECT_STREQ(misc->is_portable, "N/A");
  EXPECT_STREQ(misc->user_names, "N/A");
  EXPECT_EQ(ko_system_property_cpu_get(nullptr, 0), nullptr);
  EXPECT_EQ(ko_system_property_scan(nullptr), KO_ERROR_BAD_ARGUMENT);
}

TEST(SystemPropertyLogger, TheGlobalHoldsAReferenceAndFollowsTheObjectsAlive) {
  TempRoot tree;  // no dmidecode: the portable probe traces its fallback
  // Declared before the objects are created and destroyed after both are released, so the
  // destroyed flags and message counts can still be read once the loggers have lost their last
  // reference.
  cfgtest::CountingLogger first, second;
  ko_system_property_t *a = nullptr;
  ko_system_property_t *b = nullptr;
  ASSERT_EQ(ko_system_property_create(&a, nullptr, first.logger()), KO_OK);
  ASSERT_EQ(ko_system_property_create(&b, nullptr, second.logger()), KO_OK);
  // Gives up the test's own references. From here the loggers live only through what the objects
  // and the global hold, which makes the destroyed flags below show exactly when those are
  // dropped.
  ko_logger_dec_ref(first.logger());  // the objects keep them alive
  ko_logger_dec_ref(second.logger());
  EXPECT_EQ(g_system_property_logger, second.logger());
  EXPECT_FALSE(second.destroyed);

  ko_system_property_release(b);
  // Destruction at this point needs both b and the global to have let go of the logger. The global
  // then falls back to the logger of the object still alive instead of becoming null.
  EXPECT_TRUE(second.destroyed);
  EXPECT_EQ(g_system_property_logger, first.logger());  // a still logs
  // No scan ran before this, so the getter has to collect the section itself for the portable
  // probe to trace anything. The message must reach the first logger, and the second must never
  // have received one.
  ko_system_property_misc_get(a, 0);
  EXPECT_GT(first.messages.load(), 0);
  EXPECT_EQ(second.messages.load(), 0);

  ko_system_property_release(a);
  EXPECT_EQ(g_system_property_logger, nullptr);
  EXPECT_TRUE(first.destroyed);
}

}  // namespace
