// The bus object: its parts, its input/output thread with the start
// handshake, and the ordered stop.
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "core/msgbus/ko_local_broker.h"
#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "core/msgbus/ko_msgbus_discovery.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "core/msgbus/ko_msgbus_passphrase_handler.h"
#include "core/msgbus/ko_msgbus_signal.h"
#include "core/msgbus/ko_peer_exe_validation_failed_map.h"
#include "ko/ko_conf.h"
#include "ko/ko_temp_buffer.h"
#include "ko_utils_path.h"
#include "ko_utils_uuid.h"

namespace {

// Builds a message bus from its parts, runs it on one event-loop thread and takes it down in a
// fixed order. ko_msgbus_create assembles the parts; ko_msgbus_start launches thread_body on a new
// thread and waits for its report, whereas ko_msgbus_run uses the calling thread. A stop ends up
// in stop_sequence on the loop thread, after which the loop runs dry and the thread can be joined.
// The atomic run state allows one start per bus, and ko_msgbus_release has to come last, as it
// frees the parts the other calls work on.
constexpr const char *kNameService = "ko.msgbus.name_service.service";
constexpr const char *kResyncTopic = "msgbus.resync.peer_end_termination";
// Limits the wait for the name service's reply, because announce runs inside ko_msgbus_start and
// delays its return.
constexpr int kAnnounceTimeoutMs = 100;
// How long a stop waits for the peer checks under way on the bus's loop
// before it lets go of them: a check held by a file system that does not
// answer (a user's FUSE daemon) would otherwise hold the loop, and with it
// the stop, for as long as that file system likes.
constexpr int kStopWaitForChecksMs = 2000;

// Values of run_state. It goes from kCreated to kStarted once and is not set back, even when the
// start fails.
enum { kCreated = 0, kStarted = 1 };

// Hands the i/o thread's initialisation result to the starting thread.
struct start_record {
  std::mutex mutex;
  std::condition_variable cond;
  ko_msgbus_t *bus = nullptr;
  int result = 0;
  // The condition the starter waits for. It keeps a report made before the wait began from being
  // missed, and a spurious wake-up from being taken for a report.
  bool done = false;
};

void report_start(start_record *record, int result) {
  // ko_msgbus_run has nobody waiting and passes null.
  if (record == nullptr) return;
  std::lock_guard<std::mutex> lock(record->mutex);
  record->result = result;
  record->done = true;
  // Notified with the lock held: the starter deletes the record once it has seen done, and it
  // cannot get that far before the lock is released. The i/o thread must not use the record after
  // this.
  record->cond.notify_one();
}

// The discovery file: "config.ini" in the ".msgbus" folder of the agent
// data path ("msgbus" on Windows). Both stay empty when the data path is unknown.
void form_conf_paths(ko_msgbus_t *bus) {
  ko_temp_buffer_t data, dir, file;
  ko_temp_buffer_init(&data);
  ko_temp_buffer_init(&dir);
  ko_temp_buffer_init(&file);
  if (ko_conf_get_data_path(&data) == KO_OK &&
      form_path(&dir, static_cast<const char *>(ko_temp_buffer_get(&data)),
                ko::msgbus::os_discovery_folder_name(), 0) == KO_OK &&
      form_path(&file, static_cast<const char *>(ko_temp_buffer_get(&dir)), "config.ini", 0) ==
          KO_OK) {
    try {
      bus->conf_dir = static_cast<const char *>(ko_temp_buffer_get(&dir));
      bus->conf_file = static_cast<const char *>(ko_temp_buffer_get(&file));
    } catch (const std::bad_alloc &) {
      // The second assignment may throw after the first has succeeded, so both are cleared and the
      // getters report neither path.
      bus->conf_dir.clear();
      bus->conf_file.clear();
    }
  }
  ko_temp_buffer_uninit(&data);
  ko_temp_buffer_uninit(&dir);
  ko_temp_buffer_uninit(&file);
}

// Work for the loop worker, submitted by stop_sequence. Pending requests are ended with
// KO_ERROR_MSGBUS_STOPPED before the manager is torn down, since they are reached through it.
void stop_pending_requests(void *data) {
  auto *bus = static_cast<ko_msgbus_t *>(data);
  if (ko_ko_msgbus_request_manager_stop_all(&bus->request_manager, KO_ERROR_MSGBUS_STOPPED) ==
      KO_OK)
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "stopped all pending requests");
  else
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_ERROR, "failed to stop pending requests");
  ko_msgbus_request_manager_uninit(&bus->request_manager);
}

