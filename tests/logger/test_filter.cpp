// The generic filter's pattern grammar.
#include <gtest/gtest.h>

#include <string>

#include "ko/ko_generic_log_filter.h"
#include "logger_test_util.h"

namespace {

// A table drives the filter from pattern text to verdict: each row becomes a filter, is shown one
// message and is checked against the expected answer, and the filter is then destroyed. A second
// test overwrites the text a filter was created from, then looks at the stored patterns and the
// answers for null arguments. Both reach matching and destruction through the filter's own method
// table, so creation has to succeed before either is called.
struct Case {
  const char *patterns;
  const char *module;
  int severity;
  bool passes;
};

// Pattern order matters. With "*.Info|~loop_worker.Debug", loop_worker at 5 passes the first
// pattern and is then rejected by the negated one, while msgbus at 6 fails the first but passes
// the second, which names another module.
TEST(GenericFilter, PatternGrammar) {
  const Case cases[] = {
      // module prefix, any letter case; severities up to the named one
      {"msgbus.Error", "msgbus", 1, true},
      {"msgbus.Error", "msgbus", 2, true},
      {"msgbus.Error", "msgbus", 3, false},
      {"msgbus.Error", "MSGBUS_broker", 2, true},
      {"msgbus.Error", "network", 1, false},
      {"msgbus.Error", "msg", 1, false},
      {"msgbus.Error", nullptr, 1, false},
      {"*.Trace", "anything", 7, true},
      {"*.Trace", "anything", 8, false},
      {"*.Trace", nullptr, 1, true},
      {".Info", "x", 5, true},
      {".Info", "x", 6, false},
      {".Info", nullptr, 5, true},
      {"msgbus.", "msgbus", 1, true},  // empty severity part: Critical only
      {"msgbus.", "msgbus", 2, false},
      {"msgbus.err", "msgbus", 2, true},
      {"msgbus.err", "msgbus", 3, false},
      {"*.Perf", "x", 8, true},  // names no severity: passes all
      {"*.Perfomance", "x", 8, true},
      {"*.bogus", "x", 8, true},
      // negation
      {"~network.Debug", "network", 6, false},
      {"~network.Debug", "network", 1, false},
      {"~network.Debug", "network", 7, true},
      {"~network.Debug", "msgbus", 6, true},
      {"*.Info|~loop_worker.Debug", "loop_worker", 5, false},
      {"*.Info|~loop_worker.Debug", "msgbus", 5, true},
      {"*.Info|~loop_worker.Debug", "msgbus", 6, true},
      {"~loop_worker.Debug|*.Info", "msgbus", 8, true},
      {"~loop_worker.Debug|*.Info", "loop_worker", 7, true},
      // once passed, later plain patterns are not consulted
      {"msgbus.Info|network.Error", "msgbus", 4, true},
      {"network.Error|msgbus.Info", "msgbus", 4, true},
      {"network.Error|msgbus.Info", "network", 4, false},
      // no patterns: everything passes
      {"", "x", 8, true},
      {"|||", "x", 8, true},
      {nullptr, "x", 8, true},
      // no "." never matches
      {"msgbus", "msgbus", 1, false},
      {"~msgbus", "msgbus", 1, true},
      {"||msgbus.Error||", "msgbus", 2, true},
  };
  for (const Case &c : cases) {
    ko_log_filter_t *filter = nullptr;
    // Null and empty pattern texts must yield a filter too, because the loop dereferences the
    // result.
    ASSERT_EQ(ko_generic_log_filter_create(c.patterns, &filter), 0);
    ko_log_msg_t msg = ko_test::make_msg(c.severity, c.module, "t");
    EXPECT_EQ(filter->methods->match(filter, &msg) != 0, c.passes)
        << (c.patterns ? c.patterns : "(null)") << " / " << (c.module ? c.module : "(null)")
        << " / " << c.severity;
    filter->methods->destroy(filter);
  }
}

TEST(GenericFilter, CreationAndLayout) {
  EXPECT_EQ(ko_generic_log_filter_create("a.b", nullptr), 1);
  ko_log_filter_t *filter = nullptr;
  std::string text = "a.Info||~b.Debug|";
  ASSERT_EQ(ko_generic_log_filter_create(text.c_str(), &filter), 0);
  text.assign(text.size(), 'z');  // the filter keeps its own copy
  // The cast relies on the general filter part lying at the start of the generic filter.
  auto *generic = reinterpret_cast<ko_generic_log_filter_t *>(filter);
  // Empty pieces are dropped: the text splits at the bars into four pieces, and two are stored.
  // The tilde stays part of its pattern.
  ASSERT_EQ(generic->count, 2);
  EXPECT_STREQ(generic->patterns[0], "a.Info");
  EXPECT_STREQ(generic->patterns[1], "~b.Debug");
  EXPECT_EQ(filter->self, filter);
  ko_log_msg_t msg = ko_test::make_msg(5, "a", "t");
  EXPECT_EQ(filter->methods->match(filter, &msg), 1);
  EXPECT_EQ(filter->methods->match(filter, nullptr), 0);
  EXPECT_EQ(filter->methods->match(nullptr, &msg), 0);
  filter->methods->destroy(filter);
}

}  // namespace
