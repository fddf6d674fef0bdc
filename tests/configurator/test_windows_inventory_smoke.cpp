// The Windows host inventory on the real platform calls of a Wine prefix set
// to Windows 10: every section is collected without a crash, and the texts
// the inventory promises are filled (a value, or "N/A" where Wine has none).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ko/ko_system_property.h"

namespace {

bool filled(const char *text) {
  return text != nullptr && text[0] != '\0';
}

TEST(WindowsInventorySmoke, EverySectionIsCollected) {
  ko_system_property_t *object = nullptr;
  ASSERT_EQ(ko_system_property_create(&object, nullptr, nullptr), KO_OK);
  // The network section may find no address in a bare prefix; the other
  // sections never fail.
  const int scanned = ko_system_property_scan(object);
  EXPECT_TRUE(scanned == KO_OK || scanned == KO_ERROR_PLATFORM_CALL_FAILED) << scanned;

  const ko_system_property_cpu_t *cpu = ko_system_property_cpu_get(object, 0);
  ASSERT_NE(cpu, nullptr);
  EXPECT_GT(std::atoi(cpu->count), 0);

  const ko_system_property_os_t *os = ko_system_property_os_get(object, 0);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->collected, 1);
  // The prefix is set to Windows 10, and the manifest lets the version
  // calls say so.
  EXPECT_STREQ(os->version, "10.0");
  // 10.0 is Windows 10 or 11: only the WMI caption tells them apart.
  EXPECT_STREQ(os->name, "Windows 10");
  EXPECT_STREQ(os->type, "Workstation");
  EXPECT_STREQ(os->platform, "Windows 10:10:0:0");
  EXPECT_TRUE(filled(os->build));
  EXPECT_TRUE(filled(os->distribution));
  EXPECT_TRUE(filled(os->edition));
  EXPECT_TRUE(std::strcmp(os->is_64bit, "1") == 0 || std::strcmp(os->is_64bit, "0") == 0);

  const ko_system_property_misc_t *misc = ko_system_property_misc_get(object, 0);
  ASSERT_NE(misc, nullptr);
  for (const char *text :
       {misc->time_zone, misc->time_zone_bias, misc->lang_id, misc->lang_code, misc->computer_name,
        misc->computer_description, misc->is_portable, misc->system_time, misc->domain_name,
        misc->ipx_address, misc->host_name}) {
    EXPECT_TRUE(filled(text));
  }
  EXPECT_EQ(std::strlen(misc->lang_id), 4u);

  const ko_system_property_disk_t *disk = ko_system_property_disk_get(object, 0);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->collected, 1);
  EXPECT_GE(std::atoi(disk->count), 1);  // the prefix's C: drive
  EXPECT_STREQ(disk->file_systems[0].name, "C");

  const ko_system_property_memory_t *memory = ko_system_property_memory_get(object, 0);
  ASSERT_NE(memory, nullptr);
  EXPECT_NE(std::strcmp(memory->total, "0"), 0);

  const ko_system_property_cluster_t *cluster = ko_system_property_cluster_get(object, 0);
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(cluster->collected, 1);
  EXPECT_EQ(std::strlen(cluster->state), 1u);

  const ko_system_property_hardware_t *hw = ko_system_property_hardware_get(object, 0);
  ASSERT_NE(hw, nullptr);
  for (const char *text : {hw->serial, hw->manufacturer, hw->model, hw->uuid}) {
    EXPECT_TRUE(filled(text));
  }
  ko_system_property_network_get(object, 0);
  ko_system_property_release(object);
}

}  // namespace