// On the i/o thread, once; every step is logged and the next one runs
// whatever the last gave.
void stop_sequence(ko_msgbus_t *bus) {
  // exchange returns the former value, so the first caller goes on and later ones return. The
  // sequence can be reached both from ko_msgbus_stop on the loop thread and from the loop's stop
  // handler.
  if (bus->stop_sequence_done.exchange(true)) return;
  ko_logger_t *logger = bus->logger;
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Stopping msgbus...");
  // What waits for the thread pool is dropped, not run first: the loop runs
  // dry once the callbacks on the pool (and the requests' outcomes) ended,
  // however many were waiting.
  ko_msgbus_pool_stop(bus);
  // Null when the registration at start failed, in which case there is nothing to undo.
  if (bus->resync_subscriber != nullptr) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_INFO, "Unregistered for msgbus connectivity resync");
    int rc = ko_msgbus_subscriber_unregister(bus->resync_subscriber);
    if (rc != KO_OK)
      KO_MSGBUS_LOG(logger, KO_LOG_SEV_INFO,
                    "Unregistered for msgbus connectivity resync failed : <%d>", rc);
    ko_msgbus_subscriber_release(bus->resync_subscriber);
    bus->resync_subscriber = nullptr;
  }
  delete_watcher_on_broker(bus);
  if (ko_local_broker_stop(bus->local_broker) == KO_OK)
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Stopped local broker");
  else
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "Failed to stop local broker");
  // Has to be submitted before the worker is stopped below. The bus goes along as a bare pointer,
  // so it must outlive this work.
  if (ko_loop_worker_submit_work(bus->loop_worker, stop_pending_requests, bus, 0) == KO_OK)
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG,
                  "submitted request to loop worker for request manager stop");
  else
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_WARNING,
                  "failed to submit request to loop worker for request manager stop");
  if (ko_loop_worker_stop(bus->loop_worker) == KO_OK)
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Stopped loop worker");
  else
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "Failed to stop loop worker");
  // The backlog serves a full loop worker queue, so it is closed only after the worker was told to
  // stop.
  ko_msgbus_backlog_close(bus);
  if (ko_named_pipe_connection_manager_close_all(bus->connection_manager) == KO_OK)
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "Closed named pipe connection manager");
  else
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "Failed to close named pipe connection manager");
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_DEBUG, "OK, stopped msgbus, now waiting for loop to run dry");
}

// Registered in create_parts; this is how ko_event_loop_stop, called from another thread, leads to
// stop_sequence on the loop thread.
void bus_stop_handler(ko_event_loop_t *, int, void *data) {
  stop_sequence(static_cast<ko_msgbus_t *>(data));
}

// If creating or registering fails, resync_subscriber stays null and the bus runs without it.
void create_resync_subscriber(ko_msgbus_t *bus) {
  ko_msgbus_subscriber_t *subscriber = nullptr;
  if (ko_msgbus_subscriber_create(bus, &subscriber) != KO_OK) return;
  // The options are set before registering, so they are in place when the first message can
  // arrive. The callback is asked for on the i/o thread.
  ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_subscriber_setopt(subscriber, KO_MSGBUS_OPTION_THREAD,
                              static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
  if (ko_msgbus_subscriber_register(subscriber, kResyncTopic, ko_msgbus_resync_callback, bus) !=
      KO_OK) {
    ko_msgbus_subscriber_release(subscriber);
    return;
  }
  // The bus keeps the creation reference; stop_sequence unregisters the subscriber and releases
  // it.
  bus->resync_subscriber = subscriber;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "Registered for msgbus connectivity resync");
}

