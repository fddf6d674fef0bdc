// Product and service scans over fake /etc trees: the records they make, the
// agent paths, the look-ups, and that a scan never writes into the tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "configurator_test_support.h"
#include "ko/ko_ds_xml.h"
#include "ko/ko_registry_store.h"
#include "support/handle.h"

namespace {

using cfgtest::TempRoot;

// The values are pasted in unescaped below the one root element, so a caller passes finished XML
// elements, or an empty string for a configuration without values.
std::string config(const std::string &values) {
  return "<?xml version=\"1.0\"?>\n<Configuration>" + values + "</Configuration>\n";
}

using Store = ko_test::Handle<ko_registry_store_t, ko_registry_store_release>;

// Gives each test a fake tree and a store of its own, so records and files of one test never reach
// the next.
class RegistryStore : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests use the store without
  // checking it. The handle takes over the raw pointer and releases it.
  void SetUp() override {
    ko_registry_store_t *made = nullptr;
    ASSERT_EQ(ko_registry_store_create(&made), KO_OK);
    store.reset(made);
  }
  // The root and the name are joined as they are, so the root must end in a slash. Writing the
  // same name again replaces its config.xml, which the agent test relies on.
  void product(const std::string &root, const std::string &name, const std::string &values) {
    tree.write(root + name + "/config.xml", config(values));
  }
  // Walks the list by handing each record back to get the next one; nullptr both starts the walk
  // and ends it. The ids are copied into strings, so the result outlives a later scan.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (ko_application_t *a = ko_registry_store_get_next_application(store.get(), nullptr);
         a != nullptr; a = ko_registry_store_get_next_application(store.get(), a)) {
      out.push_back(ko_application_get_software_id(a));
    }
    return out;
  }
  // Answers nullptr for an id that is not in the list. The record belongs to the store, so the
  // tests don't release it.
  ko_application_t *app(const char *id) {
    return ko_registry_store_get_application(store.get(), id);
  }

  // Declared before the store, so it is destroyed after it: the tree is still there while the
  // store is released.
  TempRoot tree;
  Store store;
};

// The test makes only the new root and leaves it empty. The scan still succeeds without any
// product and adds its own SYSPROPS1000 record.
TEST_F(RegistryStore, EmptyRootsHoldOnlyTheSystemPropertiesRecord) {
  tree.folder("/etc/ko.d");
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  EXPECT_EQ(ids(), std::vector<std::string>{"SYSPROPS1000"});
  ko_application_t *sysprops = app("SYSPROPS1000");
  EXPECT_EQ(ko_application_get_integration_method(sysprops), KO_APPLICATION_INTEGRATION_SERVICE);
  EXPECT_EQ(ko_application_get_required_services_flag(sysprops), 2);
  EXPECT_EQ(ko_application_get_product_name(sysprops), nullptr);
}

