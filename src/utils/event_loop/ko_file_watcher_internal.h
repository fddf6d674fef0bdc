// What the file watcher decides and how it can be steered by its own tests.
#ifndef KO_UTILS_EVENT_LOOP_FILE_WATCHER_INTERNAL_H
#define KO_UTILS_EVENT_LOOP_FILE_WATCHER_INTERNAL_H

#include <cstdint>
#include <string>

namespace ko::file_watcher {

inline constexpr std::uint64_t kPollPeriodMs = 600000;

// True when the kernel release text selects the stat poll: a release up to
// and including 2.6.12, or a text whose first blank-separated token has fewer
// than three '.'-separated parts.
bool release_selects_poll(const char *release);

// The kernel release text (uname); false when it cannot be had. Platform body.
bool kernel_release(std::string &release);

// Test hook: -1 chooses by the kernel release (the default), 0 forces the
// file-system event, 1 forces the stat poll with the given period.
void set_mechanism_override(int mode, std::uint64_t poll_period_ms);

}  // namespace ko::file_watcher

#endif  // KO_UTILS_EVENT_LOOP_FILE_WATCHER_INTERNAL_H