// The i/o thread (or, for ko_msgbus_run, the caller's thread).
int thread_body(ko_msgbus_t *bus, start_record *record) {
  ko::msgbus::install_broken_pipe_handling();
  // The request manager has to be ready before the broker starts and traffic can begin.
  ko_msgbus_request_manager_init(&bus->request_manager);
  ko_msgbus_agent_crypto_provider_set_logger(bus->crypto_provider, bus->logger);
  int rc = ko_event_loop_start(bus->event_loop);
  if (rc == KO_OK) ko::msgbus::os_trust_store_open(bus);
  if (rc == KO_OK) rc = ko_local_broker_start(bus, bus->local_broker);
  // The loop is not run in this case: the error goes to the starter and the thread ends, so the
  // starter can join it.
  if (rc != KO_OK) {
    report_start(record, rc);
    return rc;
  }
  rc = ko_loop_worker_start(bus->loop_worker);
  if (rc != KO_OK) {
    delete_watcher_on_broker(bus);
    // The broker is already started here, so it is stopped before the report; the starter may
    // release the bus soon afterwards.
    ko_local_broker_stop(bus->local_broker);
    report_start(record, rc);
    return rc;
  }
  rc = ko_msgbus_backlog_open(bus);
  // A missing backlog does not fail the start: KO_OK is reported below all the same.
  if (rc != KO_OK)
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                  "no backlog for a full loop worker queue, rc <%d>", rc);
  add_watcher_on_broker(bus);
  create_resync_subscriber(bus);
  // The starter may delete the record from here on. The report comes after the watcher and the
  // subscriber were set up, so ko_msgbus_start does not return before that.
  report_start(record, KO_OK);
  // Blocks until the loop has run dry. ko_msgbus_run returns this result to its caller, while
  // io_thread_entry drops it.
  return ko_event_loop_run(bus->event_loop);
}

void io_thread_entry(void *arg) {
  auto *record = static_cast<start_record *>(arg);
  // The bus is taken out of the record before the handshake, because the record may be gone while
  // the loop still runs.
  thread_body(record->bus, record);
}

// Best effort: tells the broker's name service this process is up.
void announce(ko_msgbus_t *bus) {
  ko_msgbus_endpoint_t *endpoint = nullptr;
  ko_message_t *message = nullptr;
  // The first failure skips the send; the clean-up below then releases only what was created.
  if (ko_msgbus_endpoint_create(bus, kNameService, nullptr, &endpoint) == KO_OK &&
      ko_message_create(&message) == KO_OK &&
      ko_message_set_property(message, "prop.key.name_service_request_type",
                              "prop.value.discover_service_request") == KO_OK) {
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_TIMEOUT, kAnnounceTimeoutMs);
    ko_msgbus_endpoint_setopt(endpoint, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
    ko_message_t *reply = nullptr;
    // The result is not looked at, so a missing reply does not fail the start. A reply, if there
    // is one, belongs to this function and is released.
    ko_msgbus_send(endpoint, message, &reply);
    if (reply != nullptr) ko_message_release(reply);
  }
  if (message != nullptr) ko_message_release(message);
  if (endpoint != nullptr) ko_msgbus_endpoint_release(endpoint);
}

// Also takes a half-built bus, as ko_msgbus_create calls it after a failed create_parts, when
// later parts are still null. No thread may be using the parts any more.
void free_parts(ko_msgbus_t *bus) {
  if (bus->crypto_provider != nullptr) bus->crypto_provider->ops->release(bus->crypto_provider);
  if (bus->passphrase_handler != nullptr)
    bus->passphrase_handler->ops->release(bus->passphrase_handler);
  ko_peer_exe_validation_failed_map_release(bus->validation_failed_map);
  ko_msgbus_forget_judged_publication(bus);
  // Parts go before what they were built on: the broker was created with the event loop and the
  // router, and the loop worker with the event loop.
  if (bus->local_broker != nullptr) ko_local_broker_release(bus->local_broker);
  if (bus->connection_manager != nullptr)
    ko_named_pipe_connection_manager_release_ex(&bus->connection_manager);
  if (bus->router != nullptr) ko_message_router_release(bus->router);
  ko_loop_worker_release(bus->loop_worker);
  ko_event_loop_release(bus->event_loop);
  if (bus->self_auth_info != nullptr) ko_message_auth_info_release(bus->self_auth_info);
  ko::msgbus::os_trust_store_close(bus);
  if (bus->logger != nullptr) ko_logger_dec_ref(bus->logger);
  delete bus;
}

