// The bus's side of broker discovery: reading the discovery file into the
// bus's broker fields, watching it (or its folder while it is missing),
// re-reading it one second after a change, reporting connectivity changes,
// sending the registrations left pending, and the resync that registers
// everything again.
#include "core/msgbus/ko_msgbus_discovery.h"

#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "core/msgbus/ko_broker_protocol.h"
#include "core/msgbus/ko_local_broker.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_discovery_file.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "ko/ko_file_watcher.h"
#include "ko/ko_msgbus_discovery.h"

namespace {

// Keeps a bus's idea of its broker, a pid and a pipe name, in step with a discovery file.
// add_watcher_on_broker watches the file, or its folder when the file cannot be watched; a change
// starts a one-second timer, whose callback re-reads the file and handles registrations.
// read_fresh_broker_information is the single place where the fields are filled or cleared, and it
// then reports connectivity to the host. Watch state lives in a process-wide map keyed by bus, the
// broker fields have a lock of their own, and delete_watcher_on_broker ends the timer and watches.
struct discovery_state {
  ko_file_watcher_t *file_watcher = nullptr;
  ko_file_watcher_t *dir_watcher = nullptr;
  uv_timer_t *timer = nullptr;  // re-read timer, made on the first change
};

// Watch state of every bus of the process (touched on each bus's i/o
// thread), and the lock of the broker fields, which the lazy getters may
// read from other threads.
std::mutex g_states_lock;
std::map<const ko_msgbus_t *, discovery_state> g_states;
std::mutex g_broker_fields_lock;

// Creates an empty entry on first use. The reference outlives the guard because std::map does not
// move its elements when others are added or erased; it becomes invalid only when forget_state
// erases this bus. The lock covers the lookup, not the fields, which is why they belong to the
// bus's i/o thread.
discovery_state &state_of(const ko_msgbus_t *bus) {
  std::lock_guard<std::mutex> guard(g_states_lock);
  return g_states[bus];
}

// Erases the entry without releasing what it points to, so the watchers and timer must be gone
// first.
void forget_state(const ko_msgbus_t *bus) {
  std::lock_guard<std::mutex> guard(g_states_lock);
  g_states.erase(bus);
}

// Calls the host only when the state changes. -1 means nothing was reported yet, so the first
// report always goes out: from -1, the states 1, 1, 0 lead to two calls, for the first 1 and for
// the 0.
void report_connectivity(ko_msgbus_t *bus, int state) {
  if (bus->watcher_disabled) return;
  // The host may set its callback from another thread meanwhile; a report
  // and a setting never interleave.
  std::lock_guard<std::recursive_mutex> guard(bus->connectivity_lock);
  const char *text = state == 1 ? "Connected" : "Disconnected";
  if (bus->last_connectivity != -1 && bus->last_connectivity == state) {
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "msgbus connectvity status : %s", text);
    return;
  }
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO, "msgbus connectvity status : %s", text);
  // Stored before the callback runs. The lock is recursive, so a callback that leads back here on
  // the same thread with the same state stops at the check above instead of being called again.
  bus->last_connectivity = state;
  if (bus->connectivity_cb != nullptr) bus->connectivity_cb(bus, state, bus->connectivity_data);
}

// libuv may use the handle until its close callback runs, so the memory is freed here and not
// right after uv_close.
void timer_closed(uv_handle_t *handle) {
  delete reinterpret_cast<uv_timer_t *>(handle);
}

// Takes the pointer by reference and clears it only if the removal succeeded, so a non-null
// pointer afterwards means the watcher still exists. path must be the one the watcher was added
// with.
void release_watcher(ko_file_watcher_t *&watcher, const std::string &path) {
  if (watcher == nullptr) return;
  if (ko_file_watcher_remove(watcher, path.c_str()) == KO_OK) {
    ko_file_watcher_release(watcher);
    watcher = nullptr;
  }
}

void delete_watcher_on_broker_dir(ko_msgbus_t *bus, discovery_state &st) {
  if (st.dir_watcher == nullptr) return;
  release_watcher(st.dir_watcher, bus->conf_dir);
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO, "Removed file watcher on broker config dir <%s>",
                bus->conf_dir.c_str());
}

