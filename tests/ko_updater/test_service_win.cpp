// The updater's control of the common-services service: against stand-ins
// for the service control manager where Wine cannot show the case (access
// that stays denied, a service that never leaves a pending state, failure
// actions read back), and against Wine's service control manager with a
// real test service.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/ko_updater/ko_updater_service_win.h"
#include "ko_updater/log_lines.h"
#include "ko_updater/test_service_fixture_win.h"

namespace {

using updtest::LogLines;

// A scripted service control manager.
struct FakeScm {
  // The lambdas in calls() capture nothing, so they reach the running test's script through this
  // pointer; it must be set before any of them is called.
  static inline FakeScm *self = nullptr;

  bool manager_fails = false;
  // Each refusal counts it down: with 3, three opens are denied and the fourth succeeds.
  int denied_opens = 0;  // opens of the service answered with access denied
  bool stop_refused = false;
  bool start_refused = false;
  std::vector<DWORD> states;  // answers of the status queries; the last repeats
  // Runs on across calls of the code under test, so a test that swaps in a new list of several
  // states must set it back to 0.
  size_t queries = 0;
  bool query_config_fails = false;
  SERVICE_FAILURE_ACTIONSW stored{};
  std::vector<SC_ACTION> stored_actions;
  // A deep copy of one change request, since the caller's structure and array need not outlive the
  // call. list_given keeps a null list apart from an empty one, which Windows treats differently.
  struct Change {
    DWORD reset;
    std::vector<SC_ACTION> actions;
    bool list_given;
  };
  std::vector<Change> changes;
  std::vector<DWORD> sleeps;
  // The mask is noted before the open is granted or denied, so refused opens are in the list too.
  std::vector<DWORD> service_access;
  int open_handles = 0;
  DWORD error = 0;