// A step runs only while rc is KO_OK, so the first error comes through and the later parts stay
// null. Nothing is undone here; ko_msgbus_create does that through free_parts. The order counts:
// the worker and the broker need the loop, and the broker also needs the router.
int create_parts(ko_msgbus_t *bus) {
  form_conf_paths(bus);
  int rc = ko_peer_exe_validation_failed_map_create(&bus->validation_failed_map);
  if (rc == KO_OK) rc = ko_event_loop_create(&bus->event_loop);
  if (rc == KO_OK) rc = ko_loop_worker_create(bus->event_loop, &bus->loop_worker);
  if (rc == KO_OK) rc = ko_message_router_create(&bus->router);
  if (rc == KO_OK) rc = ko_named_pipe_connection_manager_create(&bus->connection_manager);
  if (rc == KO_OK) rc = ko_local_broker_create(bus->event_loop, bus->router, &bus->local_broker);
  if (rc == KO_OK) rc = ko_msgbus_agent_crypto_provider_create(&bus->crypto_provider);
  if (rc == KO_OK) rc = ko_msgbus_passphrase_handler_user_create(bus, &bus->passphrase_handler);
  if (rc == KO_OK) rc = ko_message_auth_info_self_create(&bus->self_auth_info);
  if (rc != KO_OK) return rc;
  // One byte more than the text, for the terminating null.
  char id[KO_UUID_TEXT_LENGTH + 1] = {0};
  rc = ko_uuid_generate(id, sizeof id);
  if (rc != KO_OK) return rc;
  bus->client_id = id;
  ko_event_loop_register_stop_handler(bus->event_loop, bus_stop_handler, bus);
  bus->broker_pid = -1;
  // Neither 1 nor 0, so it marks a state not yet known; ko_msgbus_set_connectivity_status_callback
  // passes it on as 0.
  bus->last_connectivity = -1;
  return KO_OK;
}

}  // namespace

// Like the part getters that follow, this lends the bus's own pointer without adding a reference,
// so the result must not be used after the bus is released.
KO_API ko_event_loop_t *ko_msgbus_get_event_loop(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->event_loop : nullptr;
}
ko_loop_worker_t *ko_msgbus_get_loop_worker(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->loop_worker : nullptr;
}
KO_API ko_message_router_t *ko_msgbus_get_message_router(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->router : nullptr;
}
ko_named_pipe_connection_manager_t *ko_msgbus_get_named_pipe_connection_manager(
    const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->connection_manager : nullptr;
}
ko_local_broker_s *ko_msgbus_get_local_broker(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->local_broker : nullptr;
}
ko_msgbus_request_manager_t *ko_msgbus_get_request_manager(ko_msgbus_t *bus) {
  return bus != nullptr ? &bus->request_manager : nullptr;
}
ko_msgbus_auth_handler_s *ko_msgbus_get_auth_handler(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->auth_handler : nullptr;
}
KO_API ko_msgbus_crypto_provider_s *ko_msgbus_get_crypto_provider(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->crypto_provider : nullptr;
}
ko_msgbus_passphrase_handler_s *ko_msgbus_get_passphrase_handler(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->passphrase_handler : nullptr;
}
KO_API ko_peer_exe_validation_failed_map_s *ko_msgbus_get_peer_exe_validation_failed_map(
    const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->validation_failed_map : nullptr;
}
// Needs a bus that is not null, as it is used unchecked. The result stays null unless the event
// loop fills it in.
uv_loop_t *ko_msgbus_uv_loop(const ko_msgbus_t *bus) {
  uv_loop_t *loop = nullptr;
  ko_event_loop_get_loop_impl(bus->event_loop, &loop);
  return loop;
}

// The time in seconds of the last change to the failed admissions a bus of
// the process remembers (peer authentication reads and sets it on the i/o
// threads).
extern "C" {
KO_API int32_t last_time_map_updated = 0;
}