// Replaces the watch: removes the current one, then lets add_watcher_on_broker choose again
// between the file and, if that cannot be watched, its folder.
void refresh_watcher_on_broker(ko_msgbus_t *bus) {
  discovery_state &st = state_of(bus);
  if (st.file_watcher != nullptr) {
    ko_file_watcher_t *w = st.file_watcher;
    if (ko_file_watcher_remove(w, bus->conf_file.c_str()) == KO_OK) {
      KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO, "Removed file watcher on broker config file <%s>",
                    bus->conf_file.c_str());
      ko_file_watcher_release(w);
      st.file_watcher = nullptr;
    }
  }
  add_watcher_on_broker(bus);
}

// Runs one second after the last change. After a good read, a broker host handles its
// registrations once, guarded by broker_registration_done, while any other bus checks its own each
// time. A failed read or a failed check falls through to refresh the watch, since the file may
// have been removed or replaced.
void reread_timer_cb(uv_timer_t *timer) {
  auto *bus = static_cast<ko_msgbus_t *>(timer->data);
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO, "Received Timer event to read msgbus config file");
  int rc = read_fresh_broker_information(bus);
  ko_local_broker_t *broker = ko_msgbus_get_local_broker(bus);
  if (rc == KO_OK && bus->broker_host) {
    if (bus->broker_registration_done) return;
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO,
                  "Handling the subscribers and services registration in the broker process");
    rc = ko_local_broker_check_registrations(broker, 1);
    bus->broker_registration_done = true;
    if (rc == KO_OK) return;
  } else if (rc == KO_OK) {
    rc = ko_local_broker_check_registrations(broker, 0);
    if (rc == KO_OK) return;
  }
  refresh_watcher_on_broker(bus);
}

void broker_watcher_callback(ko_file_watcher_t *, const char *path, void *data) {
  auto *bus = static_cast<ko_msgbus_t *>(data);
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO,
                "File watcher callback invoked on broker config change, file name <%s>",
                path != nullptr ? path : "NULL");
  if (path == nullptr || bus->watcher_disabled) {
    // Where an event without a name means the watch itself broke, the
    // watch ends here and the broker counts as gone (not reported while
    // watchers are disabled).
    if (ko::msgbus::os_unnamed_watch_event_ends_the_watch()) {
      KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO, "broker_watcher_callback:Deleting file watcher");
      release_watcher(state_of(bus).file_watcher, bus->conf_file);
      report_connectivity(bus, 0);
    }
    return;
  }
  discovery_state &st = state_of(bus);
  if (st.timer == nullptr) {
    auto *timer = new (std::nothrow) uv_timer_t();
    // A timer that failed to initialise was never known to the loop, so it is deleted directly.
    // Once initialised it has to go through uv_close.
    if (timer == nullptr || uv_timer_init(ko_msgbus_uv_loop(bus), timer) != 0) {
      delete timer;
      return;
    }
    timer->data = bus;
    st.timer = timer;
  }
  // A burst of changes leads to one read, a second after the last of them.
  uv_timer_stop(st.timer);
  // The repeat value 0 makes it fire once per start. Changes at 0, 300 and 900 ms restart it each
  // time and give one read at about 1900 ms.
  uv_timer_start(st.timer, reread_timer_cb, 1000, 0);
}

// Reacts to an event in the folder whatever name it carries, by trying to watch the file again.
// Once a file watcher exists, further folder events are ignored.
void broker_dir_watcher_callback(ko_file_watcher_t *, const char *path, void *data) {
  auto *bus = static_cast<ko_msgbus_t *>(data);
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO,
                "Broker dir watcher callback invoked on broker config change, name <%s>",
                path != nullptr ? path : "NULL");
  if (bus->watcher_disabled || state_of(bus).file_watcher != nullptr) return;
  add_watcher_on_broker(bus);
  // The file may have been written in full before its watcher was in place.
  if (state_of(bus).file_watcher != nullptr)
    broker_watcher_callback(nullptr, bus->conf_file.c_str(), bus);
}

}  // namespace