  // The table is filled by position, so the lambdas must stay in the order of the structure's
  // fields.
  static ko_updater_scm_calls_t calls() {
    return {
        [](LPCWSTR, LPCWSTR, DWORD) -> SC_HANDLE {
          if (self->manager_fails) return self->fail(ERROR_ACCESS_DENIED);
          ++self->open_handles;
          return reinterpret_cast<SC_HANDLE>(1);
        },
        [](SC_HANDLE, LPCWSTR name, DWORD access) -> SC_HANDLE {
          EXPECT_STREQ(name, L"kocmnsvc");
          self->service_access.push_back(access);
          if (self->denied_opens > 0) {
            --self->denied_opens;
            return self->fail(ERROR_ACCESS_DENIED);
          }
          ++self->open_handles;
          return reinterpret_cast<SC_HANDLE>(2);
        },
        [](SC_HANDLE, DWORD control, LPSERVICE_STATUS) -> BOOL {
          EXPECT_EQ(control, static_cast<DWORD>(SERVICE_CONTROL_STOP));
          // fail() sets the error and returns a null handle, so the comparison is false and the
          // call answers FALSE, all in one expression.
          if (self->stop_refused) return self->fail(ERROR_SERVICE_NOT_ACTIVE) != nullptr;
          return TRUE;
        },
        [](SC_HANDLE, LPSERVICE_STATUS status) -> BOOL {
          // With two states the queries 0, 1, 2 read the indexes 0, 1, 1. The list needs at least
          // one state before the first query: if it is empty, size() - 1 wraps and at() throws.
          const size_t i =
              self->queries < self->states.size() ? self->queries : self->states.size() - 1;
          ++self->queries;
          status->dwCurrentState = self->states.at(i);
          return TRUE;
        },
        [](SC_HANDLE, DWORD argc, LPCWSTR *) -> BOOL {
          EXPECT_EQ(argc, 0u);
          if (self->start_refused) return self->fail(ERROR_SERVICE_DISABLED) != nullptr;
          return TRUE;
        },
        [](SC_HANDLE, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) -> BOOL {
          EXPECT_EQ(level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
          if (self->query_config_fails) return self->fail(ERROR_ACCESS_DENIED) != nullptr;
          // The answer is one block, the structure with its actions right behind it. On a 64-bit
          // build two actions need 40 + 2 * 8 = 56 bytes.
          const DWORD want = static_cast<DWORD>(sizeof(SERVICE_FAILURE_ACTIONSW) +
                                                self->stored_actions.size() * sizeof(SC_ACTION));
          *needed = want;
          // Like the Windows call, a null or short buffer fails but still reports the size, so the
          // caller can ask again with enough room.
          if (buffer == nullptr || size < want)
            return self->fail(ERROR_INSUFFICIENT_BUFFER) != nullptr;
          // The header is completed in a local copy and then copied into the buffer, so that its
          // list pointer leads into the caller's own block and not into stored_actions.
          SERVICE_FAILURE_ACTIONSW copy = self->stored;
          auto *actions = reinterpret_cast<SC_ACTION *>(buffer + sizeof copy);
          for (size_t i = 0; i < self->stored_actions.size(); ++i)
            actions[i] = self->stored_actions[i];
          copy.cActions = static_cast<DWORD>(self->stored_actions.size());
          // Without actions the list pointer is null, so code that restores this state cannot
          // simply hand the structure back if it means to clear the list.
          copy.lpsaActions = self->stored_actions.empty() ? nullptr : actions;
          std::memcpy(buffer, &copy, sizeof copy);
          return TRUE;
        },
        [](SC_HANDLE, DWORD level, LPVOID info) -> BOOL {
          EXPECT_EQ(level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
          const auto *fa = static_cast<const SERVICE_FAILURE_ACTIONSW *>(info);
          // The list is read only when its pointer is set; cActions says nothing about a null
          // list.
          Change c{fa->dwResetPeriod, {}, fa->lpsaActions != nullptr};
          for (DWORD i = 0; fa->lpsaActions != nullptr && i < fa->cActions; ++i)
            c.actions.push_back(fa->lpsaActions[i]);
          self->changes.push_back(c);
          return TRUE;
        },
        [](SC_HANDLE) -> BOOL {
          --self->open_handles;
          return TRUE;
        },
        [](DWORD ms) { self->sleeps.push_back(ms); },
        []() -> DWORD { return self->error; },
    };
  }
  // The null result serves the handle calls directly and the BOOL calls through a comparison with
  // nullptr.
  SC_HANDLE fail(DWORD code) {
    error = code;
    return nullptr;
  }
};

class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeScm::self = &scm_;
    calls_ = FakeScm::calls();
    // The table in force before is kept for TearDown; without putting it back, the later tests
    // against the real manager would still talk to the script.
    previous_ = ko_updater_set_scm_calls(&calls_);
    context_.logger = &log_.base;
  }
  void TearDown() override {
    ko_updater_set_scm_calls(previous_);
    FakeScm::self = nullptr;
    EXPECT_EQ(scm_.open_handles, 0);  // every handle was closed
  }
  // The sum lets a test check a time limit without fixing how it is split into single waits.
  DWORD slept() const {
    DWORD total = 0;
    for (DWORD ms : scm_.sleeps) total += ms;
    return total;
  }
  FakeScm scm_;
  ko_updater_scm_calls_t calls_{};
  const ko_updater_scm_calls_t *previous_ = nullptr;
  ko_updater_context_t context_{};
  LogLines log_;
};

TEST_F(ServiceControl, DeniedAccessIsWaitedForFifteenSecondsAtMost) {
  // No states are scripted, so the check must manage with opening the service: a status query
  // would throw.
  scm_.denied_opens = 3;
  check_for_service_status(&context_);
  EXPECT_EQ(scm_.sleeps, (std::vector<DWORD>{1000, 2000, 3000}));
  EXPECT_FALSE(log_.has("is not accessible"));

  scm_.sleeps.clear();
  // More refusals than the check has patience for, so its own limit ends the wait: 1 + 2 + 3 + 4 +
  // 5 = 15 seconds.
  scm_.denied_opens = 100;
  check_for_service_status(&context_);
  EXPECT_EQ(scm_.sleeps, (std::vector<DWORD>{1000, 2000, 3000, 4000, 5000}));
  EXPECT_TRUE(log_.has("2|check_for_service_status|Service kocmnsvc is not accessible"));
  EXPECT_EQ(scm_.service_access.back(), static_cast<DWORD>(SERVICE_STOP | SERVICE_QUERY_STATUS));
}

TEST_F(ServiceControl, StopAndStartWaitThroughPendingStates) {
  scm_.states = {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
  EXPECT_EQ(agent_service_stop(&context_), KO_OK);
  EXPECT_EQ(scm_.sleeps, (std::vector<DWORD>{100, 100}));

  // The stop has already used up at least three queries. Without the reset the two-entry list
  // would answer SERVICE_RUNNING at once and no wait would be seen.
  scm_.queries = 0;
  scm_.sleeps.clear();
  scm_.states = {SERVICE_START_PENDING, SERVICE_RUNNING};
  EXPECT_EQ(agent_service_start(&context_), KO_OK);
  EXPECT_EQ(scm_.sleeps, (std::vector<DWORD>{100}));
}

TEST_F(ServiceControl, PendingForeverEndsAtTheLimit) {
  // A single state repeats without end, so only the time limit can finish the call. For the same
  // reason the counter needs no reset before the stop below.
  scm_.states = {SERVICE_START_PENDING};
  EXPECT_EQ(agent_service_start(&context_), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(slept(), kKoUpdaterPendingLimitMs);
  EXPECT_TRUE(log_.has("2|agent_service_start|Service still pending"));

  scm_.sleeps.clear();
  scm_.states = {SERVICE_STOP_PENDING};
  EXPECT_EQ(agent_service_stop(&context_), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_EQ(slept(), kKoUpdaterPendingLimitMs);
}

TEST_F(ServiceControl, RefusalsAndUnreachableManager) {
  scm_.states = {SERVICE_STOPPED};
  scm_.stop_refused = true;
  EXPECT_EQ(agent_service_stop(&context_), KO_OK);  // it was not running
  EXPECT_TRUE(log_.has("7|agent_service_stop|Service stop failed, (1062)"));

  // The switches stay on from step to step. Each new refusal comes earlier in the sequence, first
  // the start, then the service's open, then the manager's, and so hides the ones before.
  scm_.start_refused = true;
  EXPECT_EQ(agent_service_start(&context_), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_TRUE(log_.has("2|agent_service_start|Service start failed, (1058)"));

  // Unlike check_for_service_status, a start does not wait out a denied open: one refusal ends it.
  scm_.denied_opens = 1;
  EXPECT_EQ(agent_service_start(&context_), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_TRUE(log_.has("2|agent_service_start|OpenService failed (5)"));

  scm_.manager_fails = true;
  EXPECT_EQ(agent_service_stop(&context_), KO_ERROR_PLATFORM_CALL_FAILED);
  EXPECT_TRUE(log_.has("2|agent_service_stop|OpenSCManager failed (5)"));
  check_for_service_status(&context_);  // returns at once, silently
  // The list was not cleared in this test, so this covers all the calls above.
  EXPECT_TRUE(scm_.sleeps.empty());
}

TEST_F(ServiceControl, FailureActionsComeBackAfterTheRestart) {
  const ko_updater_service_control_t *control = ko_updater_windows_service_control();
  // The reset period is in seconds, one day here, while the delays of the actions are in
  // milliseconds.
  scm_.stored.dwResetPeriod = 86400;
  scm_.stored_actions = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 120000}};
  void *saved = nullptr;
  control->disable_failure_actions(&context_, &saved);
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(scm_.changes.size(), 1u);
  EXPECT_EQ(scm_.changes[0].reset, 300u);
  ASSERT_EQ(scm_.changes[0].actions.size(), 3u);
  for (const SC_ACTION &a : scm_.changes[0].actions) {
    EXPECT_EQ(a.Type, SC_ACTION_NONE);
    EXPECT_EQ(a.Delay, 0u);
  }
  control->restore_failure_actions(&context_, saved);
  ASSERT_EQ(scm_.changes.size(), 2u);
  EXPECT_EQ(scm_.changes[1].reset, 86400u);
  ASSERT_EQ(scm_.changes[1].actions.size(), 2u);
  // The second action is checked because its delay differs from the first one's, so a swapped or
  // repeated entry would show.
  EXPECT_EQ(scm_.changes[1].actions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(scm_.changes[1].actions[1].Delay, 120000u);
  EXPECT_TRUE(
      log_.has("6|handle_failoveraction_for_services|disabling service configuration "
               "failover actions passed"));
  EXPECT_TRUE(
      log_.has("6|handle_failoveraction_for_services|enabling service configuration "
               "failover actions passed"));

  // A service without actions gets none back, not the three switched off.
  scm_.changes.clear();
  scm_.stored_actions.clear();
  control->disable_failure_actions(&context_, &saved);
  control->restore_failure_actions(&context_, saved);
  ASSERT_EQ(scm_.changes.size(), 2u);
  // Windows leaves the actions unchanged when the list pointer is null and deletes them when it is
  // set with a count of 0. The restore must therefore pass a list, though an empty one.
  EXPECT_TRUE(scm_.changes[1].list_given);
  EXPECT_TRUE(scm_.changes[1].actions.empty());
}

TEST_F(ServiceControl, UnreadableFailureActionsAreLeftAlone) {
  scm_.query_config_fails = true;
  void *saved = nullptr;
  ko_updater_windows_service_control()->disable_failure_actions(&context_, &saved);
  EXPECT_EQ(saved, nullptr);
  // What could not be read could not be put back later, so nothing is switched off either.
  EXPECT_TRUE(scm_.changes.empty());
  EXPECT_TRUE(log_.has("disabling service configuration failover actions failed 5"));

  // The query works again, so the failure that follows can come only from the manager.
  scm_.query_config_fails = false;
  scm_.manager_fails = true;
  ko_updater_windows_service_control()->disable_failure_actions(&context_, &saved);
  EXPECT_EQ(saved, nullptr);
  EXPECT_TRUE(log_.has("6|handle_failoveraction_for_services|open service manager failed, 5"));
}

// Against Wine's service control manager with the test service.
class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.logger = &log_.base;
    ASSERT_TRUE(service_.ok()) << GetLastError();
    // One start and stop first, so the tests see a settled manager.
    ASSERT_TRUE(service_.start()) << GetLastError();
    ASSERT_TRUE(service_.stop());
    // The warm-up start has added a line to the record; without clearing it the counts in the
    // tests would be one too high.
    service_.clear_record();
  }
  updtest::TestService service_;
  ko_updater_context_t context_{};
  LogLines log_;
};

TEST_F(RealService, RestartOfARunningService) {
  ASSERT_TRUE(service_.start()) << GetLastError();
  ASSERT_EQ(service_.starts(), 1u);

  const ko_updater_service_control_t *control = ko_updater_windows_service_control();
  control->check_for_service_status(&context_);
  void *saved = nullptr;
  control->disable_failure_actions(&context_, &saved);
  EXPECT_EQ(control->stop(&context_), KO_OK);
  EXPECT_EQ(service_.state(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(control->start(&context_), KO_OK);
  control->restore_failure_actions(&context_, saved);
  EXPECT_TRUE(service_.wait_for(SERVICE_RUNNING));
  // One start by the test itself and one by the control under test, which shows that the process
  // really was replaced.
  EXPECT_EQ(service_.starts(), 2u);
  // Wine's manager does not answer the failure-actions level of
  // QueryServiceConfig2W (124): the actions are then left as they are.
  if (saved == nullptr) {
    EXPECT_TRUE(log_.has("disabling service configuration failover actions failed 124"));
  } else {
    EXPECT_TRUE(log_.has("enabling service configuration failover actions passed"));
  }
  EXPECT_FALSE(log_.has("Common Services"));
  EXPECT_FALSE(log_.has("OpenService"));
}

TEST_F(RealService, StoppedServiceIsStarted) {
  // SetUp left the service stopped, so the manager refuses the stop with 1062; the answer is still
  // KO_OK, as the wanted state is already there.
  EXPECT_EQ(agent_service_stop(&context_), KO_OK);
  EXPECT_TRUE(log_.has("7|agent_service_stop|Service stop failed, (1062)"));
  EXPECT_EQ(agent_service_start(&context_), KO_OK);
  EXPECT_TRUE(service_.wait_for(SERVICE_RUNNING));
  EXPECT_EQ(service_.starts(), 1u);
}

}  // namespace