extern "C" {

KO_API int ko_msgbus_create(const char *product_id, ko_msgbus_t **bus) {
  if (product_id == nullptr || bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_msgbus_t *b = nullptr;
  int rc = KO_OK;
  // Both the allocation and the string assignments can throw, in create_parts too. Catching here
  // keeps bad_alloc out of the C interface, and b lives outside the try so that a half-built bus
  // can still be freed.
  try {
    b = new ko_msgbus_s();
    b->product_id = product_id;
    rc = create_parts(b);
  } catch (const std::bad_alloc &) {
    rc = KO_ERROR_NO_MEMORY;
  }
  if (rc != KO_OK) {
    // b is null when the bus itself could not be allocated. *bus is not written on failure.
    if (b != nullptr) free_parts(b);
    return rc;
  }
  *bus = b;
  return KO_OK;
}

KO_API int ko_msgbus_start(ko_msgbus_t *bus) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int expected = kCreated;
  // The atomic exchange lets one of several concurrent starts through, calls of ko_msgbus_run
  // included.
  if (!bus->run_state.compare_exchange_strong(expected, kStarted))
    return KO_ERROR_CONDITION_FAILED;  // a bus runs once
  start_record *record = nullptr;
  try {
    // This function owns the record; the thread only borrows it until its report.
    record = new start_record();
  } catch (const std::exception &) {
    return KO_ERROR_MSGBUS_THREAD_START;
  }
  record->bus = bus;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "starting msgbus i/o thread...");
  if (uv_thread_create(&bus->io_thread, io_thread_entry, record) != 0) {
    delete record;
    return KO_ERROR_MSGBUS_THREAD_START;
  }
  // Tells ko_msgbus_stop and ko_msgbus_release that there is a thread to join.
  bus->has_io_thread = true;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG,
                "Ok, started msgbus i/o thread, waiting for thread to complete initialization...");
  int rc;
  {
    // The block ends the lock before the record, and the mutex in it, is deleted. If the thread
    // has reported already, the wait returns at once because done is true.
    std::unique_lock<std::mutex> lock(record->mutex);
    record->cond.wait(lock, [record] { return record->done; });
    rc = record->result;
  }
  delete record;
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_ERROR, "i/o thread initialization Failed, rc = <%d>", rc);
    // The thread has ended already.
    uv_thread_join(&bus->io_thread);
    // Cleared so that ko_msgbus_release does not join a second time. run_state stays kStarted, so
    // this bus cannot be started again.
    bus->has_io_thread = false;
    return rc;
  }
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG,
                "i/o thread initialization complete, bus now running");
  // Comes after the handshake because the exchange with the broker needs the i/o thread; its
  // outcome does not change the KO_OK.
  announce(bus);
  return KO_OK;
}

KO_API int ko_msgbus_run(ko_msgbus_t *bus) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int expected = kCreated;
  if (!bus->run_state.compare_exchange_strong(expected, kStarted)) return KO_ERROR_CONDITION_FAILED;
  // has_io_thread stays false in this mode, so a stop or release has no thread to join.
  bus->single_thread = true;
  // Returns when the loop has ended or a start step failed, so a stop has to come from a callback
  // on this thread or from another thread.
  return thread_body(bus, nullptr);
}

KO_API int ko_msgbus_stop(ko_msgbus_t *bus, int wait) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "Message bus stop...");
  // On the loop thread the sequence runs directly and wait is ignored, since joining would make
  // the thread wait for itself.
  if (ko_event_loop_is_loop_thread(bus->event_loop) != 0) {
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "ko_msgbus_stop invoked from i/o thread");
    stop_sequence(bus);
    return KO_OK;
  }
  int rc = ko_event_loop_stop(bus->event_loop);
  // Without waiting, has_io_thread stays true, so a later stop with wait, or ko_msgbus_release,
  // still joins the thread.
  if (rc != KO_OK || wait == 0 || !bus->has_io_thread) return rc;
  // Placed between the stop request and the join: checks under way get up to 2000 ms, and only
  // then does this thread wait for the loop without a limit.
  const int let_go =
      ko::msgbus::os_let_go_of_peer_checks(ko_msgbus_uv_loop(bus), kStopWaitForChecksMs);
  if (let_go > 0)
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_WARNING,
                  "<%d> peer checks still under way after <%d> ms are let go of: each ends on its "
                  "own, its verdict unused",
                  let_go, kStopWaitForChecksMs);
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "Waiting for i/o thread termination...");
  const int join = uv_thread_join(&bus->io_thread);
  // Cleared even when the join failed, so a join is tried only once.
  bus->has_io_thread = false;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "Ok, i/o thread terminated, now continuing...");
  // rc is KO_OK at this point, so a failed join is the only error left to report.
  return join != 0 ? KO_ERROR_MSGBUS_THREAD_JOIN : rc;
}

// Call this from a thread other than the i/o thread, and after ko_msgbus_run has returned: the
// join below is what ends the use of the parts, and it does not take place in those cases.
KO_API int ko_msgbus_release(ko_msgbus_t *bus) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "Message bus release...");
  // A bus still running, or stopped without waiting, is stopped and its
  // thread joined here: nothing may run on the parts once they are freed.
  if (bus->has_io_thread) ko_msgbus_stop(bus, 1);
  KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_DEBUG, "message bus destroying");
  free_parts(bus);
  return KO_OK;
}

