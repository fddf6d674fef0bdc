// The Windows version matrix: family name, platform code and OS type text
// for each version record, and the edition tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "utils/platform/ko_os_identification_rules.h"

namespace {

using ko::osid::LaterWindowsSources;
using ko::osid::VersionRecord;

// Checks rules that turn a version record and a few texts into names and codes, without asking the
// system for anything. The main path is a chain: family_name gives the Windows name, platform_code
// turns that name into a code, and os_type_text turns the code into a readable type. Editions
// follow a shorter chain from edition_code to edition_text. Several functions also take an earlier
// value, which they return when no rule applies, so the tests pass recognisable words such as
// "prev" and "kept" to reveal that case.
constexpr unsigned kNt = ko::osid::kPlatformNt;
constexpr unsigned k9x = ko::osid::kPlatformWindows;
constexpr unsigned kWs = 1;   // workstation
constexpr unsigned kSrv = 3;  // server

// One row of the matrix: the inputs of the chain, then the result expected from each of its three
// steps.
struct VersionCase {
  const char *label;
  VersionRecord version;
  // Matters most for records that are not extended, where it is what tells a workstation from a
  // server.
  const char *product_type_text;
  LaterWindowsSources later;
  const char *family;
  const char *code;
  const char *os_type;
};

// Without the extended flag the rows leave product type and suite at zero, so those rows have to
// be decided by version, build and product type text.
VersionRecord v(unsigned platform, unsigned major, unsigned minor, bool extended,
                unsigned product_type = 0, unsigned suite = 0, unsigned build = 0,
                bool r2 = false) {
  VersionRecord r;
  r.platform_id = platform;
  r.major = major;
  r.minor = minor;
  r.extended = extended;
  r.product_type = product_type;
  r.suite_mask = suite;
  r.build = build;
  r.server_r2 = r2;
  return r;
}

// Leaves the product name and the stored type unset, so a row using it can only be decided by the
// caption.
LaterWindowsSources caption(const char *text) {
  LaterWindowsSources s;
  s.caption = text;
  return s;
}

TEST(OsIdentificationRules, VersionMatrix) {
  // Differs from the "prev" given to platform_code, so a failing row shows which of the two
  // functions fell back to its earlier value.
  const std::string prev = "previous";
  // Some neighbouring rows differ in one input to pin a single rule. Version 5.2 is Windows XP for
  // a workstation and Windows 2003 for a server; suite bit 0x200 makes XP "Personal" and 0x40
  // makes it "Embedded"; builds 14393 and 17763 separate Server 2016 from 2019. Falling through is
  // not uniform: 6.4 gives "Unknown", while 7.0 keeps the earlier name. A known family can also
  // lack a code, as 2003 does with product type "N/A", which leaves "prev".
  const VersionCase cases[] = {
      {"95", v(k9x, 4, 0, false), "N/A", {}, "Windows 95", "WIN95", "Windows 95"},
      {"98", v(k9x, 4, 10, false), "N/A", {}, "Windows 98", "WIN98", "Windows 98"},
      {"Me", v(k9x, 4, 90, false), "N/A", {}, "Windows Millennium", "WINME", "Windows Millennium"},
      {"9x other minor", v(k9x, 4, 3, false), "N/A", {}, "previous", "prev", "Unknown"},
      {"win32s", v(0, 3, 1, false), "N/A", {}, "Windows 3.x", "prev", "Unknown"},
      {"NT4 server", v(kNt, 4, 0, false), "Server", {}, "Windows NT", "WNTS", "Server"},
      {"NT4 ws", v(kNt, 4, 0, false), "Workstation", {}, "Windows NT", "WNTW", "Workstation"},
      {"2000 ws", v(kNt, 5, 0, false), "Workstation", {}, "Windows 2000", "W2KW", "Professional"},
      {"2000 srv", v(kNt, 5, 0, false), "Server", {}, "Windows 2000", "W2KS", "Server"},
      {"XP home",
       v(kNt, 5, 1, true, kWs, 0x200),
       "Workstation",
       {},
       "Windows XP",
       "WXPHE",
       "Personal"},
      {"XP embedded",
       v(kNt, 5, 1, true, kWs, 0x40),
       "Workstation",
       {},
       "Windows XP",
       "WXPE",
       "Embedded"},
      {"XP pro", v(kNt, 5, 1, true, kWs), "Workstation", {}, "Windows XP", "WXPW", "Professional"},
      {"XP no ext", v(kNt, 5, 1, false), "Workstation", {}, "Windows XP", "WXPW", "Professional"},
      {"XP x64", v(kNt, 5, 2, true, kWs), "Workstation", {}, "Windows XP", "WXPW", "Professional"},
      {"2003", v(kNt, 5, 2, true, kSrv), "Server", {}, "Windows 2003", "WXPS", "Server"},
      {"2003 R2",
       v(kNt, 5, 2, true, kSrv, 0, 0, true),
       "Server",
       {},
       "Windows 2003 R2",
       "WXPS",
       "Server"},
      {"2003 no ext", v(kNt, 5, 2, false), "N/A", {}, "Windows 2003", "prev", "Unknown"},
      {"Vista", v(kNt, 6, 0, true, kWs), "Workstation", {}, "Windows Vista", "WVST", "Workstation"},
      {"2008", v(kNt, 6, 0, true, kSrv), "Server", {}, "Windows 2008", "WVSTS", "Server"},
      {"7", v(kNt, 6, 1, true, kWs), "Workstation", {}, "Windows 7", "WNT7W", "Workstation"},
      {"7 embedded",
       v(kNt, 6, 1, true, kWs, 0x40),
       "Workstation",
       {},
       "Windows 7",
       "WNT7E",
       "Embedded"},
      {"2008 R2", v(kNt, 6, 1, true, kSrv), "Server", {}, "Windows 2008 R2", "WVSTS", "Server"},
      {"8", v(kNt, 6, 2, true, kWs), "Workstation", {}, "Windows 8", "WIN8W", "Workstation"},
      {"2012", v(kNt, 6, 2, true, kSrv), "Server", {}, "Windows Server 2012", "WIN8S", "Server"},
      {"8.1", v(kNt, 6, 3, true, kWs), "Workstation", {}, "Windows 8.1", "WIN81W", "Workstation"},
      {"2012 R2",
       v(kNt, 6, 3, true, kSrv),
       "Server",
       {},
       "Windows Server 2012 R2",
       "WIN81S",
       "Server"},
      {"6.4", v(kNt, 6, 4, true, kWs), "Workstation", {}, "Unknown", "prev", "Unknown"},
      {"10 by caption", v(kNt, 10, 0, true, kWs), "Workstation",
       caption("Microsoft Windows 10 Pro"), "Windows 10", "WNT10W", "Workstation"},
      {"11 by caption", v(kNt, 10, 0, true, kWs), "Workstation",
       caption("Microsoft Windows 11 Enterprise"), "Windows 11", "WNT11W", "Workstation"},
      {"10 caption unknown", v(kNt, 10, 0, true, kWs), "Workstation", caption("Something else"),
       "Unknown", "prev", "Unknown"},
      {"no ext 2016",
       v(kNt, 10, 0, false, 0, 0, 14393),
       "Server",
       {},
       "Windows Server 2016",
       "prev",
       "Unknown"},
      {"no ext 2019",
       v(kNt, 10, 0, false, 0, 0, 17763),
       "Server",
       {},
       "Windows Server 2019",
       "prev",
       "Unknown"},
      {"no ext 2008", v(kNt, 6, 0, false), "Server", {}, "Windows 2008", "WVSTS", "Server"},
      {"no ext 2012 R2",
       v(kNt, 6, 3, false),
       "Server",
       {},
       "Windows Server 2012 R2",
       "WIN81S",
       "Server"},
      {"no ext ws 11",
       v(kNt, 10, 0, false),
       "Workstation",
       {},
       "Windows 11",
       "WNT11W",
       "Workstation"},
      {"no ext ws 7", v(kNt, 6, 1, false), "Workstation", {}, "Windows 7", "WNT7W", "Workstation"},
      {"no ext type N/A", v(kNt, 6, 1, false), "N/A", {}, "Unknown", "prev", "Unknown"},
      {"NT 7.x", v(kNt, 7, 0, true, kWs), "Workstation", {}, "previous", "prev", "Unknown"},
  };
  for (const VersionCase &c : cases) {
    // Adds the row's label to a failure, since every row fails on the same source lines.
    SCOPED_TRACE(c.label);
    const std::string family = ko::osid::family_name(c.version, prev, c.product_type_text, c.later);
    EXPECT_EQ(family, c.family);
    // Takes the family just computed and not the expected one, so a wrong name can bring on
    // failures in the code and type checks too. Look at the first failure of a row.
    const std::string code =
        ko::osid::platform_code(family, c.product_type_text, c.version, "prev");
    EXPECT_EQ(code, c.code);
    // The function returns a C string, which has to be compared by its characters and not by its
    // address.
    EXPECT_STREQ(ko::osid::os_type_text(code), c.os_type);
  }
}

TEST(OsIdentificationRules, WorkstationWithoutExtendedRecordKeepsWindows10) {
  // Without the extended record Windows 10 and 11 share 10.0: the name
  // found before decides.
  const VersionRecord ten = v(kNt, 10, 0, false);
  EXPECT_EQ(ko::osid::family_name(ten, "Windows 10", "Workstation"), "Windows 10");
  // An earlier name other than "Windows 10" does not hold: "Unknown" here, and "previous" in the
  // matrix, both become Windows 11.
  EXPECT_EQ(ko::osid::family_name(ten, "Unknown", "Workstation"), "Windows 11");
}

TEST(OsIdentificationRules, ServersOfWindows10AndLaterTakeTheRegistryName) {
  const VersionRecord server = v(kNt, 10, 0, true, kSrv, 0, 17763);
  // The version alone cannot name this server, so the caller is told to gather the product name
  // and caption first.
  ASSERT_TRUE(ko::osid::needs_later_windows_sources(server));
  LaterWindowsSources later;
  // The caption differs from this text by its leading "Microsoft", so the expected family shows
  // that the product name was the one taken.
  later.product_name = "Windows Server 2019 Standard";
  later.caption = "Microsoft Windows Server 2019 Standard";
  const std::string family = ko::osid::family_name(server, "x", "Server", later);
  EXPECT_EQ(family, "Windows Server 2019 Standard");
  // The family leaves the code that InstallationType set.
  const std::string code = ko::osid::platform_code(
      family, "Server", server,
      std::string(ko::osid::platform_code_from_installation_type("server")));
  // "server" is first turned into WNT10S and passed in as the earlier code. The long family name
  // matches no code of its own, so that value comes back unchanged.
  EXPECT_EQ(code, "WNT10S");
  EXPECT_STREQ(ko::osid::os_type_text(code), "Server");
  EXPECT_EQ(ko::osid::platform_code_from_installation_type("Server Core"), "WNT10S");
  // Upper case here and lower case above: the installation type is matched without regard to case.
  EXPECT_EQ(ko::osid::platform_code_from_installation_type("CLIENT"), "WNT10W");
  // An unlisted type gives an empty text, not a default code.
  EXPECT_EQ(ko::osid::platform_code_from_installation_type("Nano"), "");
}

TEST(OsIdentificationRules, StoredOsTypeAnswersOnlyWithoutCaption) {
  const VersionRecord ws = v(kNt, 10, 0, true, kWs);
  LaterWindowsSources stored;
  stored.stored_os_type = "Windows 11";
  // The stored type is used because the caption is still empty.
  EXPECT_EQ(ko::osid::family_name(ws, "x", "Workstation", stored), "Windows 11");
  stored.caption = "Microsoft Windows 10 Home";
  // Both sources are now filled and disagree, and the caption's 10 wins over the stored 11.
  EXPECT_EQ(ko::osid::family_name(ws, "x", "Workstation", stored), "Windows 10");
  LaterWindowsSources nothing;
  // With no source at all, the answer is "Unknown" and not the earlier name "x".
  EXPECT_EQ(ko::osid::family_name(ws, "x", "Workstation", nothing), "Unknown");
}

TEST(OsIdentificationRules, PlatformTextOfWindows11) {
  const VersionRecord ws = v(kNt, 10, 0, true, kWs);
  // The text is family, major, minor and service pack joined by colons. An empty service pack text
  // counts as 0, which gives the last field.
  EXPECT_EQ(ko::osid::platform_text("Windows 11", ws, ko::osid::service_pack_number("")),
            "Windows 11:10:0:0");
  EXPECT_EQ(ko::osid::service_pack_number("Service Pack 3"), 3);
  // Reading stops at the first character that is no digit, so "12a" gives 12.
  EXPECT_EQ(ko::osid::service_pack_number("Service Pack 12a"), 12);
  // The number does not fit 32 bits; the result is 0, not a cut-off value.
  EXPECT_EQ(ko::osid::service_pack_number("Service Pack 99999999999"), 0);
}

TEST(OsIdentificationRules, ProductTypeText) {
  EXPECT_EQ(ko::osid::product_type_text("WinNT", "N/A"), "Workstation");
  // The spelling in lower case still matches, so case does not count here either.
  EXPECT_EQ(ko::osid::product_type_text("servernt", "N/A"), "Server");
  EXPECT_EQ(ko::osid::product_type_text("LanmanNT", "N/A"), "Server");
  // An unlisted type returns the second argument, which is the caller's fallback.
  EXPECT_EQ(ko::osid::product_type_text("Other", "N/A"), "N/A");
}

TEST(OsIdentificationRules, EditionCodesAndTexts) {
  struct Row {
    const char *id;
    const char *code;
    const char *text;
  };
  // Several ids begin with another id, such as Enterprise and EnterpriseEval, or Embedded and
  // EmbeddedStandard, and have different codes. Matching by prefix would therefore confuse them.
  // The reverse also occurs: Starter and ServerStandard share WINS, so a code does not lead back
  // to one id.
  const Row rows[] = {
      {"Enterprise", "WNTE", "Enterprise"},
      {"serverenterprise", "WNTE", "Enterprise"},
      {"IoTCore", "WNTI", "IOT"},
      {"IoTEnterprise", "WNTI", "IOT"},
      {"Education", "WINE", "Education"},
      {"Professional", "WNTP", "Professional"},
      {"Core", "WNTH", "Home"},
      {"HomeBasic", "WNTHB", "HomeBasic"},
      {"HomePremium", "WNTHP", "HomePremium"},
      {"ServerDatacenter", "WNTD", "Datacenter"},
      {"Embedded", "WINEM", "Embedded"},
      {"EmbeddedStandard", "WINES", "Embedded Standard"},
      {"ServerEssentials", "WNTES", "Essentials"},
      {"ServerStandard", "WINS", "Standard"},
      {"Starter", "WINS", "Standard"},
      {"ServerStandardACor", "WINS", "Standard"},
      {"ServerFoundation", "WNTF", "Foundation"},
      {"Ultimate", "WNTU", "Ultimate"},
      {"Mobile", "WNTM", "Mobile"},
      {"MobileEnterprise", "WNTM", "Mobile"},
      {"SE", "WNTSE", "Student Edition"},
      {"MediaCenter", "WINM", "Media Center Edition"},
      {"TabletPC", "WINT", "Tablet PC Edition"},
      {"Business", "WINB", "Business"},
      {"Industry", "WINI", "Industry"},
      {"ServerStandardEval", "WINSE", "Standard Evaluation"},
      {"ServerDatacenterEval", "WINDE", "Datacenter Evaluation"},
      {"EnterpriseEval", "WINEE", "Enterprise Evaluation"},
      {"IoTEnterpriseS", "WINTEL", "IoT Long Term Servicing Channel"},
      {"ServerHomeStandard", "WINSS", "Storage server"},
      {"ServerStorageStandardEva", "WINSS", "Storage server"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.id);
    // No product name is given, so the id alone has to decide. A "kept" in the result means that
    // the id was not found.
    const std::string code = ko::osid::edition_code(row.id, std::nullopt, "kept");
    EXPECT_EQ(code, row.code);
    EXPECT_STREQ(ko::osid::edition_text(code), row.text);
  }
  // The fallback code has no text of its own, and edition_text answers "Unknown" instead of null.
  EXPECT_STREQ(ko::osid::edition_text("kept"), "Unknown");
}

TEST(OsIdentificationRules, EditionsDecidedByProductName) {
  using ko::osid::edition_code;
  // The id is not enough for these editions: LTSC or LTSB in the product name chooses between
  // WNTLC and WNTLB, and with neither the earlier code stays.
  EXPECT_EQ(edition_code("EnterpriseS", "Windows 10 Enterprise LTSC 2019", "kept"), "WNTLC");
  EXPECT_EQ(edition_code("EnterpriseSN", "Windows 10 Enterprise LTSB 2016", "kept"), "WNTLB");
  EXPECT_EQ(edition_code("EnterpriseS", "Windows 10 Enterprise", "kept"), "kept");
  // For an id in no table, a storage server is still recognised by its product name. The next two
  // checks show that an ordinary server name, or none at all, keeps the earlier code.
  EXPECT_EQ(edition_code("Unheard", "Windows Storage Server 2016", "kept"), "WINSS");
  EXPECT_EQ(edition_code("Unheard", "Windows Server 2016", "kept"), "kept");
  EXPECT_EQ(edition_code("Unheard", std::nullopt, "kept"), "kept");
  EXPECT_STREQ(ko::osid::edition_text("WNTLC"), "Long-term Servicing Channel");
  EXPECT_STREQ(ko::osid::edition_text("WNTLB"), "Long-term Servicing Branch");
}

TEST(OsIdentificationRules, OsTypeTextsOfCodesNoFamilyGives) {
  EXPECT_STREQ(ko::osid::os_type_text("W2KAS"), "Advanced Server");
  EXPECT_STREQ(ko::osid::os_type_text("W2KDC"), "Datacenter");
  EXPECT_STREQ(ko::osid::os_type_text("WNT11S"), "Server");
  // Codes are matched with regard to case: "WNTS" gives "Server" in the matrix, but its lower-case
  // form is not known.
  EXPECT_STREQ(ko::osid::os_type_text("wnts"), "Unknown");
}

}  // namespace
