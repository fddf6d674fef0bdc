// In-library view of the bus object and the parts it owns. Every bus unit
// reaches the bus's loop, worker, router and registrar through these
// accessors; the fields are set before the i/o thread starts.
#ifndef KO_CORE_MSGBUS_MSGBUS_INTERNAL_H
#define KO_CORE_MSGBUS_MSGBUS_INTERNAL_H

#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/msgbus/ko_msgbus_callback_turns.h"
#include "core/msgbus/ko_msgbus_outgoing.h"
#include "core/msgbus/ko_msgbus_request_manager.h"
#include "core/msgbus/ko_peer_exe_failures.h"
#include "core/msgbus/ko_user_accounts.h"
#include "ko/ko_event_loop.h"
#include "ko/ko_loop_worker.h"
#include "ko/ko_message_router.h"
#include "ko/ko_msgbus.h"
#include "ko/ko_named_pipe_server.h"
#include "utils/common/ko_counted_notice.h"

struct ko_local_broker_s;
namespace ko::msgbus {
struct encoded_packet;
struct queued_payload;
}  // namespace ko::msgbus
struct ko_msgbus_crypto_provider_s;
struct ko_msgbus_passphrase_handler_s;
struct ko_msgbus_auth_handler_s;
struct ko_peer_exe_validation_failed_map_s;

// Whether a publication on topic, sent by a process of user publisher_uid
// (-1 when its auth info tells none), goes to the connected peer process
// peer_pid: non-zero yes, 0 no. publication is the message, to tell
// publications apart: the same for every peer it is judged for in a row,
// and held by the bus meanwhile, so that no other publication takes its
// address.
typedef int (*ko_msgbus_publication_filter_t)(int64_t peer_pid, const char *topic,
                                              int32_t publisher_uid, const void *publication,
                                              void *data);

struct ko_msgbus_s {
  std::string product_id;
  ko_event_loop_t *event_loop = nullptr;
  ko_loop_worker_t *loop_worker = nullptr;
  ko_message_router_t *router = nullptr;
  ko_named_pipe_connection_manager_t *connection_manager = nullptr;
  ko_local_broker_s *local_broker = nullptr;

  // Broker facts from the discovery file: empty / -1 while unknown; read and
  // written under the discovery lock, since lazy getters read the file from
  // any thread.
  std::string broker_pipe_name;
  // Every pipe name handed out by ko_msgbus_get_broker_pipe_name, so that a
  // name lent to a caller stays valid while the i/o thread reads a new one.
  std::deque<std::string> lent_broker_pipe_names;
  int64_t broker_pid = -1;
  // Set by host threads, read by the i/o thread.
  std::atomic<bool> broker_host{false};
  bool broker_registration_done = false;  // i/o thread only
  std::atomic<bool> watcher_disabled{false};
  std::string conf_file;
  std::string conf_dir;

  ko_logger_t *logger = nullptr;  // one reference
  ko_msgbus_crypto_provider_s *crypto_provider = nullptr;
  ko_msgbus_passphrase_handler_s *passphrase_handler = nullptr;

  uv_thread_t io_thread{};
  bool has_io_thread = false;
  bool single_thread = false;
  // 0 created, 1 started, 2 stopped; a bus runs once.
  std::atomic<int> run_state{0};
  std::atomic<bool> stop_sequence_done{false};

  ko_msgbus_subscriber_t *resync_subscriber = nullptr;
  // Which peers a publication goes to (i/o thread only): none, every trusted
  // peer; the broker program puts its subscriber books here.
  ko_msgbus_publication_filter_t publication_filter = nullptr;
  void *publication_filter_data = nullptr;
  ko_message_auth_info_t *self_auth_info = nullptr;

  // Set by a host thread, called and updated by the thread that reads the
  // discovery file (normally the i/o thread): under connectivity_lock, which
  // a callback may take again (it may set the callback or read the file).
  std::recursive_mutex connectivity_lock;
  ko_msgbus_connectivity_status_cb_t connectivity_cb = nullptr;
  void *connectivity_data = nullptr;
  int last_connectivity = -1;