KO_API int ko_msgbus_set_logger(ko_msgbus_t *bus, ko_logger_t *logger) {
  if (bus == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The bus's own reference, taken first: if logger is the one already in use, dropping the old
  // reference below cannot free it.
  ko_logger_inc_ref(logger);
  int rc = ko_loop_worker_set_logger(bus->loop_worker, logger);
  if (rc == KO_OK) rc = ko_message_router_set_logger(bus->router, logger);
  if (rc == KO_OK)
    rc = ko_named_pipe_connection_manager_set_logger(bus->connection_manager, logger);
  if (rc == KO_OK) rc = ko_local_broker_set_logger(bus->local_broker, logger);
  if (rc != KO_OK) {
    // Gives back the reference taken above; bus->logger still points to the former logger.
    ko_logger_dec_ref(logger);
    return rc;
  }
  ko_msgbus_passphrase_handler_user_set_logger(bus->passphrase_handler, logger);
  ko_msgbus_agent_crypto_provider_set_logger(bus->crypto_provider, logger);
  if (bus->logger != nullptr) ko_logger_dec_ref(bus->logger);
  bus->logger = logger;
  return KO_OK;
}

KO_API int ko_msgbus_set_connectivity_status_callback(ko_msgbus_t *bus,
                                                      ko_msgbus_connectivity_status_cb_t callback,
                                                      void *data) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The callback runs with this lock held. The mutex is recursive, so the callback may call this
  // function again on the same thread.
  std::lock_guard<std::recursive_mutex> guard(bus->connectivity_lock);
  bus->connectivity_cb = callback;
  bus->connectivity_data = data;
  // A new callback hears the present state at once: last_connectivity 1 gives 1, while 0 and the
  // initial -1 give 0. A null callback just ends the notifications.
  if (callback != nullptr) callback(bus, bus->last_connectivity == 1 ? 1 : 0, data);
  return KO_OK;
}

KO_API int ko_msgbus_set_crypto(ko_msgbus_t *bus, void *crypto) {
  if (bus == nullptr || bus->crypto_provider == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_msgbus_agent_crypto_provider_set_crypto(bus->crypto_provider, crypto);
}

KO_API int ko_msgbus_set_passphrase_provider_callback(
    ko_msgbus_t *bus, ko_msgbus_passphrase_provider_callback_t callback, void *data) {
  if (bus == nullptr || bus->passphrase_handler == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_msgbus_passphrase_handler_user_set_passphrase_callback(bus->passphrase_handler,
                                                                   callback, data);
}

// out needs room for the provider's whole digest, because its size is not passed along.
KO_API int ko_msgbus_passphrase_digest(ko_msgbus_t *bus, const void *data, size_t length,
                                       unsigned char *out) {
  if (bus == nullptr || bus->crypto_provider == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return bus->crypto_provider->ops->digest(bus->crypto_provider, data, length, out);
}

// Kept as a plain pointer: free_parts does not release it, so it stays the caller's to free.
KO_API int ko_msgbus_set_msgbus_db(ko_msgbus_t *bus, void *database) {
  if (bus == nullptr) return KO_ERROR_BAD_ARGUMENT;
  bus->msgbus_db = database;
  return KO_OK;
}

// Points into the bus's own string, so it is valid only until the bus is released.
KO_API const char *ko_msgbus_get_product_id(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->product_id.c_str() : nullptr;
}
KO_API const char *ko_msgbus_clientid(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->client_id.c_str() : nullptr;
}
KO_API ko_logger_t *ko_msgbus_get_logger(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->logger : nullptr;
}
KO_API ko_message_auth_info_t *ko_msgbus_get_self_auth_info(const ko_msgbus_t *bus) {
  return bus != nullptr ? bus->self_auth_info : nullptr;
}
// A null bus counts as single-threaded here, while the query after this one gives 0 for null.
KO_API int ko_msgbus_has_single_thread(const ko_msgbus_t *bus) {
  return bus == nullptr || bus->single_thread ? 1 : 0;
}
KO_API int ko_msgbus_is_msgbusbroker_enabled(const ko_msgbus_t *bus) {
  return bus != nullptr && bus->broker_host ? 1 : 0;
}
// Gives null in place of an empty path, so a caller can tell that form_conf_paths found none.
// ko_msgbus_get_conf_file does the same.
KO_API const char *ko_msgbus_get_conf_dir(const ko_msgbus_t *bus) {
  return bus != nullptr && !bus->conf_dir.empty() ? bus->conf_dir.c_str() : nullptr;
}
KO_API const char *ko_msgbus_get_conf_file(const ko_msgbus_t *bus) {
  return bus != nullptr && !bus->conf_file.empty() ? bus->conf_file.c_str() : nullptr;
}

}  // extern "C"
