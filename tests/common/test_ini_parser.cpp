#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ko/ko_ini_parser.h"

namespace {

struct Entry {
  std::string section, key, value;
  bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << "[" << e.section << "] '" << e.key << "' = '" << e.value << "'";
}

struct Collector {
  std::vector<Entry> entries;
  int stop_after = -1;  // answer non-zero once this many entries were seen
  // The text given to the parser: where each pointer handed over lies.
  const char *begin = nullptr, *end = nullptr;
  struct InPlace {
    bool section, key, value;
  };
  std::vector<InPlace> in_place;

  // Inside the text, with its terminator inside the text too.
  bool inside(const char *p) const {
    return p >= begin && p < end && std::memchr(p, '\0', static_cast<size_t>(end - p)) != nullptr;
  }
  static int cb(const char *section, const char *key, const char *value, void *user) {
    auto *self = static_cast<Collector *>(user);
    self->entries.push_back({section, key, value});
    self->in_place.push_back({self->inside(section), self->inside(key), self->inside(value)});
    return static_cast<int>(self->entries.size()) == self->stop_after ? 1 : 0;
  }
};

struct IniCase {
  const char *name;
  std::string text;
  int rc;
  std::vector<Entry> entries;
};

const IniCase kCases[] = {
    {"blanks_around_key_and_value",
     "[MsgBus]\n   msgbus_broker_pid   =   1234   \n",
     0,
     {{"MsgBus", "msgbus_broker_pid", "1234"}}},
    {"crlf_line_ends", "[A]\r\nk1=v1\r\nk2 = v 2\r\n", 0, {{"A", "k1", "v1"}, {"A", "k2", "v 2"}}},
    {"no_final_newline", "[A]\nk=v", 0, {{"A", "k", "v"}}},
    {"key_only_line", "[A]\nkeyonly\nk=v\n", 3, {}},
    {"key_only_last_line_is_ignored", "[A]\nk=v\nlast", 0, {{"A", "k", "v"}}},
    {"empty_value", "[A]\nk=\nj=  \n", 0, {{"A", "k", ""}, {"A", "j", ""}}},
    {"empty_value_at_end", "[A]\nk=", 0, {{"A", "k", ""}}},
    {"comments", "# top\n[A]\n# k=v\nk=v\n# tail", 0, {{"A", "k", "v"}}},
    {"entry_before_any_section", "k=v\n[A]\nx=y\n", 0, {{"A", "x", "y"}}},
    {"sections_switch", "[A]\na=1\n\n[B]\nb=2\n", 0, {{"A", "a", "1"}, {"B", "b", "2"}}},
    {"empty_section_name", "[]\nk=v\n", 0, {{"", "k", "v"}}},
    {"section_without_bracket_keeps_current", "[A]\n[B\nk=v\n", 0, {{"A", "k", "v"}}},
    {"section_cut_by_end", "[A]\nk=v\n[B", 0, {{"A", "k", "v"}}},
    {"value_keeps_inner_equals", "[A]\nurl = a=b\n", 0, {{"A", "url", "a=b"}}},
    {"only_white_space", " \n\t\r\n ", 0, {}},
    {"space_after_last_value", "[A]\nk=v ", 0, {{"A", "k", "v"}}},
    {"tabs_and_trailing_space", "\t[S]\t\n\tk\t=\tv\t\n\n  ", 0, {{"S", "k", "v"}}},
};

// Each case runs twice: in an exact-size heap block with no zero byte after the
// text (the sanitizer flags any read past it), and zero-terminated.
// Callers keep the pointers for as long as the text lives, so every section,
// key and value must lie in the text with its zero written there. The one
// exception is a value that runs to the last byte of an exact-size text: no
// byte is left for its terminator.
class IniTable : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniTable, Parses) {
  const IniCase &c = GetParam();
  for (bool terminated : {false, true}) {
    SCOPED_TRACE(terminated ? "zero-terminated" : "exact size");
    const size_t len = c.text.size() + (terminated ? 1 : 0);
    std::unique_ptr<char[]> text(new char[len]);
    std::memcpy(text.get(), c.text.c_str(), len);
    Collector col;
    col.begin = text.get();
    col.end = text.get() + len;
    EXPECT_EQ(ko_ini_parser_start(text.get(), len, Collector::cb, &col), c.rc);
    EXPECT_EQ(col.entries, c.entries);
    ASSERT_EQ(col.in_place.size(), col.entries.size());
    for (size_t i = 0; i < col.entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(col.in_place[i].section);
      EXPECT_TRUE(col.in_place[i].key);
      const std::string &value = col.entries[i].value;
      const bool may_be_copy = !terminated && i + 1 == col.entries.size() &&
                               !std::isspace(static_cast<unsigned char>(c.text.back())) &&
                               c.text.ends_with(value);
      if (!may_be_copy) {
        EXPECT_TRUE(col.in_place[i].value);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, IniTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IniParser, CallbackStopsParse) {
  char text[] = "[A]\nk1=v1\nk2=v2\n";
  Collector col;
  col.stop_after = 1;
  EXPECT_EQ(ko_ini_parser_start(text, sizeof(text), Collector::cb, &col), 0);
  EXPECT_EQ(col.entries, (std::vector<Entry>{{"A", "k1", "v1"}}));
}

TEST(IniParser, NothingPastLengthIsReadOrWritten) {
  // Only "[A]\nk=v" is the text; what follows must stay as it is.
  std::string full = "[A]\nk=v\nk2=v2\n";
  const size_t len = std::string("[A]\nk=v").size();
  std::vector<char> text(full.begin(), full.end());
  Collector col;
  EXPECT_EQ(ko_ini_parser_start(text.data(), len, Collector::cb, &col), 0);
  EXPECT_EQ(col.entries, (std::vector<Entry>{{"A", "k", "v"}}));
  EXPECT_EQ(std::string(text.begin() + len, text.end()), "\nk2=v2\n");

  // A zero byte inside the length ends the text there.
  char early[] = "[A]\na=1\n\0b=2\n";
  Collector col2;
  EXPECT_EQ(ko_ini_parser_start(early, sizeof(early), Collector::cb, &col2), 0);
  EXPECT_EQ(col2.entries, (std::vector<Entry>{{"A", "a", "1"}}));
}

TEST(IniParser, PointersLeadIntoTheText) {
  char text[] = "[Sec]\nkey = value\n";
  struct Seen {
    const char *section, *key, *value;
  } seen{};
  auto cb = [](const char *s, const char *k, const char *v, void *user) {
    *static_cast<Seen *>(user) = {s, k, v};
    return 0;
  };
  ASSERT_EQ(ko_ini_parser_start(text, sizeof(text), cb, &seen), 0);
  EXPECT_EQ(seen.section, text + 1);
  EXPECT_EQ(seen.key, text + 6);
  EXPECT_EQ(seen.value, text + 12);
}

TEST(IniParser, BadArguments) {
  char text[] = "[A]\nk=v\n";
  Collector col;
  EXPECT_EQ(ko_ini_parser_start(nullptr, 4, Collector::cb, &col), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ini_parser_start(text, 0, Collector::cb, &col), KO_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ko_ini_parser_start(text, sizeof(text), nullptr, &col), KO_ERROR_BAD_ARGUMENT);
  EXPECT_TRUE(col.entries.empty());
}

}  // namespace
