// The Windows operating-system and hardware sections over replaced version,
// registry and WMI calls, and the stored OS type read through an agent
// context whose configurator and datastore are stand-ins. Wine reports only
// the version its prefix is set to and answers few WMI classes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ko/ko_configurator.h"
#include "ko/ko_context.h"
#include "ko/ko_datastore.h"
#include "ko/ko_system_property.h"
#include "utils/platform/win/ko_system_property_win.h"
#include "utils/platform/win/ko_wmi_query_win.h"

namespace {

// Feeds invented version, registry, WMI and datastore answers to the operating-system and hardware
// sections and checks the texts they fill in. A test sets up a World, and the fakes installed by
// SetUp read it through g_world. The stored OS type takes a longer way: the section gets a
// context, finds the configurator registered there, asks it for the agent datastore and reads the
// value through ds_get. The code under test keeps values for the process, so they must be
// forgotten between tests and before a changed World can show.
struct World {
  ko::osid::VersionRecord version;
  std::wstring service_pack;
  std::map<std::wstring, std::wstring> registry;  // "key|value" -> text
  bool wmi = true;
  std::wstring caption;
  std::wstring serial;
  std::vector<ko::wmi::Object> hardware;
  const char *stored = nullptr;
  std::vector<std::string> stored_paths;
};
// The replaced calls carry no test state of their own, so this must point to the fixture's World
// before one of them runs.
World *g_world = nullptr;

bool fake_version(ko::osid::VersionRecord &record, std::wstring &sp) {
  record = g_world->version;
  sp = g_world->service_pack;
  return true;
}
// Joins key and value name with "|" to form the map key. The match is exact, case included, and a
// missing entry reports failure without touching out.
bool fake_registry(const wchar_t *key, const wchar_t *value, std::wstring &out) {
  const auto found = g_world->registry.find(std::wstring(key) + L"|" + value);
  if (found == g_world->registry.end()) return false;
  out = found->second;
  return true;
}
bool fake_wow64() {
  return true;
}

ko::wmi::Value text(const std::wstring &t) {
  ko::wmi::Value v;
  v.type = 8;  // VT_BSTR
  v.text = t;
  return v;
}
// Recognises a query by a word in its text and answers with one row. If several words occur, the
// last match stays. Clearing out first means that a failed query leaves no old rows behind.
bool fake_wmi(const wchar_t *query, const std::vector<std::wstring> &,
              std::vector<ko::wmi::Object> &out) {
  out.clear();
  if (!g_world->wmi) return false;
  const std::wstring q(query);
  if (q.find(L"Caption") != std::wstring::npos) out = {{text(g_world->caption)}};
  if (q.find(L"SerialNumber") != std::wstring::npos) out = {{text(g_world->serial)}};
  if (q.find(L"ComputerSystemProduct") != std::wstring::npos) out = g_world->hardware;
  return true;
}

// ---- the agent context's configurator and agent datastore ----
int ds_get(ko_ds_t *, const char *path, const char *key, ko_vartype_t wanted,
           ko_variant_t **value) {
  // Recorded before the answer is decided, so a test can see lookups that found nothing. No
  // separator is added between path and key.
  g_world->stored_paths.push_back(std::string(path) + key);
  // A value exists only as a string; asking for another type is answered as if nothing were
  // stored.
  if (g_world->stored == nullptr || wanted != KO_VARTYPE_STRING) return KO_ERROR_NOT_FOUND;
  return ko_variant_create_from_string(g_world->stored, std::strlen(g_world->stored), value);
}
const ko_ds_methods_t kDsMethods = {nullptr, ds_get, nullptr, nullptr, nullptr, nullptr, nullptr};
ko_ds_t g_ds = {&kDsMethods, &g_ds};

int get_datastore(ko_configurator_t *, ko_configurator_datastore_kind_t kind,
                  ko_configurator_datastore_t *out) {
  // Kinds other than the agent's succeed with a null datastore.
  out->datastore = kind == KO_CONFIGURATOR_DB_AGENT ? &g_ds : nullptr;
  out->db = nullptr;
  return KO_OK;
}
const ko_configurator_methods_t kConfiguratorMethods = {get_datastore, nullptr, nullptr};

// Ends in the "|" that fake_registry puts between key and value, so tests only append the value
// name.
constexpr const wchar_t kCurrent[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion|";
constexpr const wchar_t kOptions[] = L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions|";

class OsIdentificationWin : public testing::Test {
 protected:
  void SetUp() override {
    g_world = &world;
    auto &a = ko::oswin::api();
    a.version = fake_version;
    a.registry_text = fake_registry;
    a.has_wow64 = fake_wow64;
    ko::wmi::api().run = fake_wmi;
    // Without this, values kept from an earlier test would be returned and this test's World would
    // not be asked.
    ko::oswin::forget_process_values();
    configurator.methods = &kConfiguratorMethods;
    configurator.data = &configurator;
    ASSERT_EQ(ko_context_create(&context), KO_OK);
    // The name is how the code under test finds the configurator, so it must match exactly.
    ASSERT_EQ(ko_context_set_object_info(context, "ko.object.ko.configurator", &configurator),
              KO_OK);
  }
  void TearDown() override {
    ko_context_release(context);
    ko::oswin::reset_api();
    ko::wmi::reset_api();
    // Drops what was learned from the fakes, so that tests running later in this process do not
    // see it.
    ko::oswin::forget_process_values();
    g_world = nullptr;
  }
  // Sets up a 10.0 workstation. Windows 10 and 11 share these numbers, so a test still has to
  // supply a caption or a stored type to get a name.
  void workstation(unsigned build) {
    world.version.platform_id = ko::osid::kPlatformNt;
    world.version.major = 10;
    world.version.minor = 0;
    world.version.build = build;
    world.version.extended = true;
    world.version.product_type = 1;
    world.registry[std::wstring(kOptions) + L"ProductType"] = L"WinNT";
  }
  ko_system_property_os_t collect() {
    ko_system_property_os_t section;
    // EXPECT and not ASSERT, because a fatal check cannot be used in a function that returns a
    // value.
    EXPECT_EQ(system_property_os_get(&section, context), KO_OK);
    return section;
  }
  World world;
  ko_configurator_t configurator = {};
  void *context = nullptr;
};

TEST_F(OsIdentificationWin, Windows11Workstation) {
  workstation(22631);
  world.caption = L"Microsoft Windows 11 Pro";
  world.serial = L"00330-80000-00000-AA123";
  world.registry[std::wstring(kCurrent) + L"EditionID"] = L"Professional";
  const ko_system_property_os_t os = collect();
  EXPECT_STREQ(os.name, "Windows 11");
  EXPECT_STREQ(os.type, "Workstation");
  EXPECT_STREQ(os.version, "10.0");
  EXPECT_STREQ(os.build, "22631");
  EXPECT_STREQ(os.platform, "Windows 11:10:0:0");
  EXPECT_STREQ(os.distribution, "00330-80000-00000-AA123");
  EXPECT_STREQ(os.is_64bit, "1");
  EXPECT_STREQ(os.edition, "Professional");
  EXPECT_STREQ(os.edition_code, "WNTP");
  EXPECT_EQ(os.collected, 1);
  EXPECT_TRUE(world.stored_paths.empty());  // WMI answered
}

TEST_F(OsIdentificationWin, Server2019TakesItsRegistryName) {
  workstation(17763);
  // Turns the workstation record into a server; the registry's product type has to be changed
  // along with it.
  world.version.product_type = 3;
  world.registry[std::wstring(kOptions) + L"ProductType"] = L"ServerNT";
  world.registry[std::wstring(kCurrent) + L"InstallationType"] = L"Server";
  world.registry[std::wstring(kCurrent) + L"ProductName"] = L"Windows Server 2019 Standard";
  world.registry[std::wstring(kCurrent) + L"EditionID"] = L"ServerStandard";
  world.caption = L"Microsoft Windows Server 2019 Standard";
  const ko_system_property_os_t os = collect();
  // The registry's product name, not the caption, which would begin with "Microsoft".
  EXPECT_STREQ(os.name, "Windows Server 2019 Standard");
  EXPECT_STREQ(os.type, "Server");
  EXPECT_STREQ(os.edition, "Standard");
  EXPECT_STREQ(os.edition_code, "WINS");
}

TEST_F(OsIdentificationWin, WithoutWmiTheStoredOsTypeDecides) {
  workstation(19045);
  world.wmi = false;
  world.stored = "Microsoft Windows 11 Enterprise";
  const ko_system_property_os_t os = collect();
  // The name comes out of the longer stored text, and build 19045 does not influence it.
  EXPECT_STREQ(os.name, "Windows 11");
  EXPECT_STREQ(os.distribution, "N/A");  // the serial comes from WMI too
  ASSERT_FALSE(world.stored_paths.empty());
  EXPECT_EQ(world.stored_paths.front(),
            "AGENT\\SERVICES\\PROPERTY\\DATA\\SYSPROPS1000\\ComputerProperties\\OSType");
  // Nothing stored and no WMI: the name stays unknown.
  ko::oswin::forget_process_values();
  // Takes effect because the kept values were dropped just before; otherwise the first answer
  // could come back.
  world.stored = nullptr;
  EXPECT_STREQ(collect().name, "Unknown");
}

TEST_F(OsIdentificationWin, WindowsXpServicePackAndProductId) {
  world.version = {};
  world.version.platform_id = ko::osid::kPlatformNt;
  world.version.major = 5;
  world.version.minor = 1;
  world.version.build = 2600;
  world.version.extended = true;
  world.version.product_type = 1;
  world.version.suite_mask = 0x200;
  world.service_pack = L"Service Pack 3";
  // No WMI serial is set in this test, so the distribution text has to come from this value.
  world.registry[std::wstring(kCurrent) + L"ProductId"] = L"76487-OEM-0011903-00102";
  const ko_system_property_os_t os = collect();
  EXPECT_STREQ(os.name, "Windows XP");
  EXPECT_STREQ(os.type, "Personal");
  EXPECT_STREQ(os.service_pack, "Service Pack 3");
  EXPECT_STREQ(os.platform, "Windows XP:5:1:3");
  EXPECT_STREQ(os.distribution, "76487-OEM-0011903-00102");
  // No EditionID is in the registry map, so the edition has no code to go by.
  EXPECT_STREQ(os.edition, "Unknown");
}

TEST_F(OsIdentificationWin, HardwareTextsAreCleanedAndKept) {
  ko::wmi::Value zeros = text(L"00000000-0000-0000-0000-000000000000");
  // The values go by position: serial, model, manufacturer, uuid.
  world.hardware = {{text(L"SN-1"), text(L"Model <X>"), text(L"Acme & Co"), zeros}};
  ko_system_property_hardware_t hw = {};
  ASSERT_EQ(system_property_hw_get(&hw), KO_OK);
  EXPECT_STREQ(hw.serial, "SN-1");
  // Each of the markup characters <, > and & is replaced by one question mark, so the length stays
  // the same.
  EXPECT_STREQ(hw.model, "Model ?X?");
  EXPECT_STREQ(hw.manufacturer, "Acme ? Co");
  // A uuid of zeros only is reported as if there were none.
  EXPECT_STREQ(hw.uuid, "N/A");
  // Kept for the process: WMI is not asked again.
  world.hardware = {{text(L"SN-2"), text(L"M"), text(L"V"), text(L"U")}};
  ASSERT_EQ(system_property_hw_get(&hw), KO_OK);
  EXPECT_STREQ(hw.serial, "SN-1");
}

}  // namespace