// The values decide the method: UseIpc gives MSGBUS, ServiceRequired gives SERVICE, a Path without
// either gives PLUGIN, and none of them gives NONE.
TEST_F(RegistryStore, ProductsGetTheirIntegrationMethodAndFlags) {
  product("/etc/ko.d/", "MSGBUS1000",
          "<ProductName>Bus Product</ProductName><UseIpc>1</UseIpc><PluginFlag>3</PluginFlag>"
          "<InstalledPath>/opt/bus</InstalledPath><Version>1.2</Version>");
  // This product has a Path as well, so it shows that ServiceRequired outranks Path when the
  // method is chosen.
  product("/etc/ko.d/", "SERVICE1000",
          "<ServiceRequired>6</ServiceRequired><ExServiceRequired>9</ExServiceRequired>"
          "<Path>/opt/s/plugin.so</Path><SSTLogFilesPath>/var/log/s</SSTLogFilesPath>");
  product("/etc/ko.d/", "PLUGIN1000", "<Path>/opt/p/plugin.so</Path><PluginFlag>4</PluginFlag>");
  // Neither UseIpc, ServiceRequired nor Path is set, so no method applies, although the record
  // itself is made and filled.
  product("/etc/ko.d/", "PLAIN1000", "<ProductName></ProductName><Version>7</Version>");
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);

  ko_application_t *bus = app("MSGBUS1000");
  ASSERT_NE(bus, nullptr);
  EXPECT_STREQ(ko_application_get_product_name(bus), "Bus Product");
  EXPECT_EQ(ko_application_get_UseIpc(bus), 1);
  EXPECT_EQ(ko_application_get_integration_method(bus), KO_APPLICATION_INTEGRATION_MSGBUS);
  // PluginFlag 3 is 1 + 2, and each bit takes one bit out of the mask. -2 ends in the bits 1111
  // 1110; without 2 and 4 it ends in 1111 1000, which is -8.
  EXPECT_EQ(ko_application_get_required_services_flag(bus), -8);  // -2 without bits 2 and 4
  EXPECT_EQ(ko_application_get_pluginflag(bus), 3);
  EXPECT_STREQ(ko_application_get_install_path(bus), "/opt/bus");
  EXPECT_STREQ(ko_application_get_version(bus), "1.2");

  ko_application_t *service = app("SERVICE1000");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(ko_application_get_integration_method(service), KO_APPLICATION_INTEGRATION_SERVICE);
  // For a service product the flag is the stored ServiceRequired value itself, not a mask derived
  // from -2.
  EXPECT_EQ(ko_application_get_required_services_flag(service), 6);
  EXPECT_EQ(ko_application_get_required_extended_services_flag(service), 9);
  EXPECT_STREQ(ko_application_get_path(service), "/opt/s/plugin.so");
  EXPECT_STREQ(ko_application_get_sst_log_files_path(service), "/var/log/s");

  ko_application_t *plugin = app("PLUGIN1000");
  ASSERT_NE(plugin, nullptr);
  // The mask expected below works out as -66: -2 ends in the bits 1111 1110, and clearing 64
  // leaves 1011 1110.
  EXPECT_EQ(ko_application_get_integration_method(plugin), KO_APPLICATION_INTEGRATION_PLUGIN);
  // PluginFlag 4 clears bit 64 of -2.
  EXPECT_EQ(ko_application_get_required_services_flag(plugin), -2 & ~int64_t{64});

  ko_application_t *plain = app("PLAIN1000");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(ko_application_get_integration_method(plain), KO_APPLICATION_INTEGRATION_NONE);
  EXPECT_EQ(ko_application_get_product_name(plain), nullptr);  // an empty name is no name
  EXPECT_STREQ(ko_application_get_version(plain), "7");
}