// Reads the file and sets both broker fields, or clears both if either value is missing, so no
// half-filled pair remains. Apart from bad arguments and lack of memory, any failure returns
// KO_ERROR_MSGBUS_BROKER_UNAVAILABLE, with the underlying code only in the log.
int read_fresh_broker_information(ko_msgbus_t *bus) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = KO_OK;
  {
    std::lock_guard<std::mutex> guard(g_broker_fields_lock);
    ko::msgbus::discovery_info info;
    try {
      // Starts from the values the bus already has, so anything the reader does not set keeps its
      // current value. If copying runs out of memory, the fields stay as they were and nothing is
      // reported.
      info.pid = bus->broker_pid;
      info.pipe_name = bus->broker_pipe_name;
    } catch (const std::bad_alloc &) {
      return KO_ERROR_NO_MEMORY;
    }
    rc = bus->conf_file.empty() ? KO_ERROR_MSGBUS_IO
                                : ko::msgbus::discovery_file_read(bus->conf_file.c_str(), &info);
    if (rc == KO_OK && info.pid == -1) {
      KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_TRACE, "Broker pid is not available in config.ini");
      rc = KO_ERROR_MSGBUS_IO;
    } else if (rc == KO_OK && info.pipe_name.empty()) {
      KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_TRACE,
                    "Broker pipe name is not available in config.ini");
      rc = KO_ERROR_MSGBUS_IO;
    }
    if (rc != KO_OK) {
      KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING, "Broker information is not available, rc <%d>",
                    rc);
      bus->broker_pipe_name.clear();
      bus->broker_pid = -1;
    } else {
      bus->broker_pid = info.pid;
      bus->broker_pipe_name.swap(info.pipe_name);
    }
  }
  // Called after the block has released g_broker_fields_lock. That mutex is not recursive, and the
  // host's callback may call the pid or pipe name getters, which take it.
  report_connectivity(bus, rc == KO_OK ? 1 : 0);
  return rc == KO_OK ? KO_OK : KO_ERROR_MSGBUS_BROKER_UNAVAILABLE;
}

// Leaves the bus with a watch on the file or, failing that, on its folder. If neither can be
// added, the bus has no watch and only the log tells.
void add_watcher_on_broker(ko_msgbus_t *bus) {
  if (bus == nullptr || bus->conf_file.empty()) return;
  discovery_state &st = state_of(bus);
  ko_file_watcher_t *watcher = nullptr;
  if (ko_file_watcher_create(ko_msgbus_get_event_loop(bus), &watcher) != KO_OK) return;
  int rc = ko_file_watcher_add(watcher, bus->conf_file.c_str(), broker_watcher_callback, 0, bus);
  if (rc == KO_OK) {
    st.file_watcher = watcher;
    // The folder watch exists only to notice the file's arrival, so it goes once the file itself
    // is watched.
    delete_watcher_on_broker_dir(bus, st);
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO, "Added file watcher on broker config file <%s>",
                  bus->conf_file.c_str());
    return;
  }
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                "Unable to add file watcher on broker config file <%s>, rc <%d>",
                bus->conf_file.c_str(), rc);
  ko_file_watcher_release(watcher);
  // Drops an earlier folder watch before making a new one, so repeated failures do not pile up
  // watchers.
  delete_watcher_on_broker_dir(bus, st);
  if (ko_file_watcher_create(ko_msgbus_get_event_loop(bus), &watcher) != KO_OK) return;
  rc = ko_file_watcher_add(watcher, bus->conf_dir.c_str(), broker_dir_watcher_callback, 0, bus);
  if (rc == KO_OK) {
    st.dir_watcher = watcher;
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO, "Added dir watcher on broker config dir <%s>",
                  bus->conf_dir.c_str());
  } else {
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                  "Unable to add dir watcher on broker dir <%s>, rc <%d>", bus->conf_dir.c_str(),
                  rc);
    ko_file_watcher_release(watcher);
  }
}

void delete_watcher_on_broker(ko_msgbus_t *bus) {
  if (bus == nullptr) return;
  discovery_state &st = state_of(bus);
  if (st.timer != nullptr) {
    uv_timer_stop(st.timer);
    // uv_close only schedules timer_closed for a later turn of the loop, so the loop must still
    // run after this for the timer to be freed. Clearing st.timer lets a later event make a new
    // one.
    uv_close(reinterpret_cast<uv_handle_t *>(st.timer), timer_closed);
    st.timer = nullptr;
  }
  if (st.file_watcher != nullptr) {
    release_watcher(st.file_watcher, bus->conf_file);
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO, "Removed file watcher on broker config file <%s>",
                  bus->conf_file.c_str());
  }
  delete_watcher_on_broker_dir(bus, st);
  // The entry is kept while a watcher could not be removed, because it holds the last pointer to
  // that watcher.
  if (st.file_watcher == nullptr && st.dir_watcher == nullptr) forget_state(bus);
}