  // Work that found the loop worker's queue full (replies of servers among
  // it): it waits here, in order, and runs on the i/o thread as soon as that
  // thread gets to it; meanwhile the connections stop reading (back-pressure),
  // so nothing is dropped and the wait stays short.
  std::mutex backlog_lock;
  std::deque<std::pair<ko_loop_worker_cb_t, void *>> backlog;  // under backlog_lock
  bool backlog_open = false;                                   // under backlog_lock
  uv_async_t *backlog_wake = nullptr;
  std::atomic<bool> backlog_busy{false};
  std::vector<ko_named_pipe_connection_t *> paused;  // i/o thread; one reference each
  // Told of at most once a second (under backlog_lock).
  ko::counted_notice<> backlog_full{1'000'000'000, 1};

  // Replies posted on the i/o thread itself, run later in the same loop
  // turn (i/o thread only; the handles are open while the backlog is). The
  // idle handle is active while they wait, so that the loop does not sleep
  // in its poll before the check runs them: replies posted outside the i/o
  // callbacks (a connection resumed for its next turn, a timer) would wait
  // for whatever event came next.
  uv_check_t *same_turn = nullptr;
  uv_idle_t *same_turn_awake = nullptr;
  std::deque<std::pair<ko_loop_worker_cb_t, void *>> same_turn_work;

  // What this process holds and spends for each local user (i/o thread
  // only), and the connections that wait for the next turn of the i/o
  // thread (one reference each). The idle handle runs the next turn while
  // some of them may go on; it is open while the backlog is.
  ko::msgbus::user_accounts accounts;
  std::vector<ko_named_pipe_connection_t *> turn_waiting;
  // The connection whose packet the i/o thread is handling (none: work of
  // this process), for those it offers a message to.
  ko_named_pipe_connection_t *reading = nullptr;
  uv_idle_t *next_turn = nullptr;
  // Connections refused at the bound of their user, told of at most once a
  // minute (i/o thread only).
  ko::counted_notice<> refusals{60'000'000'000, 1};

  // The last publication judged for the connected peers and the answer for
  // each peer process: a publication is matched against one process's
  // filters once, however many connections lead to it (i/o thread only;
  // the publication is held by one reference while it is remembered).
  ko_message_t *judged_publication = nullptr;
  std::map<int64_t, bool> judged_for;
  // The publications encoded for the connections' writes, each once for
  // every connection that sends it, while some write or queue holds it
  // (i/o thread only; an entry goes with its packet).
  std::map<const ko_message_t *, std::weak_ptr<const ko::msgbus::encoded_packet>> encoded;
  // The bytes of each message queued for one user's peers, charged once to
  // that user's account however many of its connections it waits on (i/o
  // thread only; an entry goes with its charge).
  std::map<std::pair<const ko_message_t *, int64_t>, std::weak_ptr<ko::msgbus::queued_payload>>
      queued_payloads;
  // The messages of one user (second) dropped at their share of what is
  // queued for another (first), told of at most once a minute a pair (i/o
  // thread only).
  struct drops_told {
    std::chrono::steady_clock::time_point told{};
    uint64_t untold = 0;
  };
  std::map<std::pair<int64_t, int64_t>, drops_told> drops;

  // The publications this process has accepted for the broker and not yet
  // written (any thread), and the notices of those refused at its bound or
  // not sent after all, each told once in an interval and then counted
  // (under outgoing_lock: publishers and the i/o thread tell them).
  ko::msgbus::outgoing_book outgoing;
  std::mutex outgoing_lock;
  ko::counted_notice<> outgoing_refused{10'000'000'000, 1};
  ko::counted_notice<> outgoing_not_sent{10'000'000'000, 1};

  // The callbacks, handlers and answers this process runs on the thread
  // pool, in turns by the user who caused them (i/o thread only).
  ko::msgbus::bus_pool_turns pool_turns;

  ko_msgbus_request_manager_t request_manager;
  std::string client_id;
  void *msgbus_db = nullptr;
  // The path-keyed map of the bus's interface; the peer checks remember
  // their failures by what they judged, in failed_admissions (i/o thread
  // only).
  ko_peer_exe_validation_failed_map_s *validation_failed_map = nullptr;
  ko::msgbus::failed_admissions failed_admissions;
  ko_msgbus_auth_handler_s *auth_handler = nullptr;  // Windows trust store
};

// Accessors of the parts (NULL for a NULL bus). The exported ones are C
// names: the broker program reaches the bus's loop, crypto provider and
// validation cache through them, and the process tests tap the router.
extern "C" KO_API ko_event_loop_t *ko_msgbus_get_event_loop(const ko_msgbus_t *bus);
ko_loop_worker_t *ko_msgbus_get_loop_worker(const ko_msgbus_t *bus);
extern "C" KO_API ko_message_router_t *ko_msgbus_get_message_router(const ko_msgbus_t *bus);
ko_named_pipe_connection_manager_t *ko_msgbus_get_named_pipe_connection_manager(
    const ko_msgbus_t *bus);
ko_local_broker_s *ko_msgbus_get_local_broker(const ko_msgbus_t *bus);
ko_msgbus_request_manager_t *ko_msgbus_get_request_manager(ko_msgbus_t *bus);
ko_msgbus_auth_handler_s *ko_msgbus_get_auth_handler(const ko_msgbus_t *bus);
extern "C" KO_API ko_msgbus_crypto_provider_s *ko_msgbus_get_crypto_provider(
    const ko_msgbus_t *bus);
ko_msgbus_passphrase_handler_s *ko_msgbus_get_passphrase_handler(const ko_msgbus_t *bus);
extern "C" KO_API ko_peer_exe_validation_failed_map_s *ko_msgbus_get_peer_exe_validation_failed_map(
    const ko_msgbus_t *bus);
// Inline: the peer checks that the process tests take from the bus's static
// twin reach it without a symbol of the shared library.
inline ko::msgbus::failed_admissions *ko_msgbus_get_failed_admissions(ko_msgbus_t *bus) {
  return bus != nullptr ? &bus->failed_admissions : nullptr;
}

// Installs filter (NULL: none) as the judge of which connected peers get a
// publication. On a bus that was not started it is stored at once; on a
// running one it is handed to the i/o thread, and the call returns once the
// i/o thread uses it (the old filter is never called afterwards). Not from
// the i/o thread. 1 for a NULL bus; the loop worker's code otherwise.
extern "C" KO_API int ko_msgbus_set_publication_filter(ko_msgbus_t *bus,
                                                       ko_msgbus_publication_filter_t filter,
                                                       void *data);
// On the i/o thread: whether publication goes to the peer process peer_pid
// (true without a filter; false for a publication without its topic when
// there is one).
// Logs that a publication of topic could not be sent to the broker, with
// the status of what stopped it (local subscribers had it already): the
// first of an interval in full, the others counted and told with the next.
void ko_msgbus_log_publication_not_sent(ko_msgbus_t *bus, const char *topic, int status);
bool ko_msgbus_publication_wanted(ko_msgbus_t *bus, int64_t peer_pid,
                                  const ko_message_t *publication);
// Forgets the publication remembered by ko_msgbus_publication_wanted.
void ko_msgbus_forget_judged_publication(ko_msgbus_t *bus);
// On the i/o thread: work done for a publication of uid beside handling its
// packet (the broker's matching of it against the filters of the processes
// it may go to) counts as that many more packets of uid's turn, up to what
// is left of the turn: a user whose publications cost much to match waits
// for its next turn sooner, while the other users' packets are handled.
extern "C" KO_API void ko_msgbus_charge_turn(ko_msgbus_t *bus, int64_t uid, unsigned packets);

// On the i/o thread: whether one of the bus's connections still leads to
// process pid (by the pid the kernel reported for it).
extern "C" bool ko_named_pipe_connection_manager_leads_to(
    const ko_named_pipe_connection_manager_t *manager, int64_t pid);
extern "C" KO_API int ko_msgbus_peer_connected(const ko_msgbus_t *bus, int64_t pid);

// On the i/o thread, for a request that a connection of the bus read from
// its peer: that connection, with one reference for the caller
// (ko_named_pipe_connection_release); NULL for a request made in this
// process or one whose connection has gone.
extern "C" KO_API ko_named_pipe_connection_t *ko_msgbus_request_connection(
    const ko_msgbus_t *bus, const ko_message_t *request);
// On the i/o thread: the connection reads nothing more from its peer, also
// what it has already received and not yet handled, until the holds are
// released, each once. So a service that has taken all the work it means
// to take from one peer for now leaves the rest of it waiting with the peer.
extern "C" KO_API void ko_named_pipe_connection_hold_reading(
    ko_named_pipe_connection_t *connection);
extern "C" KO_API void ko_named_pipe_connection_release_reading(
    ko_named_pipe_connection_t *connection);
// On the i/o thread: a request of this process awaits its reply on the
// connection, until it is settled (the reply came, or the request ended),
// each once. Meanwhile the holds above give way: the work that holds the
// reading may be what waits for that reply (a callback on the thread pool
// that asks and waits), and the reply would lie unread behind the hold.
// What the peer writes besides is then bounded where it would wait: the
// pool's turns drop what is past its sender's share (callback_turns).
void ko_named_pipe_connection_await_reply(ko_named_pipe_connection_t *connection);
// Whether a reply is awaited on the connection, so that it reads on
// whatever holds it.
bool ko_named_pipe_connection_awaits_reply(const ko_named_pipe_connection_t *connection);
// Settles the reply awaited on *connection, if one is, lets go of the
// reference held with it and clears *connection.
void ko_named_pipe_connection_settle_reply(ko_named_pipe_connection_t **connection);

// The libuv loop of the bus.
uv_loop_t *ko_msgbus_uv_loop(const ko_msgbus_t *bus);
// From the start of the stop sequence on, the bus makes no new connection:
// its stop closes those it has, and one made later would keep its loop
// from running dry.
inline bool ko_msgbus_is_stopping(const ko_msgbus_t *bus) {
  return bus->stop_sequence_done.load(std::memory_order_acquire);
}

// Reads the discovery file into the bus's broker fields: 0, or 507 when the
// broker is unknown (pid -1, no pipe name); reports connectivity changes.
int read_fresh_broker_information(ko_msgbus_t *bus);

// The broker pid as last read, without reading the file.
int64_t ko_msgbus_known_broker_pid(const ko_msgbus_t *bus);

// Callback of the bus's own subscription to the resync topic.
int ko_msgbus_resync_callback(const char *topic, ko_message_t *message, void *data);

// Queues callback(data) on the bus's loop worker; when its queue is full the
// work waits in the bus's backlog instead (never dropped). The loop worker's
// result otherwise (a stopped bus refuses).
int ko_msgbus_submit_or_hold(ko_msgbus_t *bus, ko_loop_worker_cb_t callback, void *data);
// A server's reply: as ko_msgbus_submit_or_hold, except that on the i/o
// thread, when nothing queued before it still waits in the loop worker, it
// runs in the same loop turn (after the turn's i/o), without a trip through
// the loop worker's channel. Order among the i/o thread's work is kept.
int ko_msgbus_submit_reply(ko_msgbus_t *bus, ko_loop_worker_cb_t callback, void *data);
// Whether work waits in the backlog: connections then stop reading.
inline bool ko_msgbus_backlog_busy(const ko_msgbus_t *bus) {
  return bus->backlog_busy.load(std::memory_order_acquire);
}
// On the i/o thread: connection stops reading, and the bus resumes it (with
// ko_named_pipe_connection_resume) once the backlog has run; false when it
// cannot be listed (it then reads on).
bool ko_msgbus_backlog_pause(ko_msgbus_t *bus, ko_named_pipe_connection_t *connection);
// On the i/o thread: opened at start; closed in the stop sequence, where
// whatever still waits runs.
int ko_msgbus_backlog_open(ko_msgbus_t *bus);
void ko_msgbus_backlog_close(ko_msgbus_t *bus);

// On the i/o thread, the accounts of each peer's user (ko_user_accounts.h):
// a connection of uid accepted, charged among its user's connections until
// the charge goes (an empty charge at the bound: the connection is then
// refused, and told of once a minute).
ko::msgbus::charge ko_msgbus_admit_connection(ko_msgbus_t *bus, int64_t uid);
// On the i/o thread: a message of actor's dropped at its share of what
// owner's peers may be queued (what: the kind that refused it), told of at
// most once a minute for the pair, with the count of those not told of.
void ko_msgbus_note_drop(ko_msgbus_t *bus, int64_t owner, int64_t actor, ko::msgbus::cost what);
// Whether a packet of uid may be handled in this turn, and that it is
// handled.
inline bool ko_msgbus_turn_allows(const ko_msgbus_t *bus, int64_t uid) {
  return bus->accounts.may_handle(uid);
}
inline void ko_msgbus_turn_took(ko_msgbus_t *bus, int64_t uid) {
  bus->accounts.handled(uid);
}
// connection stops reading until the next turn; the bus resumes it with
// ko_named_pipe_connection_resume_turn. False when it cannot be listed (it
// then reads on).
bool ko_msgbus_turn_wait(ko_msgbus_t *bus, ko_named_pipe_connection_t *connection);

// The serial of a connection, unique in the process and never 0: what the
// messages it reads carry as the link they arrived on (arrived_on of
// ko_message_s). 0 for NULL.
uint64_t ko_named_pipe_connection_link(const ko_named_pipe_connection_t *connection);

// The bus whose loop worker takes the work of a connection's packets (its
// back-pressure), and the resumption of a connection that paused.
void ko_named_pipe_connection_set_msgbus(ko_named_pipe_connection_t *connection, ko_msgbus_s *bus);
void ko_named_pipe_connection_resume(ko_named_pipe_connection_t *connection);
void ko_named_pipe_connection_resume_turn(ko_named_pipe_connection_t *connection);

namespace ko::msgbus {

// Whether a thread option names one of the two places callbacks run.
inline bool thread_option_is_pool(uint32_t option) {
  return (option >> 28) == 0;
}
inline bool thread_option_is_io(uint32_t option) {
  return (option >> 28) == 2;
}
inline bool thread_option_valid(uint32_t option) {
  return thread_option_is_pool(option) || thread_option_is_io(option);
}

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_MSGBUS_INTERNAL_H
