// The file logger: lines, rotation, outside removal, log stack, policy and
// visitor.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ko/ko_console_logger.h"
#include "ko/ko_file_logger.h"
#include "ko/ko_generic_log_filter.h"
#include "ko/ko_logger_collector.h"
#include "ko/ko_mail_slot_logger.h"
#include "logger_test_util.h"

using ko_test::file_exists;
using ko_test::read_file;
using ko_test::split_lines;
using ko_test::write_file;

namespace {

// Each test gets its own temporary folder and at most one logger in logger_, which set_policy()
// and log() act on and TearDown() releases. Tests that make further loggers in local variables
// release those themselves.
class FileLogger : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the log is closed by the time its folder is deleted; Windows
  // would refuse to delete an open file. The logger goes before the filters, so no live logger
  // points to a destroyed filter. A test that releases logger_ itself must set it to nullptr, or
  // it would be released twice.
  void TearDown() override {
    if (logger_ != nullptr) {
      EXPECT_EQ(ko_file_logger_release(logger_), 0);
    }
    for (ko_log_filter_t *f : filters_) f->methods->destroy(f);
  }

  // Overwrites logger_ without releasing an earlier one, so call it once per test.
  ko_logger_t *create(const char *name = "app", const char *ext = nullptr) {
    EXPECT_EQ(ko_file_logger_create(dir_.path().c_str(), name, ext, &logger_), 0);
    return logger_;
  }

  // Plain lines ("%m") with rollover at max_mb and the given backups.
  void set_policy(uint64_t max_mb, bool rollover, uint16_t backups, const char *format = "%m",
                  const char *backup_name = nullptr) {
    ko_file_logger_policy_t p{};
    p.enabled = 1;
    p.format = const_cast<char *>(format);
    p.max_size = max_mb;
    p.rollover = rollover ? 1 : 0;
    p.max_backups = backups;
    p.backup_name = const_cast<char *>(backup_name);
    // A failed ASSERT here returns from this helper only; the calling test carries on with the old
    // policy.
    ASSERT_EQ(ko_file_logger_set_policy(logger_, &p), 0);
  }

  // The fixture keeps ownership of the filter: callers hand it to the logger and must not destroy
  // it.
  ko_log_filter_t *filter(const char *patterns) {
    ko_log_filter_t *f = nullptr;
    EXPECT_EQ(ko_generic_log_filter_create(patterns, &f), 0);
    filters_.push_back(f);
    return f;
  }

  void log(const char *text, int severity = 5, const char *module = "msgbus") {
    // The text goes in as an argument of "%s", so percent signs in it stay plain text. The
    // expected 0 also covers a line the message filter rejects, whereas a direct on_log call
    // returns 901 for one.
    EXPECT_EQ(ko_log(logger_, severity, module, __FILE__, __LINE__, __func__, "%s", text), 0);
  }

  // This path and backup() fit only a logger named "app" with the default extension and backup
  // name; tests that choose others spell out their paths.
  std::string log_path() const { return dir_.file("app.log"); }
  std::string backup(int n) const { return dir_.file(ko_test::numbered("app_backup_", n, ".log")); }

  ko_test::TempDir dir_;
  ko_logger_t *logger_ = nullptr;
  std::vector<ko_log_filter_t *> filters_;
};

TEST_F(FileLogger, CreateArguments) {
  ko_logger_t *l = nullptr;
  EXPECT_EQ(ko_file_logger_create(dir_.path().c_str(), nullptr, ".log", &l), 1);
  EXPECT_EQ(ko_file_logger_create(dir_.path().c_str(), "app", ".log", nullptr), 1);
  // Folder, separator, name and ".log" add up to 1026 characters whatever the folder's length: a
  // 20-character folder gives a 1001-character name, and 20 + 1 + 1001 + 4 = 1026.
  const std::string long_name(1021 - dir_.path().size(), 'n');
  EXPECT_EQ(ko_file_logger_create(dir_.path().c_str(), long_name.c_str(), ".log", &l), 1);
  // The logger does not create folders: a missing one gives 3, apart from the 1 for bad arguments.
  EXPECT_EQ(ko_file_logger_create(dir_.file("missing/deeper").c_str(), "app", ".log", &l), 3);

  // The path is <dir>/<name><ext>, the extension defaulting to ".log".
  ASSERT_EQ(ko_file_logger_create(dir_.path().c_str(), "named", nullptr, &l), 0);
  EXPECT_TRUE(file_exists(dir_.file("named.log")));
  ko_file_logger_release(l);
  ASSERT_EQ(ko_file_logger_create(dir_.path().c_str(), "named", ".txt", &l), 0);
  EXPECT_TRUE(file_exists(dir_.file("named.txt")));
  EXPECT_EQ(l->ref_count, 1);
  ko_file_logger_release(l);
}