// Registers everything again when a resync message names this process. A message for another
// process, or one without a usable pid, is ignored, and the answer is KO_OK in each case. A broker
// host refreshes its fields but skips the registration.
int ko_msgbus_resync_callback(const char *, ko_message_t *message, void *data) {
  auto *bus = static_cast<ko_msgbus_t *>(data);
  const char *pid = nullptr;
  if (bus == nullptr ||
      ko_message_get_property(message, ko::broker_protocol::kPropPeerPid, &pid) != KO_OK ||
      pid == nullptr)
    return KO_OK;
  char *end = nullptr;
  const long long value = std::strtoll(pid, &end, 10);
  // Accepts the text only if all of it is a number: "1234" matches process 1234, while "1234x"
  // stops at the x and an empty text leaves end equal to pid.
  if (end == pid || *end != '\0' || value != ko::msgbus::os_current_pid()) return KO_OK;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "process <%s> received msgbus resync message ", pid);
  if (read_fresh_broker_information(bus) == KO_OK && !bus->broker_host)
    ko_local_broker_check_registrations(ko_msgbus_get_local_broker(bus), 1);
  return KO_OK;
}

// Makes this bus the broker's host. An unknown file or a failed truncation is only logged: the
// flag and forwarding are set either way, and KO_OK is returned.
KO_API int ko_msgbus_enable_msgbusbroker(ko_msgbus_t *bus) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (bus->conf_file.empty())
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_CRITICAL, "failed to get the msgbus config.ini file");
  else if (ko::msgbus::discovery_file_truncate(bus->conf_file.c_str()) != KO_OK)
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_CRITICAL, "failed to open the msgbus <%s> file",
                  bus->conf_file.c_str());
  bus->broker_host = true;
  // The broker's process alone sends on what its peers publish.
  ko_message_router_set_forwarding(bus->router, true);
  return KO_OK;
}

KO_API int ko_msgbus_disable_watcher(ko_msgbus_t *bus) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_INFO, "Disabling file watcher on broker config file");
  // Only sets a flag. Existing watchers stay in place, but their callbacks no longer start a
  // re-read, and report_connectivity stops calling the host. The getters below can still read the
  // file.
  bus->watcher_disabled = true;
  return KO_OK;
}

// Reads the file first if no name is known, and returns null if there is still none. The returned
// text belongs to the bus and must not be freed by the caller.
KO_API const char *ko_msgbus_get_broker_pipe_name(ko_msgbus_t *bus) {
  if (bus == nullptr) return nullptr;
  bool unknown = false;
  {
    // The lock is held only for this look, because read_fresh_broker_information takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> guard(g_broker_fields_lock);
    unknown = bus->broker_pipe_name.empty();
  }
  if (unknown) read_fresh_broker_information(bus);
  std::lock_guard<std::mutex> guard(g_broker_fields_lock);
  if (bus->broker_pipe_name.empty()) return nullptr;
  // The field itself changes under the lock; what is lent is a copy that
  // stays put (a new one is kept only when the name changes).
  try {
    // Compares with the latest copy only, so a name that goes from A to B and back to A leaves
    // three entries.
    if (bus->lent_broker_pipe_names.empty() ||
        bus->lent_broker_pipe_names.back() != bus->broker_pipe_name)
      bus->lent_broker_pipe_names.push_back(bus->broker_pipe_name);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return bus->lent_broker_pipe_names.back().c_str();
}

// Returns what is known now, or -1, without reading the file, so unlike ko_msgbus_get_broker_pid
// it never triggers a connectivity report.
int64_t ko_msgbus_known_broker_pid(const ko_msgbus_t *bus) {
  if (bus == nullptr) return -1;
  std::lock_guard<std::mutex> guard(g_broker_fields_lock);
  return bus->broker_pid;
}

KO_API int64_t ko_msgbus_get_broker_pid(ko_msgbus_t *bus) {
  if (bus == nullptr) return -1;
  bool unknown = false;
  {
    std::lock_guard<std::mutex> guard(g_broker_fields_lock);
    unknown = bus->broker_pid == -1;
  }
  // While the pid stays unknown, each call reads the file again, and a change of state found that
  // way reaches the host's callback on the calling thread.
  if (unknown) read_fresh_broker_information(bus);
  std::lock_guard<std::mutex> guard(g_broker_fields_lock);
  return bus->broker_pid;
}
