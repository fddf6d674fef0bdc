// Text pieces of the Linux probes: the kernel release split and the chassis
// type number.
#include <gtest/gtest.h>

#include <string>

#include "utils/platform/unix/ko_system_property_nix_internal.h"

namespace {

// Runs two text helpers over tables of inputs: one cuts a kernel release at its second dot, so
// "5.15.0-91-generic" gives "5.15" and "0-91-generic", and the other maps a chassis number to a
// portable flag.
TEST(ProbeText, KernelReleaseSplitsAtItsSecondDot) {
  const struct {
    const char *release;
    bool split;
    const char *version;
    const char *rest;
  } cases[] = {
      {"5.15.0-91-generic", true, "5.15", "0-91-generic"},
      {"6.1.0", true, "6.1", "0"},
      {"6.1", false, "N/A", "N/A"},
      {"", false, "N/A", "N/A"},
      {"1.2.3456789012345678901234567890123456789", true, "1.2",
       "3456789012345678901234567890123"},  // 31 characters kept
  };
  for (const auto &c : cases) {
    std::string version, rest;
    EXPECT_EQ(ko::sysprop::split_kernel_release(c.release, version, rest), c.split) << c.release;
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(rest, c.rest);
  }
}

// Numbers 1 and 3 give "0", 8 and 10 give "1", and 0, 13, an empty text or a letter give "N/A". A
// trailing newline does not matter.
TEST(ProbeText, ChassisTypeNumbers) {
  const struct {
    const char *text;
    const char *portable;
  } cases[] = {{"1\n", "0"},  {"3", "0"},   {"8", "1"},  {"10\n", "1"},
               {"13", "N/A"}, {"x", "N/A"}, {"", "N/A"}, {"0", "N/A"}};
  for (const auto &c : cases) {
    EXPECT_STREQ(ko::sysprop::portable_from_chassis_number(c.text), c.portable) << c.text;
  }
}

}  // namespace
