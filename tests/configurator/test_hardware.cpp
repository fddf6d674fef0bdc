// The hardware section: DMI attributes read once per process into a cache
// that every read copies from. One test, since the cache lives as long as
// the process.
#include <gtest/gtest.h>

#include <cstring>

#include "configurator_test_support.h"
#include "ko/ko_system_property.h"

namespace {

TEST(Hardware, DmiAttributesAreReadOnceAndMissingOnesAreNA) {
  cfgtest::TempRoot tree;
  tree.write("/sys/class/dmi/id/product_uuid", "4c4c4544-0042\n");
  tree.write("/sys/class/dmi/id/product_name", "Model 7\r\nsecond line");
  tree.write("/sys/class/dmi/id/sys_vendor", "0\n");  // "0" means unknown
  // No product_serial.

  char buffer[KO_SYSPROP_LONG_TEXT];
  EXPECT_TRUE(read_small_file(tree.path("/sys/class/dmi/id/product_uuid").c_str(), buffer));
  EXPECT_STREQ(buffer, "4c4c4544-0042");
  EXPECT_FALSE(read_small_file(tree.path("/sys/class/dmi/id/none").c_str(), buffer));
  EXPECT_STREQ(buffer, "N/A");

  ko_system_property_t *object = nullptr;
  ASSERT_EQ(ko_system_property_create(&object, nullptr, nullptr), KO_OK);
  ko_system_property_hardware_t *hw = ko_system_property_hardware_get(object, 0);
  ASSERT_NE(hw, nullptr);
  EXPECT_STREQ(hw->uuid, "4c4c4544-0042");
  EXPECT_STREQ(hw->model, "Model 7");
  EXPECT_STREQ(hw->manufacturer, "N/A");
  EXPECT_STREQ(hw->serial, "N/A");
  EXPECT_EQ(hw->collected, 0);

  // Later reads copy the cache again, without reading the files.
  tree.write("/sys/class/dmi/id/product_name", "Other model");
  std::strcpy(hw->model, "scribbled");
  hw = ko_system_property_hardware_get(object, 0);
  EXPECT_STREQ(hw->model, "Model 7");
  ko_system_property_release(object);
}

}  // namespace
