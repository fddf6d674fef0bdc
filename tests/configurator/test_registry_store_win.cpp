// The Windows application registry store over a registry tree made for each
// test: the product scan's passes over both registry views, values of every
// integer width, names that are not ASCII, the services and the plug-in
// registered the old way in the 32-bit view.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "ko/ko_ds_registry.h"
#include "ko/ko_registry_store.h"
#include "registry_tree_win.h"
#include "support/handle.h"

namespace {

using ko_test::RegistryTree;

// These paths are relative to the test's own Software key. The agent's key is used as it is; the
// three below end in a backslash so that an id can be appended.
const std::wstring kAgent = L"Quarno\\Agent";
const std::wstring kApps = L"Quarno\\Agent\\Applications\\";
const std::wstring kPlugins = L"Sorvald\\Corvantis\\Application Plugins\\";
const std::wstring kServices = L"Quarno\\Agent\\Services\\";

using Store = ko_test::Handle<ko_registry_store_t, ko_registry_store_release>;
using Record = ko_test::Handle<ko_application_t, ko_application_release>;

// Uses EXPECT because the fatal ASSERT macros only work in functions that return void. The caller
// owns the store through the handle.
Store make_store() {
  ko_registry_store_t *store = nullptr;
  EXPECT_EQ(ko_registry_store_create(&store), KO_OK);
  return Store(store);
}

// A std::string must not be made from a null pointer. The placeholder also lets the tables below
// expect an absent text.
std::string text_or_none(const char *text) {
  return text != nullptr ? text : "(none)";
}

// Adds the agent's two paths to the registry tree. A product scan needs them before it reads any
// product, so tests that expect products write them first.
class RegistryStoreWin : public RegistryTree {
 protected:
  // The agent registers its paths in the 32-bit view, where the conf
  // library reads them.
  void agent_paths(view in = view::narrow_32) {
    set_text(kAgent, L"DataPath", L"C:\\Data", in);
    set_text(kAgent, L"InstallPath", L"C:\\Agent", in);
  }
};

// Makes one product for each integration method and mixes 32-bit and 64-bit integers and both
// spellings of the value names.
TEST_F(RegistryStoreWin, ProductScanReadsEveryKindOfProduct) {
  agent_paths();
  // ServiceRequired alone makes this a service product: it has no plug-in path and no "Use Ipc".
  set_qword(kApps + L"SVC_1000", L"ServiceRequired", 5);
  set_dword(kApps + L"SVC_1000", L"ExServiceRequired", 7);
  set_dword(kApps + L"SVC_1000", L"Plugin Flag", 1);  // no mask for a service product
  set_dword(kApps + L"IPC_1000", L"Use Ipc", 1);
  // 3 is 1 + 2 and takes the bits 2 and 4 out of -2, which leaves the -8 expected in the table
  // below.
  set_dword(kApps + L"IPC_1000", L"Plugin Flag", 3);
  set_text(kApps + L"IPC_1000", L"Product Name", L"Spaced Name");
  // Both spellings are present with different texts, which shows that "Product Name" wins over
  // "ProductName".
  set_text(kApps + L"IPC_1000", L"ProductName", L"Joined Name");
  set_text(kApps + L"PLG_1000", L"Plugin Path", L"C:\\p\\plugin.dll");
  // Only the joined spelling is there, so it has to serve as the fallback.
  set_text(kApps + L"PLG_1000", L"ProductName", L"Only Joined");
  set_text(kApps + L"PLG_1000", L"Install Path", L"C:\\p");
  set_text(kApps + L"PLG_1000", L"Version", L"5.1");
  set_text(kApps + L"PLG_1000", L"SSTLogFilesPath", L"C:\\logs");
  // A version alone gives a record with no integration method and no required services.
  set_text(kApps + L"NON_1000", L"Version", L"1.0");

  Store store = make_store();
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  EXPECT_EQ(text_or_none(ko_registry_store_get_agent_data_path(store.get())), "C:\\Data");
  EXPECT_EQ(text_or_none(ko_registry_store_get_agent_install_path(store.get())), "C:\\Agent");
  // nullptr asks for the start of the list, where the system properties record stands ahead of the
  // products.
  ko_application_t *first = ko_registry_store_get_next_application(store.get(), nullptr);
  EXPECT_EQ(text_or_none(ko_application_get_software_id(first)), KO_REGISTRY_SYSPROPS_ID);

  const struct {
    const char *id;
    int method;
    int64_t required;
    int64_t extended;
    const char *product_name;
  } expected[] = {
      {"SVC_1000", KO_APPLICATION_INTEGRATION_SERVICE, 5, 7, "(none)"},
      {"IPC_1000", KO_APPLICATION_INTEGRATION_MSGBUS, -8, 0, "Spaced Name"},
      {"PLG_1000", KO_APPLICATION_INTEGRATION_PLUGIN, -2, 0, "Only Joined"},
      {"NON_1000", KO_APPLICATION_INTEGRATION_NONE, 0, 0, "(none)"},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(e.id);
    ko_application_t *record = ko_registry_store_get_application(store.get(), e.id);
    // Stops the test at a missing product. The checks after the loop look the same products up
    // again and rely on them being there.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ko_application_get_integration_method(record), e.method);
    EXPECT_EQ(ko_application_get_required_services_flag(record), e.required);
    EXPECT_EQ(ko_application_get_required_extended_services_flag(record), e.extended);
    EXPECT_EQ(text_or_none(ko_application_get_product_name(record)), e.product_name);
  }
  ko_application_t *plugin = ko_registry_store_get_application(store.get(), "PLG_1000");
  EXPECT_EQ(text_or_none(ko_application_get_path(plugin)), "C:\\p\\plugin.dll");
  EXPECT_EQ(text_or_none(ko_application_get_install_path(plugin)), "C:\\p");
  EXPECT_EQ(text_or_none(ko_application_get_version(plugin)), "5.1");
  EXPECT_EQ(text_or_none(ko_application_get_sst_log_files_path(plugin)), "C:\\logs");
  EXPECT_EQ(ko_application_get_UseIpc(ko_registry_store_get_application(store.get(), "IPC_1000")),
            1);
  // "spaced" is the start of "Spaced Name" in another case. Both sides are record pointers, and
  // the loop above has shown that IPC_1000 exists, so two null answers can't pass as equal.
  EXPECT_EQ(ko_registry_store_get_application_with_product_name(store.get(), "spaced"),
            ko_registry_store_get_application(store.get(), "IPC_1000"));
}

// Only DataPath is written. The missing InstallPath ends the whole scan, so the complete product
// next to it is not read.
TEST_F(RegistryStoreWin, MissingAgentPathStopsTheScanBeforeTheProducts) {
  set_text(kAgent, L"DataPath", L"C:\\Data", view::narrow_32);
  set_text(kApps + L"PLG_1000", L"Plugin Path", L"C:\\p.dll");
  Store store = make_store();
  EXPECT_EQ(ko_registry_store_scan(store.get()), KO_ERROR_DS_KEY_NOT_FOUND);
  EXPECT_EQ(ko_registry_store_get_application(store.get(), "PLG_1000"), nullptr);
  // The system properties record is in the list even after a scan that failed on the agent's
  // paths.
  EXPECT_NE(ko_registry_store_get_application(store.get(), KO_REGISTRY_SYSPROPS_ID), nullptr);
}

// Writes nothing at all to the tree. A null store answers the same code, so a caller can't tell
// the two cases apart by it.
TEST_F(RegistryStoreWin, ScanWithoutAnyKeyAnswersPlatformFailure) {
  // The test's "Software\" itself does not exist.
  Store store = make_store();
  EXPECT_EQ(ko_registry_store_scan(store.get()), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(ko_registry_store_scan(nullptr), KO_ERROR_PLATFORM_CALL_FAILED);
}

// The Applications key is read before the Application Plugins key, and both passes fill the same
// record.
TEST_F(RegistryStoreWin, ProductOfBothRootsIsOneRecordUpdatedByTheLaterPass) {
  agent_paths();
  set_text(kApps + L"DUP_1000", L"Version", L"1.0");
  set_text(kApps + L"DUP_1000", L"Install Path", L"C:\\first");
  set_text(kPlugins + L"DUP_1000", L"Version", L"2.0");
  set_text(kPlugins + L"DUP_1000", L"Install Path", L"");  // empty: the old value stays
  Store store = make_store();
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  // Counts by walking the list, since a look-up by id would find one record and hide a duplicate.
  int count = 0;
  for (ko_application_t *r = ko_registry_store_get_next_application(store.get(), nullptr);
       r != nullptr; r = ko_registry_store_get_next_application(store.get(), r)) {
    if (text_or_none(ko_application_get_software_id(r)) == "DUP_1000") ++count;
  }
  EXPECT_EQ(count, 1);
  ko_application_t *record = ko_registry_store_get_application(store.get(), "DUP_1000");
  EXPECT_EQ(text_or_none(ko_application_get_version(record)), "2.0");
  // The later pass found an empty text, which leaves the value of the first pass in place.
  EXPECT_EQ(text_or_none(ko_application_get_install_path(record)), "C:\\first");
}

// The fixture's views are the registry's: a key written in the 32-bit view
// lies below Wow6432Node and is not seen in the 64-bit view, so the tests
// of the views below tell them apart.
TEST_F(RegistryStoreWin, FixtureViewsAreRedirected) {
  set_text(kApps + L"X86_1000", L"Version", L"1.0", view::narrow_32);
  HKEY key = nullptr;
  // Opens the key by its redirected path but asks for the 64-bit view, so it only succeeds if the
  // 32-bit write really landed in the redirected place.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, redirected(kApps + L"X86_1000").c_str(), 0,
                          KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(text(kApps + L"X86_1000", L"Version", view::narrow_32), L"1.0");
  // The same path without redirection holds nothing in the 64-bit view, which the fixture reports
  // as nullopt.
  EXPECT_EQ(text(kApps + L"X86_1000", L"Version", view::wide_64), std::nullopt);
}

// Each product walk reads the 32-bit view, then the 64-bit view: a product
// of one view only is found, a product of both is one record with the
// 64-bit view's values over the 32-bit ones.
TEST_F(RegistryStoreWin, ProductsOfBothViewsAreFoundOnceEach) {
  agent_paths(view::narrow_32);
  // The four ONLY and OLD products cover each pair of key and view once, so a walk that skips one
  // of them loses exactly one record.
  set_text(kApps + L"ONLY32_1000", L"Plugin Path", L"C:\\x86\\a.dll", view::narrow_32);
  set_text(kApps + L"ONLY64_1000", L"Plugin Path", L"C:\\x64\\b.dll", view::wide_64);
  set_text(kPlugins + L"OLD32_1000", L"Plugin Path", L"C:\\x86\\old.dll", view::narrow_32);
  set_text(kPlugins + L"OLD64_1000", L"Plugin Path", L"C:\\x64\\old.dll", view::wide_64);
  set_text(kApps + L"BOTH_1000", L"Version", L"1.0", view::narrow_32);
  // Written in the 32-bit view only, so it must survive when the 64-bit view's values are laid
  // over the record.
  set_text(kApps + L"BOTH_1000", L"Install Path", L"C:\\x86", view::narrow_32);
  set_text(kApps + L"BOTH_1000", L"Version", L"2.0", view::wide_64);

  Store store = make_store();
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  // Counts per id: a product listed twice shows up as 2, and an unexpected one as an extra entry.
  std::map<std::string, int> seen;
  for (ko_application_t *r = ko_registry_store_get_next_application(store.get(), nullptr);
       r != nullptr; r = ko_registry_store_get_next_application(store.get(), r)) {
    ++seen[text_or_none(ko_application_get_software_id(r))];
  }
  const std::map<std::string, int> expected = {
      {KO_REGISTRY_SYSPROPS_ID, 1},
      {"ONLY32_1000", 1},
      {"ONLY64_1000", 1},
      {"OLD32_1000", 1},
      {"OLD64_1000", 1},
      {"BOTH_1000", 1},
  };
  EXPECT_EQ(seen, expected);
  ko_application_t *both = ko_registry_store_get_application(store.get(), "BOTH_1000");
  // Version is 1.0 in the 32-bit view and 2.0 in the 64-bit view; the view read later decides.
  EXPECT_EQ(text_or_none(ko_application_get_version(both)), "2.0");
  EXPECT_EQ(text_or_none(ko_application_get_install_path(both)), "C:\\x86");
  EXPECT_EQ(text_or_none(ko_application_get_path(
                ko_registry_store_get_application(store.get(), "ONLY32_1000"))),
            "C:\\x86\\a.dll");
}

// The agent's paths are read in the 32-bit view alone: paths registered in
// the 64-bit view only are missing for the store, as for the conf library.
TEST_F(RegistryStoreWin, AgentPathsAreReadInThe32BitView) {
  agent_paths(view::wide_64);
  // A complete product in the 32-bit view. That it is missing from the list shows the scan stopped
  // at the agent's paths before any product.
  set_text(kApps + L"PLG_1000", L"Plugin Path", L"C:\\p.dll", view::narrow_32);
  Store store = make_store();
  EXPECT_EQ(ko_registry_store_scan(store.get()), KO_ERROR_DS_KEY_NOT_FOUND);
  EXPECT_EQ(ko_registry_store_get_agent_data_path(store.get()), nullptr);
  EXPECT_EQ(ko_registry_store_get_application(store.get(), "PLG_1000"), nullptr);
}

// Integer data of any length up to 8 bytes is read as it is stored, the
// missing high bytes zero; longer data gives its first 8 bytes.
TEST_F(RegistryStoreWin, IntegersOfEveryWidthAreZeroExtended) {
  agent_paths();
  // The bytes are stored lowest first: 34 12 gives 0x1234, and 05 00 00 00 01 00 00 00 gives 5 +
  // 2^32. W1 and W4 would come out as -1 if the sign were extended, and W9 loses its ninth byte.
  const struct {
    const wchar_t *id;
    DWORD type;
    std::vector<BYTE> bytes;
    int64_t expected;
  } cases[] = {
      {L"W0", REG_BINARY, {}, 0},
      {L"W1", REG_BINARY, {0xff}, 0xff},
      {L"W2", REG_BINARY, {0x34, 0x12}, 0x1234},
      {L"W4", REG_DWORD, {0xff, 0xff, 0xff, 0xff}, 0xffffffffLL},
      {L"W8", REG_QWORD, {5, 0, 0, 0, 1, 0, 0, 0}, 0x100000005LL},
      {L"W9", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x0807060504030201LL},
  };
  // Each case becomes a product of its own, so a single scan covers them all. W0 is stored with a
  // length of zero and must read as 0.
  for (const auto &c : cases) {
    set(kApps + c.id, L"OperationMode", c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
  }
  Store store = make_store();
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  for (const auto &c : cases) {
    // The tree takes wide ids and the store narrow ones, so the id is converted before the
    // look-up.
    const std::string id = RegistryTree::narrow(c.id);
    SCOPED_TRACE(id);
    ko_application_t *record = ko_registry_store_get_application(store.get(), id.c_str());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ko_application_get_operation_mode(record), c.expected);
  }
}

TEST_F(RegistryStoreWin, NamesAndTextsAreUtf8) {
  agent_paths();
  // The registry holds UTF-16 and the store answers UTF-8: U+00FC becomes the bytes c3 bc, and
  // U+2603 becomes e2 98 83.
  const std::wstring id = L"Prod\u00fc\u2603";  // "Prodü☃"
  // The last character lies above U+FFFF, so in UTF-16 it is a surrogate pair. The pair must be
  // joined into the four bytes f0 9f 98 80, not turned into two separate characters.
  set_text(kApps + id, L"Product Name", L"Caf\u00e9 \U0001F600");
  Store store = make_store();
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  ko_application_t *record =
      ko_registry_store_get_application(store.get(), "Prod\xc3\xbc\xe2\x98\x83");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(text_or_none(ko_application_get_product_name(record)), "Caf\xc3\xa9 \xf0\x9f\x98\x80");
}

// The scans' readers, given a registry datastore, take the value names the
// products register on Windows.
TEST_F(RegistryStoreWin, ReadersTakeTheWindowsValueNames) {
  set_text(kApps + L"IPC_1000", L"Product Name", L"Spaced Name");
  set_dword(kApps + L"IPC_1000", L"Use Ipc", 1);
  set_text(kPlugins + L"OLD_1000", L"Plugin Path", L"C:\\old.dll");
  set_text(kPlugins + L"OLD_1000", L"UninstallCommand", L"old /remove");
  // Opens the datastore at the test's Software key, so the key paths given to the readers below
  // are relative to it.
  const std::string software = ko::configurator::agent_registry_location().software;
  ko_ds_t *raw = nullptr;
  ASSERT_EQ(ko_ds_registry_open(HKEY_LOCAL_MACHINE, software.c_str(), 1, 0, KEY_READ, &raw), KO_OK);
  // Takes over the datastore at once, so it is also released when a later ASSERT leaves the test.
  ko_test::Handle<ko_ds_t, ko_ds_registry_release> ds(raw);
  Store store = make_store();
  ko_application_t *made = nullptr;
  // This reader fills a record that already exists, so the test makes one first; the other reader
  // below makes its own.
  ASSERT_EQ(ko_application_create(&made), KO_OK);
  Record record(made);
  ASSERT_EQ(read_product_name_and_UseIpc(store.get(), ds.get(),
                                         "Quarno\\Agent\\Applications\\IPC_1000", record.get()),
            KO_OK);
  EXPECT_EQ(text_or_none(ko_application_get_product_name(record.get())), "Spaced Name");
  EXPECT_EQ(ko_application_get_UseIpc(record.get()), 1);

  ko_application_t *fetched = nullptr;
  // Hands out a new record that belongs to the caller, so it goes into a handle directly after the
  // check.
  ASSERT_EQ(fetch_product_details_from_registry(
                ds.get(), "Sorvald\\Corvantis\\Application Plugins\\OLD_1000", &fetched),
            KO_OK);
  Record old(fetched);
  EXPECT_EQ(text_or_none(ko_application_get_path(old.get())), "C:\\old.dll");
  EXPECT_EQ(text_or_none(ko_application_get_uninstall_command(old.get())), "old /remove");
}

// Adds writers for the two ways a service can be registered: under the agent's Services key, or as
// a plug-in with an uninstall command under the old key.
class ServiceScanWin : public RegistryStoreWin {
 protected:
  // A service as the agent's installer registers it, in the 32-bit view.
  void service(const std::wstring &id, bool with_prefix, view in = view::narrow_32) {
    set_text(kServices + id, L"ServiceName", id + L" service", in);
    set_text(kServices + id, L"PluginPath", L"C:\\svc\\" + id + L".dll", in);
    // ServicePrefix is a required value; leaving it out makes a service that can't be read.
    if (with_prefix) set_text(kServices + id, L"ServicePrefix", L"pre", in);
    set_text(kServices + id, L"UninstallCommand", L"remove " + id, in);
    set_text(kServices + id, L"Version", L"3.2", in);
    // ServicesOption becomes the record's required services flag; it is written as 64 bits here.
    set_qword(kServices + id, L"ServicesOption", 6, in);
    set_dword(kServices + id, L"ServiceNoLoad", 0x101, in);  // the lowest byte counts
  }
  // The plug-in registered the old way, in the given view.
  void legacy(const wchar_t *id, bool uninstall, view in) {
    const std::wstring key = L"Sorvald\\Corvantis\\Application Plugins\\" + std::wstring(id);
    set_text(key, L"Plugin Path", L"C:\\tav\\tav.dll", in);
    set_text(key, L"Version", L"9.0", in);
    // The uninstall command is what a scan requires of an old plug-in. Without it the entry gives
    // no record.
    if (uninstall) set_text(key, L"Uninstall Command", L"tav /remove", in);
  }
};

// No agent paths are written: the services scan succeeds without them, unlike the product scan.
TEST_F(ServiceScanWin, ServicesAndTheLegacyPlugin) {
  service(L"A_SERVICE", true);
  service(L"B_SERVICE", true);
  // Lies under the plug-ins key and not under Services, yet the services scan adds it as well.
  legacy(L"TAV_____1000", true, view::narrow_32);
  Store store = make_store();
  ASSERT_EQ(ko_registry_store_scan_services(store.get()), KO_OK);
  ko_application_t *a = ko_registry_store_get_application(store.get(), "A_SERVICE");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(text_or_none(ko_application_get_service_name(a)), "A_SERVICE service");
  EXPECT_EQ(text_or_none(ko_application_get_path(a)), "C:\\svc\\A_SERVICE.dll");
  EXPECT_EQ(text_or_none(ko_application_get_contrib_prefix(a)), "pre");
  EXPECT_EQ(text_or_none(ko_application_get_uninstall_command(a)), "remove A_SERVICE");
  EXPECT_EQ(ko_application_get_required_services_flag(a), 6);
  EXPECT_EQ(ko_application_get_no_load(a), 1);
  EXPECT_NE(ko_registry_store_get_application(store.get(), "B_SERVICE"), nullptr);
  ko_application_t *tav = ko_registry_store_get_application(store.get(), "TAV_____1000");
  ASSERT_NE(tav, nullptr);
  // The old key has no ServiceName value, so the id takes its place.
  EXPECT_EQ(text_or_none(ko_application_get_service_name(tav)), "TAV_____1000");
  EXPECT_EQ(text_or_none(ko_application_get_uninstall_command(tav)), "tav /remove");
  // No product scan ran: the list holds services only.
  EXPECT_EQ(ko_registry_store_get_application(store.get(), KO_REGISTRY_SYSPROPS_ID), nullptr);
}

// Mixes two incomplete entries with a good one, to show that the good one is kept while the scan
// reports the failure.
TEST_F(ServiceScanWin, IncompleteServiceAndLegacyPluginAddNoRecord) {
  service(L"A_SERVICE", false);  // no ServicePrefix: read first, fails
  service(L"B_SERVICE", true);
  // Has no uninstall command, so it is left out. Since A_SERVICE fails too, the result doesn't
  // tell which of the two set the code.
  legacy(L"TAV_____1000", false, view::narrow_32);
  Store store = make_store();
  EXPECT_EQ(ko_registry_store_scan_services(store.get()), KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(ko_registry_store_get_application(store.get(), "A_SERVICE"), nullptr);
  EXPECT_NE(ko_registry_store_get_application(store.get(), "B_SERVICE"), nullptr);
  EXPECT_EQ(ko_registry_store_get_application(store.get(), "TAV_____1000"), nullptr);
}

// The legacy key is read in the 32-bit view, its values too: one written
// in the 64-bit view only is not the agent's.
TEST_F(ServiceScanWin, LegacyPluginIsReadInThe32BitView) {
  legacy(L"TAV_____1000", true, view::wide_64);
  Store store = make_store();
  // In the 32-bit view there is neither a Services key nor a plug-ins key, so the scan finds
  // nothing to open and fails as a whole.
  EXPECT_EQ(ko_registry_store_scan_services(store.get()), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(ko_registry_store_get_application(store.get(), "TAV_____1000"), nullptr);
}

// Services are the agent's: a service registered in the 64-bit view only is
// neither scanned nor read by its id.
TEST_F(ServiceScanWin, ServicesAreReadInThe32BitView) {
  service(L"WIDE_SERVICE", true, view::wide_64);
  Store store = make_store();
  EXPECT_EQ(ko_registry_store_scan_services(store.get()), KO_ERROR_PLATFORM_CALL_FAILED);
  // No record at all, not even the system properties one, which only a product scan adds.
  EXPECT_EQ(ko_registry_store_get_next_application(store.get(), nullptr), nullptr);
  ko_application_t *raw = nullptr;
  // Neither key exists in the 32-bit view. If one did, an unknown id would answer
  // KO_ERROR_UNSUPPORTED_VALUE, as the next test shows.
  EXPECT_EQ(ko_registry_store_scan_service_by_id("WIDE_SERVICE", &raw),
            KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(raw, nullptr);
}

// The call takes no store. It looks in the Services key and also in the old plug-ins key, and the
// record it hands out belongs to the caller.
TEST_F(ServiceScanWin, ServiceByIdIsHandedOutAndReleasedByTheCaller) {
  service(L"A_SERVICE", true);
  service(L"NO_PREFIX", false);
  legacy(L"OLD_PLUGIN", true, view::narrow_32);
  legacy(L"OLD_NO_UNINSTALL", false, view::narrow_32);

  ko_application_t *raw = nullptr;
  ASSERT_EQ(ko_registry_store_scan_service_by_id("A_SERVICE", &raw), KO_OK);
  // From here on this local hides the fixture's service() method, so the services are all written
  // above.
  Record service(raw);
  EXPECT_EQ(text_or_none(ko_application_get_contrib_prefix(service.get())), "pre");

  raw = nullptr;
  // Any id in the old key can be read this way, not only the one that the scan of all services
  // picks up.
  ASSERT_EQ(ko_registry_store_scan_service_by_id("OLD_PLUGIN", &raw), KO_OK);
  Record old(raw);
  // The old entry has no service name of its own, so the id stands in for it here too.
  EXPECT_EQ(text_or_none(ko_application_get_service_name(old.get())), "OLD_PLUGIN");
  EXPECT_EQ(text_or_none(ko_application_get_path(old.get())), "C:\\tav\\tav.dll");

  // Ids that could be registered but are missing or incomplete answer KO_ERROR_UNSUPPORTED_VALUE;
  // empty, null or path-like ids are refused as arguments, even when they begin with an existing
  // service.
  const struct {
    const char *id;
    int rc;
  } failures[] = {
      {"OLD_NO_UNINSTALL", KO_ERROR_UNSUPPORTED_VALUE},
      {"NO_PREFIX", KO_ERROR_UNSUPPORTED_VALUE},       // nor in the legacy key
      {"NOT_REGISTERED", KO_ERROR_UNSUPPORTED_VALUE},  // a sub-key of neither key
      {"", KO_ERROR_BAD_ARGUMENT},
      {"..", KO_ERROR_BAD_ARGUMENT},
      {"A_SERVICE\\..\\X", KO_ERROR_BAD_ARGUMENT},
      {nullptr, KO_ERROR_BAD_ARGUMENT},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(f.id != nullptr ? f.id : "(null)");
    // Clears the pointer left from the previous call, so the check below shows that a failure
    // hands out nothing.
    raw = nullptr;
    EXPECT_EQ(ko_registry_store_scan_service_by_id(f.id, &raw), f.rc);
    EXPECT_EQ(raw, nullptr);
  }
  // A_SERVICE was read without trouble above, so only the missing output pointer can cause this
  // code.
  EXPECT_EQ(ko_registry_store_scan_service_by_id("A_SERVICE", nullptr), KO_ERROR_BAD_ARGUMENT);
}

// Writes no keys, so neither place that could hold the service can be opened; a valid id then gets
// the platform code.
TEST_F(ServiceScanWin, ServiceByIdWithoutAnyKeyAnswersPlatformFailure) {
  ko_application_t *raw = nullptr;
  EXPECT_EQ(ko_registry_store_scan_service_by_id("A_SERVICE", &raw), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