// The product scan accepts a folder without config.xml, while the services scan reports it as a
// failure and the look-up by id answers not found.
TEST_F(RegistryStore, ScanWritesNothingAndAFolderWithoutConfigGivesABareRecord) {
  tree.folder("/etc/ko.d/NOCONFIG1000");
  tree.folder("/etc/tzr.d/OLDNOCONFIG1000");
  tree.folder("/etc/ko.d/services.d/SVC_EMPTY");
  product("/etc/ko.d/", "WITHCONFIG1000", "<UseIpc>1</UseIpc>");
  // Taken after the last write of the test and before the first scan, so a difference at the end
  // can only come from the calls under test.
  const auto before = tree.snapshot();

  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  // The bare record is checked before the services scan below, because that scan rebuilds the
  // list.
  ko_application_t *bare = app("NOCONFIG1000");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(ko_application_get_integration_method(bare), KO_APPLICATION_INTEGRATION_NONE);
  EXPECT_EQ(ko_application_get_required_services_flag(bare), 0);
  EXPECT_EQ(ko_application_get_path(bare), nullptr);
  EXPECT_NE(app("OLDNOCONFIG1000"), nullptr);
  // The only service folder is SVC_EMPTY, so the code comes from its missing values.
  EXPECT_EQ(ko_registry_store_scan_services(store.get()), KO_ERROR_UNSUPPORTED_VALUE);
  // Read by its id, a service without config.xml is not found.
  ko_application_t *record = nullptr;
  EXPECT_EQ(ko_registry_store_scan_service_by_id("SVC_EMPTY", &record), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(ko_registry_store_scan_service_by_id("SVC_ABSENT", &record), KO_ERROR_NOT_FOUND);

  EXPECT_EQ(tree.snapshot(), before);
}

// Each passed-over folder gets a valid config.xml, so only its name can be the reason that no
// record appears.
TEST_F(RegistryStore, ListedFoldersArePassedOverButLongerNamesAreProducts) {
  for (const char *name : {"services.d", "CLIAGENT1000", "SHRUPD__4000", "ORXAGENT1100PLTH"}) {
    product("/etc/ko.d/", name, "<UseIpc>1</UseIpc>");
  }
  // One letter more than a listed name. It must become a product, which shows that the whole name
  // is compared and not just its start.
  product("/etc/ko.d/", "CLIAGENT1000X", "<UseIpc>1</UseIpc>");
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  EXPECT_EQ(app("CLIAGENT1000"), nullptr);
  EXPECT_EQ(app("services.d"), nullptr);
  EXPECT_EQ(app("SHRUPD__4000"), nullptr);
  EXPECT_EQ(app("ORXAGENT1100PLTH"), nullptr);
  EXPECT_NE(app("CLIAGENT1000X"), nullptr);
  // The two are SYSPROPS1000 and CLIAGENT1000X.
  EXPECT_EQ(ids().size(), 2u);
}

// /etc/ko.d is read first and /etc/tzr.d second, into the same record, so a value given in both
// ends up as the old root's.
TEST_F(RegistryStore, AProductInBothRootsIsOneRecordUpdatedByTheOldRoot) {
  product("/etc/ko.d/", "BOTH1000",
          "<ProductName>New</ProductName><Version>1</Version><Path>/a.so</Path>");
  product("/etc/tzr.d/", "BOTH1000", "<ProductName>Old</ProductName><Version></Version>");
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  // SYSPROPS1000 and a single BOTH1000; a second record for the old root would make it three.
  EXPECT_EQ(ids().size(), 2u);
  ko_application_t *both = app("BOTH1000");
  EXPECT_STREQ(ko_application_get_product_name(both), "Old");
  EXPECT_STREQ(ko_application_get_version(both), "1");  // empty values leave fields alone
  // The old root's config has no Path element at all, which keeps the earlier value just as an
  // empty element does.
  EXPECT_STREQ(ko_application_get_path(both), "/a.so");
}

// Scans twice with one store: first with both agent paths, then without InstallPath, to show what
// a failed root leaves behind.
TEST_F(RegistryStore, AgentFolderGivesThePathsOrStopsItsRoot) {
  product("/etc/ko.d/", "ORXAGENT3000",
          "<DataPath>/var/agent</DataPath><InstallPath>/opt/agent</InstallPath>");
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  EXPECT_STREQ(ko_registry_store_get_agent_data_path(store.get()), "/var/agent");
  EXPECT_STREQ(ko_registry_store_get_agent_install_path(store.get()), "/opt/agent");
  EXPECT_NE(app("ORXAGENT3000"), nullptr);  // the agent is a product too

  // Overwrites the agent's config.xml, now without InstallPath, which makes the scan give up on
  // /etc/ko.d.
  product("/etc/ko.d/", "ORXAGENT3000", "<DataPath>/var/agent</DataPath>");
  product("/etc/tzr.d/", "LATER1000", "<UseIpc>1</UseIpc>");
  // The failure of the first root stays the result, even though the second root is then read
  // without trouble.
  EXPECT_EQ(ko_registry_store_scan(store.get()), KO_ERROR_DS_KEY_NOT_FOUND);
  EXPECT_EQ(app("ORXAGENT3000"), nullptr);
  EXPECT_NE(app("LATER1000"), nullptr);  // the other root is still scanned
  // The first scan had set /opt/agent. A failed scan must not leave that older path in the store.
  EXPECT_EQ(ko_registry_store_get_agent_install_path(store.get()), nullptr);
}

// Compares the record pointers, so each look-up has to find the very record in the list and not
// one that merely has equal values.
TEST_F(RegistryStore, LookUpsByOldIdAndProductName) {
  product("/etc/ko.d/", "ORXAGENT9999", "<ProductName>Endpoint Agent Pro</ProductName>");
  ASSERT_EQ(ko_registry_store_scan(store.get()), KO_OK);
  ko_application_t *agent = app("ORXAGENT9999");
  ASSERT_NE(agent, nullptr);
  // The old id is ORXAGENT9999 without its last four characters. The next line changes one letter
  // at the same length, and nothing is found.
  EXPECT_EQ(ko_registry_store_get_application_with_old_id(store.get(), "ORXAGENT"), agent);
  EXPECT_EQ(ko_registry_store_get_application_with_old_id(store.get(), "ORXAGENX"), nullptr);
  // Case is ignored and a leading part is enough: "endpoint AGENT" is the start of "Endpoint Agent
  // Pro". "Agent" only occurs in the middle, so it finds nothing below.
  EXPECT_EQ(ko_registry_store_get_application_with_product_name(store.get(), "endpoint AGENT"),
            agent);
  EXPECT_EQ(ko_registry_store_get_application_with_product_name(store.get(), "Agent"), nullptr);
  EXPECT_EQ(ko_registry_store_get_application(store.get(), "ORXAGENT"), nullptr);  // exact
}

// One bad service doesn't stop the scan: the others are still added, and the result tells that
// something failed.
TEST_F(RegistryStore, ServicesScanKeepsGoodServicesAndReportsAnyFailure) {
  const std::string good =
      "<ServiceName>svc</ServiceName><PluginPath>/opt/svc.so</PluginPath>"
      "<ServicePrefix>ko.svc</ServicePrefix><UninstallCommand>rm</UninstallCommand>"
      "<Version>3</Version><ServicesOption>5</ServicesOption><ServiceNoLoad>257</ServiceNoLoad>";
  product("/etc/ko.d/services.d/", "SVC_GOOD", good);
  // Has a plug-in path but no ServicePrefix, which is a required value, so this one gets no
  // record.
  product("/etc/ko.d/services.d/", "SVC_NOPREFIX", "<PluginPath>/opt/x.so</PluginPath>");
  product("/etc/ko.d/services.d/", "SVC_GOOD2", good);
  // Whatever order the folder lists them in, the failed one is reported.
  EXPECT_EQ(ko_registry_store_scan_services(store.get()), KO_ERROR_UNSUPPORTED_VALUE);
  // SVC_GOOD and SVC_GOOD2. A services scan adds no SYSPROPS1000 record, unlike a product scan.
  EXPECT_EQ(ids().size(), 2u);
  ko_application_t *svc = app("SVC_GOOD");
  ASSERT_NE(svc, nullptr);
  EXPECT_STREQ(ko_application_get_service_name(svc), "svc");
  // A service's path comes from PluginPath, where a product's comes from Path.
  EXPECT_STREQ(ko_application_get_path(svc), "/opt/svc.so");
  EXPECT_STREQ(ko_application_get_contrib_prefix(svc), "ko.svc");
  EXPECT_STREQ(ko_application_get_uninstall_command(svc), "rm");
  EXPECT_EQ(ko_application_get_required_services_flag(svc), 5);
  // 257 is 0x101, so its lowest byte is 1.
  EXPECT_EQ(ko_application_get_no_load(svc), 1);  // its lowest byte

  // With the incomplete service gone the same store scans cleanly, so the earlier failure is not
  // carried over.
  tree.remove("/etc/ko.d/services.d/SVC_NOPREFIX");
  EXPECT_EQ(ko_registry_store_scan_services(store.get()), KO_OK);
  tree.remove("/etc/ko.d/services.d");
  EXPECT_EQ(ko_registry_store_scan_services(store.get()), KO_ERROR_PLATFORM_CALL_FAILED);
  // The scan before this one had left two records. The list is emptied even when the folder can't
  // be read, so records must be looked up again after each scan.
  EXPECT_EQ(ids().size(), 0u);
}

// An id becomes a folder name below services.d, so it must not name a place outside it.
TEST_F(RegistryStore, ServiceByIdRefusesIdsThatAreNotPlainNames) {
  product("/etc/ko.d/services.d/", "SVC",
          "<PluginPath>/p.so</PluginPath><ServicePrefix>ko.p</ServicePrefix>");
  // An id of ".." would lead from services.d to this file. It holds both required values, so
  // without the check on ids the call would succeed and the test would notice.
  tree.write("/etc/ko.d/config.xml", config("<PluginPath>/evil.so</PluginPath>"
                                            "<ServicePrefix>evil</ServicePrefix>"));
  const auto before = tree.snapshot();
  ko_application_t *record = nullptr;
  // The backslash is refused too, although it is an ordinary character in a Linux file name.
  for (const char *id : {"", ".", "..", "../SVC", "SVC/..", "a/b", "a\\b"}) {
    EXPECT_EQ(ko_registry_store_scan_service_by_id(id, &record), KO_ERROR_BAD_ARGUMENT) << id;
    EXPECT_EQ(record, nullptr);
  }
  EXPECT_EQ(tree.snapshot(), before);

  ASSERT_EQ(ko_registry_store_scan_service_by_id("SVC", &record), KO_OK);
  EXPECT_STREQ(ko_application_get_software_id(record), "SVC");
  EXPECT_STREQ(ko_application_get_contrib_prefix(record), "ko.p");
  // A record read by id is in no store's list. The caller owns it and has to release it.
  ko_application_release(record);

  // The elements are never closed, so the file can't be parsed; that counts as not found, not as
  // missing values.
  tree.write("/etc/ko.d/services.d/BROKEN/config.xml", "<Configuration><oops>");
  EXPECT_EQ(ko_registry_store_scan_service_by_id("BROKEN", &record), KO_ERROR_NOT_FOUND);
}

// A service that is not there is told apart from one that lacks values.
TEST_F(RegistryStore, ServiceByIdAnswersNotFoundWithoutAReadableConfig) {
  tree.folder("/etc/ko.d/services.d/NOCONFIG");
  // Makes a folder that is itself named config.xml, so the path exists but can't be read as a
  // file.
  tree.folder("/etc/ko.d/services.d/DIRCONFIG/config.xml");
  product("/etc/ko.d/services.d/", "NOPREFIX", "<PluginPath>/opt/x.so</PluginPath>");
  const auto before = tree.snapshot();
  const struct {
    const char *id;
    int rc;
  } cases[] = {
      {"UNKNOWN", KO_ERROR_NOT_FOUND},           // no folder
      {"NOCONFIG", KO_ERROR_NOT_FOUND},          // a folder without config.xml
      {"DIRCONFIG", KO_ERROR_NOT_FOUND},         // config.xml that is no file
      {"NOPREFIX", KO_ERROR_UNSUPPORTED_VALUE},  // readable, required values missing
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    // Starts as nullptr for each case, so the check below shows that a failed call hands out no
    // record.
    ko_application_t *record = nullptr;
    EXPECT_EQ(ko_registry_store_scan_service_by_id(c.id, &record), c.rc);
    EXPECT_EQ(record, nullptr);
  }
  EXPECT_EQ(tree.snapshot(), before);  // nothing was created

  tree.remove("/etc/ko.d/services.d");
  // Removing the folder changed the tree, so the comparison needs a new snapshot; the earlier one
  // would differ in any case.
  const auto without = tree.snapshot();
  ko_application_t *record = nullptr;
  // Without services.d the answer by id is still not found, where the scan of all services answers
  // KO_ERROR_PLATFORM_CALL_FAILED.
  EXPECT_EQ(ko_registry_store_scan_service_by_id("NOPREFIX", &record), KO_ERROR_NOT_FOUND);
  EXPECT_EQ(tree.snapshot(), without);
}

// Calls the two readers directly on an open datastore. The first fills a record that the caller
// made, the second makes the record itself; the caller releases it in both cases.
TEST_F(RegistryStore, ReadersFillRecordsFromADatastore) {
  product("/etc/ko.d/", "X",
          "<ProductName>Named</ProductName><UseIpc>4</UseIpc>"
          "<Version>2</Version><UninstallCommand>u</UninstallCommand>");
  ko_ds_t *ds = nullptr;
  ASSERT_EQ(ko_ds_xml_open_read_only(tree.path("/etc/ko.d/X/config.xml").c_str(), &ds), KO_OK);
  ko_application_t *record = nullptr;
  ASSERT_EQ(ko_application_create(&record), KO_OK);
  EXPECT_EQ(read_product_name_and_UseIpc(store.get(), ds, "Configuration", record), KO_OK);
  EXPECT_STREQ(ko_application_get_product_name(record), "Named");
  // The number is kept as stored; 4 is not reduced to a yes or no.
  EXPECT_EQ(ko_application_get_UseIpc(record), 4);
  ko_application_release(record);

  record = nullptr;
  ASSERT_EQ(fetch_product_details_from_registry(ds, "Configuration", &record), KO_OK);
  // The id is taken from the key that was read, here the root element's name.
  EXPECT_STREQ(ko_application_get_software_id(record), "Configuration");
  EXPECT_STREQ(ko_application_get_uninstall_command(record), "u");
  EXPECT_STREQ(ko_application_get_version(record), "2");
  ko_application_release(record);
  record = nullptr;
  // A key that does not exist gives a failure and no record, so there is nothing to release after
  // it.
  EXPECT_EQ(fetch_product_details_from_registry(ds, "Missing", &record),
            KO_ERROR_UNSUPPORTED_VALUE);
  EXPECT_EQ(record, nullptr);
  ko_ds_database_release(ds);
}

// Needs neither a tree nor a store, so it stands outside the fixture.
TEST(RegistryStoreArguments, NullArgumentsAnswerTheirCodes) {
  EXPECT_EQ(ko_registry_store_create(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_registry_store_release(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_registry_store_clear(nullptr), KO_ERROR_BAD_ARGUMENT);
  // A null store gets the platform code here, while the services scan and the clear answer
  // KO_ERROR_BAD_ARGUMENT.
  EXPECT_EQ(ko_registry_store_scan(nullptr), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(ko_registry_store_scan_services(nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_registry_store_scan_service_by_id("x", nullptr), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_registry_store_get_next_application(nullptr, nullptr), nullptr);
  EXPECT_EQ(ko_registry_store_get_agent_data_path(nullptr), nullptr);
  // A null record answers PLUGIN and not NONE, so the method can't be used to tell whether a
  // look-up found something.
  EXPECT_EQ(ko_application_get_integration_method(nullptr), KO_APPLICATION_INTEGRATION_PLUGIN);
  EXPECT_EQ(ko_application_get_software_id(nullptr), nullptr);
  EXPECT_EQ(ko_application_release(nullptr), KO_ERROR_BAD_ARGUMENT);
}

}  // namespace