TEST_F(FileLogger, DefaultPolicyAndDefaultFormat) {
  create();
  ko_file_logger_policy_t *p = nullptr;
  ASSERT_EQ(ko_file_logger_get_policy(logger_, &p), 0);
  EXPECT_EQ(p->enabled, 1);
  EXPECT_EQ(p->format, nullptr);
  EXPECT_EQ(p->max_size, 1u);
  EXPECT_EQ(p->rollover, 0);
  EXPECT_EQ(p->backup_name, nullptr);
  EXPECT_EQ(p->max_backups, 0);

  log("first line");
  const auto lines = split_lines(read_file(log_path()));
  ASSERT_EQ(lines.size(), 1u);
  // Date, time and the two ids differ from run to run, so only their digits are matched. The rest
  // is fixed: msgbus is the default module of log(), and its default severity 5 is printed as
  // Info.
  const std::regex line(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} logger_file_test\(\d+\.\d+\) msgbus\.Info: first line$)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
}

TEST_F(FileLogger, AppendsToAnExistingLogAndKeepsWholeLongLines) {
  write_file(log_path(), "old\n");
  create();
  set_policy(1, false, 0);
  const std::string long_text(5000, 'L');
  log("short");
  log(long_text.c_str());
  // A five-digit line number and long ids must not make the line vanish.
  set_policy(1, false, 0, "%l %+P %+T %S %m");
  EXPECT_EQ(ko_log(logger_, 5, "m", "f.cpp", 123456, "fn", "%s", "numbers"), 0);
  const auto lines = split_lines(read_file(log_path()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "old");
  EXPECT_EQ(lines[1], "short");
  EXPECT_EQ(lines[2], long_text);
  // The ids in the middle vary, so only the ends are compared: 7 characters for "123456 " and 8
  // for " numbers".
  EXPECT_EQ(lines[3].substr(0, 7), "123456 ");
  EXPECT_EQ(lines[3].substr(lines[3].size() - 8), " numbers");
}

TEST_F(FileLogger, RotationWithoutBackupsEmptiesTheLog) {
  create();
  set_policy(0, true, 0);  // limit 0: every line finds the log at its limit
  log("one");
  log("two");
  // The limit is checked before a line is written: "two" finds the log full, the log is emptied as
  // there is no backup to move it to, and then "two" goes in. The newest line is therefore not
  // lost.
  EXPECT_EQ(read_file(log_path()), "two\n");
  EXPECT_FALSE(file_exists(backup(1)));
}

// The counted size includes the newline of every line: a log 11 bytes below
// 1 MiB reaches the limit with one 10-byte line.
TEST_F(FileLogger, CountedSizeIncludesTheNewline) {
  // 1048576 - 11 = 1048565 bytes are there at the start; ten digits and a newline bring the count
  // to exactly 1048576, so "next" rotates. Without the newline the count would stop at 1048575 and
  // "next" would join the old log. It also shows that the size found on opening counts.
  const std::string prefill((1u << 20) - 11, 'p');
  write_file(log_path(), prefill);
  create();
  set_policy(1, true, 1);
  log("0123456789");
  EXPECT_FALSE(file_exists(backup(1)));
  log("next");
  EXPECT_EQ(read_file(backup(1)), prefill + "0123456789\n");
  EXPECT_EQ(read_file(log_path()), "next\n");
}

TEST_F(FileLogger, RotationScenarios) {
  struct Scenario {
    const char *name;
    std::vector<int> present;           // backups there before the write
    std::vector<std::string> expected;  // contents of backups 1..3 after ("" missing)
  };
  // The log starts as "L", and with limit 0 the one line written causes one rotation, which moves
  // "L" to backup 1. With 1 and 2 present, B2 moves to 3 and B1 to 2 first; with all present, B3
  // is dropped. With 1 and 3 present, B1 fills the gap at 2 and B3 stays.
  const Scenario scenarios[] = {
      {"none present", {}, {"L", "", ""}},
      {"1 and 2 present", {1, 2}, {"L", "B1", "B2"}},
      {"all present", {1, 2, 3}, {"L", "B1", "B2"}},
      // A gap: only what lies below it moves, nothing is overwritten.
      {"2 and 3 present", {2, 3}, {"L", "B2", "B3"}},
      {"1 and 3 present", {1, 3}, {"L", "B1", "B3"}},
  };
  for (const Scenario &s : scenarios) {
    SCOPED_TRACE(s.name);
    // A folder for each scenario, so backups left by one cannot show up in the next.
    ko_test::TempDir dir;
    for (int n : s.present)
      write_file(dir.file(ko_test::numbered("app_backup_", n, ".log")), ko_test::numbered("B", n));
    write_file(dir.file("app.log"), "L");
    ko_logger_t *l = nullptr;
    ASSERT_EQ(ko_file_logger_create(dir.path().c_str(), "app", ".log", &l), 0);
    // In order: enabled, format, size limit 0, rollover on, default backup name, three backups.
    ko_file_logger_policy_t p{1, const_cast<char *>("%m"), 0, 1, nullptr, 3};
    ASSERT_EQ(ko_file_logger_set_policy(l, &p), 0);
    ko_log(l, 5, "m", nullptr, 0, nullptr, "x");
    ko_file_logger_release(l);
    EXPECT_EQ(read_file(dir.file("app.log")), "x\n");
    for (int n = 1; n <= 3; ++n) {
      const std::string path = dir.file(ko_test::numbered("app_backup_", n, ".log"));
      const std::string &want = s.expected[n - 1];
      if (want.empty())
        EXPECT_FALSE(file_exists(path)) << "backup " << n;
      else
        EXPECT_EQ(read_file(path), want) << "backup " << n;
    }
  }
}

// Each line after the first rotates. "b" moves "a" to backup 1, "c" moves "a" to 2 and "b" to 1,
// and "d" moves "b" over "a" and "c" to 1. With two backups "a" is gone at the end. The given
// backup name replaces "backup" in the file names.
TEST_F(FileLogger, RotationKeepsEveryLineAcrossManyRollovers) {
  create("app", ".txt");
  set_policy(0, true, 2, "%m", "old");
  for (const char *t : {"a", "b", "c", "d"}) log(t);
  EXPECT_EQ(read_file(dir_.file("app.txt")), "d\n");
  EXPECT_EQ(read_file(dir_.file("app_old_1.txt")), "c\n");
  EXPECT_EQ(read_file(dir_.file("app_old_2.txt")), "b\n");
  EXPECT_FALSE(file_exists(dir_.file("app_old_3.txt")));
}

// Backup 1 cannot be replaced (a folder with content stands there): the
// rotation fails, and the live log keeps every line.
TEST_F(FileLogger, FailedRotationKeepsAppendingToTheLiveLog) {
  write_file(log_path(), "kept\n");
  ASSERT_TRUE(std::filesystem::create_directory(backup(1)));
  // The file inside keeps the folder from being empty, so simply removing the folder fails too.
  // With limit 0 both lines below attempt a rotation, and log() still expects 0 from each.
  write_file(backup(1) + "/inside", "x");
  create();
  set_policy(0, true, 1);
  log("a");
  log("b");
  EXPECT_EQ(read_file(log_path()), "kept\na\nb\n");
  EXPECT_EQ(read_file(backup(1) + "/inside"), "x");
}

#if !defined(_WIN32)
// Windows refuses to delete or move a file another handle holds open.
TEST_F(FileLogger, LogRemovedFromOutsideIsCreatedAgain) {
  create();
  set_policy(1, false, 0);
  log("before");
  // An open file outlives its name on POSIX systems: without a look at the name, "after" would go
  // into the removed file and be lost with it.
  ASSERT_TRUE(std::filesystem::remove(log_path()));
  log("after");
  EXPECT_EQ(read_file(log_path()), "after\n");
  // Moved away: the moved file keeps its lines, the name gets a new log.
  ASSERT_EQ(rename(log_path().c_str(), dir_.file("moved.log").c_str()), 0);
  log("again");
  EXPECT_EQ(read_file(dir_.file("moved.log")), "after\n");
  EXPECT_EQ(read_file(log_path()), "again\n");
}

// Other ways the name can be taken from the open log, each noticed before the
// next line: that line goes to a log at the name, the old file keeps what it
// had. A change that leaves the name alone keeps the log as it is.
TEST_F(FileLogger, NameTakenFromTheOpenLogIsNoticedAtTheNextLine) {
  // The lambdas capture nothing, as they must to convert to a plain function pointer, so they get
  // their paths as arguments.
  struct Case {
    const char *change;
    // Changes things from outside; the file that had the lines afterwards
    // ("" when none is left).
    std::string (*apply)(const std::string &folder, const std::string &log);
    const char *log_after;  // the log at the name after one more line
  };
  const Case cases[] = {
      {"linked elsewhere, then unlinked",
       [](const std::string &folder, const std::string &log) {
         const std::string other = folder + "/other.log";
         // After both calls the open file has one link again, just as before, so its link count
         // would not show that the name is gone.
         EXPECT_EQ(::link(log.c_str(), other.c_str()), 0);
         EXPECT_EQ(::unlink(log.c_str()), 0);
         return other;
       },
       "after\n"},
      {"folder moved away, a new one made at its name",
       [](const std::string &folder, const std::string &) {
         const std::string moved = folder + ".moved";
         EXPECT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
         EXPECT_TRUE(std::filesystem::create_directory(folder));
         return moved + "/app.log";
       },
       "after\n"},
      {"another file moved onto the name",
       [](const std::string &folder, const std::string &log) {
         // The rename takes the last name from the open log, so "before" is lost with it. "new"
         // survives because the logger appends to the file it finds at the name.
         write_file(folder + "/new.log", "new\n");
         EXPECT_EQ(::rename((folder + "/new.log").c_str(), log.c_str()), 0);
         return std::string();
       },
       "new\nafter\n"},
      {"permissions changed",
       [](const std::string &, const std::string &log) {
         EXPECT_EQ(::chmod(log.c_str(), 0640), 0);
         return std::string();
       },
       "before\nafter\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.change);
    const std::string folder = dir_.file("logs" + std::to_string(n++));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // This local hides the fixture's log(), hence this->log below.
    const std::string log = folder + "/app.log";
    ASSERT_EQ(ko_file_logger_create(folder.c_str(), "app", ".log", &logger_), 0);
    set_policy(1, false, 0);
    this->log("before");
    const std::string old_place = c.apply(folder, log);
    this->log("after");
    EXPECT_EQ(read_file(log), c.log_after);
    if (!old_place.empty()) {
      EXPECT_EQ(read_file(old_place), "before\n");
    }
    EXPECT_EQ(ko_file_logger_release(logger_), 0);
    // Lets the next case fill logger_ again and keeps TearDown() from releasing this logger a
    // second time.
    logger_ = nullptr;
  }
}
#else
// The logger never looks for a deleted live log here: the C runtime opens it
// without sharing deletion, so a removal from outside is refused.
TEST_F(FileLogger, LiveLogCannotBeRemovedFromOutside) {
  create();
  set_policy(1, false, 0);
  log("before");
  std::error_code ec;
  // The overload with an error code reports the refusal instead of throwing.
  EXPECT_FALSE(std::filesystem::remove(log_path(), ec));
  EXPECT_TRUE(ec);
  EXPECT_NE(rename(log_path().c_str(), dir_.file("moved.log").c_str()), 0);
  log("after");
  EXPECT_EQ(read_file(log_path()), "before\nafter\n");
}
#endif

TEST_F(FileLogger, FilterAndLogStack) {
  create();
  set_policy(1, false, 0);
  // Severity 5 fails "*.Error", so no message below reaches the file directly; what appears there
  // comes from the dumps.
  ASSERT_EQ(ko_logger_add_filter(logger_, filter("*.Error")), 0);
  ASSERT_EQ(ko_logger_add_log_stack_filter(logger_, filter("curl.Trace")), 0);

  // Passes the stack filter, rejected by the message filter: kept, 901.
  for (int i = 1; i <= 5; ++i) {
    const std::string text = ko_test::numbered("transfer ", i);
    // make_msg() sets a fixed time, so the dumped lines can be compared as whole texts.
    ko_log_msg_t msg = ko_test::make_msg(5, "curl", text.c_str());
    EXPECT_EQ(logger_->methods->on_log(logger_, &msg), 901);
  }
  // The stack filter "curl.Trace" lets "curly" through as well, as the last dump shows. A dump
  // request is stricter: asking for "curl" does not return this entry.
  ko_log_msg_t other = ko_test::make_msg(5, "curly", "other module");
  EXPECT_EQ(logger_->methods->on_log(logger_, &other), 901);
  EXPECT_EQ(read_file(log_path()), "");

  // The third field is how many entries may still be printed, and the dump counts it down. Here 2
  // falls to 0 with transfers 5 and 4, newest first. Removal is not bound by it: the three
  // unprinted transfers go too.
  ko_log_stack_request_t req{"curl", 0, 2, KO_LOG_STACK_PRINT | KO_LOG_STACK_REMOVE};
  ASSERT_NE(logger_->methods->dump_log_stack, nullptr);
  EXPECT_EQ(logger_->methods->dump_log_stack(logger_, &req), 0);
  EXPECT_EQ(req.remaining, 0u);
  auto lines = split_lines(read_file(log_path()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "\t\t\t[Stack Trace START]");
  EXPECT_EQ(lines[1], "\t\t\t[2026-03-04 10:02:03.004 curl transfer 5]");
  EXPECT_EQ(lines[2], "\t\t\t[2026-03-04 10:02:03.004 curl transfer 4]");
  EXPECT_EQ(lines[3], "\t\t\t[Stack Trace END]");

  // All five were removed, the other module's entry stays.
  req = {"curl", 0, 30, KO_LOG_STACK_PRINT};
  logger_->methods->dump_log_stack(logger_, &req);
  // Still four lines: a dump that finds no entry writes no START and END lines either.
  EXPECT_EQ(split_lines(read_file(log_path())).size(), 4u);
  req = {"curly", 0, 30, KO_LOG_STACK_PRINT};
  logger_->methods->dump_log_stack(logger_, &req);
  lines = split_lines(read_file(log_path()));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "\t\t\t[2026-03-04 10:02:03.004 curly other module]");
  EXPECT_EQ(req.remaining, 29u);
  EXPECT_EQ(logger_->methods->dump_log_stack(logger_, nullptr), 1);
}

TEST_F(FileLogger, LogStackKeepsTheThirtyNewestCut) {
  create();
  set_policy(1, false, 0);
  ASSERT_EQ(ko_logger_add_log_stack_filter(logger_, filter("*.Perf")), 0);
  // Rejects every message, so the file holds the dump alone.
  ASSERT_EQ(ko_logger_add_filter(logger_, filter("nothing.")), 0);
  const std::string long_text(400, 'y');
  for (int i = 1; i <= 35; ++i) {
    const std::string text = i == 35 ? long_text : ko_test::numbered("m", i);
    ko_log_msg_t msg = ko_test::make_msg(5, "a_module_name_longer_than_15", text.c_str());
    logger_->methods->on_log(logger_, &msg);
  }
  // The stack keeps 15 characters of the module name, so the request must use the cut name. It
  // asks for 100, but only 30 entries are held.
  ko_log_stack_request_t req{"a_module_name_l", 0, 100, KO_LOG_STACK_PRINT};
  logger_->methods->dump_log_stack(logger_, &req);
  const auto lines = split_lines(read_file(log_path()));
  ASSERT_EQ(lines.size(), 32u);
  std::string newest = "\t\t\t[2026-03-04 10:02:03.004 a_module_name_l ";
  newest.append(long_text, 0, 255).append("]");
  EXPECT_EQ(lines[1], newest);
  EXPECT_EQ(lines[2], "\t\t\t[2026-03-04 10:02:03.004 a_module_name_l m34]");
  EXPECT_EQ(lines[30], "\t\t\t[2026-03-04 10:02:03.004 a_module_name_l m6]");
}

struct Visits {
  int count = 0;
  std::vector<std::string> texts;
};

// data is the pointer given at registration. The text is read as narrow characters, so wide
// messages must not come here; it is copied, so it stays readable after the call.
void count_visit(ko_log_msg_t *msg, void *data) {
  auto *v = static_cast<Visits *>(data);
  ++v->count;
  v->texts.emplace_back(static_cast<const char *>(msg->text));
}

TEST_F(FileLogger, VisitorAndDisabledPolicy) {
  create();
  Visits visits;
  ASSERT_EQ(ko_logger_register_visitor(logger_, count_visit, &visits), 0);
  ASSERT_EQ(ko_logger_add_filter(logger_, filter("*.Error")), 0);
  ASSERT_EQ(ko_logger_add_log_stack_filter(logger_, filter("*.Perf")), 0);
  log("passed", 2);
  log("filtered", 5);
  // While the logger is enabled, the visitor sees only what passes the message filter: severity 2
  // does, 5 does not. Once disabled, it gets both lines, even the one of severity 7, and nothing
  // is written, which makes 3.
  EXPECT_EQ(visits.count, 1);

  ko_file_logger_policy_t *p = nullptr;
  ASSERT_EQ(ko_file_logger_get_policy(logger_, &p), 0);
  p->enabled = 0;
  ASSERT_EQ(ko_file_logger_set_policy(logger_, p), 0);
  const std::string before = read_file(log_path());
  log("disabled one", 2);
  log("disabled two", 7);
  EXPECT_EQ(read_file(log_path()), before);
  EXPECT_EQ(visits.count, 3);
  EXPECT_EQ(visits.texts.back(), "disabled two");
  ko_log_stack_request_t req{"msgbus", 0, 30, KO_LOG_STACK_PRINT};
  logger_->methods->dump_log_stack(logger_, &req);
  // Only the two lines logged while enabled entered the stack.
  EXPECT_EQ(req.remaining, 28u);
  ko_logger_unregister_visitor(logger_);
  log("unvisited", 2);
  EXPECT_EQ(visits.count, 3);
}

TEST_F(FileLogger, PolicyUpdates) {
  create();
  EXPECT_EQ(ko_file_logger_set_policy(nullptr, nullptr), 1);
  EXPECT_EQ(ko_file_logger_set_policy(logger_, nullptr), 1);
  EXPECT_EQ(ko_file_logger_get_policy(logger_, nullptr), 1);

  set_policy(5, true, 4, "[%m]", "bak");
  ko_file_logger_policy_t *own = nullptr;
  ASSERT_EQ(ko_file_logger_get_policy(logger_, &own), 0);
  EXPECT_STREQ(own->format, "[%m]");
  EXPECT_STREQ(own->backup_name, "bak");
  EXPECT_EQ(own->max_backups, 4);

  // Handing back the logger's own record keeps its texts valid.
  own->max_size = 7;
  // Source and target are the same record here, so the texts must not be lost while they are being
  // replaced by themselves.
  ASSERT_EQ(ko_file_logger_set_policy(logger_, own), 0);
  ASSERT_EQ(ko_file_logger_get_policy(logger_, &own), 0);
  EXPECT_STREQ(own->format, "[%m]");
  EXPECT_STREQ(own->backup_name, "bak");
  EXPECT_EQ(own->max_size, 7u);
  log("x");

  // A NULL format keeps the format; rollover off keeps backups and name.
  ko_file_logger_policy_t p{1, nullptr, 2, 0, const_cast<char *>("ignored"), 9};
  ASSERT_EQ(ko_file_logger_set_policy(logger_, &p), 0);
  // own is not fetched again: it points to the logger's live record, so it shows the update at
  // once. The limit 2 and rollover 0 were taken over, while the 9 backups and "ignored" were not.
  EXPECT_STREQ(own->format, "[%m]");
  EXPECT_STREQ(own->backup_name, "bak");
  EXPECT_EQ(own->max_backups, 4);
  EXPECT_EQ(own->rollover, 0);
  EXPECT_EQ(own->max_size, 2u);
  log("y");
  EXPECT_EQ(read_file(log_path()), "[x]\n[y]\n");

  // Kinds without this policy.
  ko_logger_t *console = nullptr, *collector = nullptr;
  ASSERT_EQ(ko_console_logger_create(&console), 0);
  ASSERT_EQ(ko_logger_collector_create(&collector), 0);
  // The policy calls check the kind of logger and answer 3 for another kind, here in both
  // directions between the file logger and the others.
  EXPECT_EQ(ko_file_logger_set_policy(console, &p), 3);
  EXPECT_EQ(ko_file_logger_get_policy(console, &own), 3);
  EXPECT_EQ(ko_file_logger_set_policy(collector, &p), 3);
  ko_mail_slot_logger_policy_t *mp = nullptr;
  EXPECT_EQ(ko_mail_slot_logger_get_policy(logger_, &mp), 3);
  // A kind may leave this method null, so callers have to check it before a dump.
  EXPECT_EQ(console->methods->dump_log_stack, nullptr);
  ko_console_logger_release(console);
  ko_logger_collector_release(collector);
}

}  // namespace
