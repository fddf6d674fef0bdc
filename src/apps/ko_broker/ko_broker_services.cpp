// The broker's name service and publish-subscribe service.
#include "apps/ko_broker/ko_broker_services.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "apps/ko_broker/ko_broker_discovery.h"
#include "core/msgbus/ko_broker_protocol.h"
#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_named_pipe_pid_validation.h"
#include "ko/ko_msgbus_discovery.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_named_pipe_server.h"

#define BROKER_LOG(logger, severity, ...) \
  ko_log((logger), (severity), "broker", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace ko::broker {

namespace {

using namespace ko::broker_protocol;

constexpr const char *kPeerEndFilter = "ko\\.msgbus\\.peer_end_termination";
// A pid in decimal, nothing else.
bool parse_pid(const char *text, int *pid) {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > INT32_MAX) return false;
  *pid = static_cast<int>(value);
  return true;
}

const char *property(const ko_message_t *m, const char *key) {
  const char *value = nullptr;
  return ko_message_get_property(m, key, &value) == KO_OK ? value : nullptr;
}

int name_service_handler(ko_msgbus_server_t *, ko_message_t *request, void *data,
                         ko_msgbus_client_request_t *client) {
  static_cast<services *>(data)->on_name_service(request, client);
  return 0;
}

int pubsub_service_handler(ko_msgbus_server_t *, ko_message_t *request, void *data,
                           ko_msgbus_client_request_t *client) {
  static_cast<services *>(data)->on_pubsub_service(request, client);
  return 0;
}

int peer_end_callback(const char *, ko_message_t *message, void *data) {
  static_cast<services *>(data)->on_peer_end(message);
  return 0;
}

int nothing_wanted(int64_t, const char *, int32_t, const void *, void *) {
  return 0;
}

int publication_filter(int64_t peer_pid, const char *topic, int32_t publisher_uid,
                       const void *publication, void *data) try {
  return static_cast<registry *>(data)->wants(peer_pid, topic, publisher_uid, publication) ? 1 : 0;
} catch (const std::bad_alloc &) {
  return 0;  // no memory to keep the books of this match: not sent
}

ko_msgbus_server_t *make_server(ko_msgbus_t *bus, const char *name) {
  ko_msgbus_server_t *server = nullptr;
  if (ko_msgbus_server_create(bus, name, &server) != KO_OK) return nullptr;
  ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_OUTPROC);
  ko_msgbus_server_setopt(server, KO_MSGBUS_OPTION_THREAD,
                          static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
  return server;
}

}  // namespace

bool request_sender(const ko_message_t *request, int64_t own_pid, int32_t own_uid, sender *out) {
  ko_message_auth_info_t *info = nullptr;
  if (ko_message_get_auth_info(request, &info) != KO_OK) return false;
  unsigned char self = 0;
  int pid = 0, uid = -1, trust = KO_TRUST_LEVEL_LIMITED;
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_SELF, &self);
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_PID, &pid);
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_UID, &uid);
  ko_message_auth_info_get_attribute(info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, &trust);
  ko_message_auth_info_release(info);
  const int64_t claimed = request->header.source_pid;
  if (self != 0) {
    // Made in this process: it carries this process's auth info and no
    // other process's pid.
    if (pid != own_pid || (claimed != 0 && claimed != own_pid)) return false;
    out->pid = own_pid;
    out->uid = own_uid;
    return true;
  }
  if (trust != KO_TRUST_LEVEL_TRUSTED || pid <= 0 || claimed != pid) return false;
  out->pid = pid;
  out->uid = uid;
  return true;
}

services::services(ko_msgbus_t *bus, ko_logger_t *logger, const os_view &os)
    : bus_(bus),
      logger_(logger),
      books_(pipe_folder(), current_pid(), os),
      pid_checks_(std::make_shared<pid_check_budget>()),
      pid_answers_(std::make_shared<pid_answer_notice>()) {
  books_.set_notice([logger](const std::string &line) {
    BROKER_LOG(logger, KO_LOG_SEV_WARNING, "%s", line.c_str());
  });
  // Matching a publication is done for its publisher: the time counts in
  // the publisher's turn of the i/o thread.
  books_.set_publisher_charge([bus](int32_t publisher, unsigned packets) {
    ko_msgbus_charge_turn(bus, publisher, packets);
  });
}

services::~services() {
  stop();
}

int services::start() {
  // A publication goes only to the processes whose filters match its topic;
  // in place before the services can be found.
  int rc = ko_msgbus_set_publication_filter(bus_, publication_filter, &books_);
  if (rc != KO_OK) return rc;
  filter_set_ = true;
  name_service_ = make_server(bus_, kNameService);
  pubsub_service_ = make_server(bus_, kPubsubService);
  if (name_service_ == nullptr || pubsub_service_ == nullptr) return KO_ERROR_NO_MEMORY;
  // The name service judges its senders itself (on_name_service): a peer
  // that is not trusted, admitted where the platform admits such peers, is
  // told its discover request is refused instead of being left to time out.
  ko_msgbus_server_setopt(name_service_, KO_MSGBUS_OPTION_ACCEPT_UNTRUSTED, 1);
  rc = ko_msgbus_subscriber_create(bus_, &peer_end_);
  if (rc != KO_OK) return rc;
  ko_msgbus_subscriber_setopt(peer_end_, KO_MSGBUS_OPTION_REACH, KO_MSGBUS_REACH_INPROC);
  ko_msgbus_subscriber_setopt(peer_end_, KO_MSGBUS_OPTION_THREAD,
                              static_cast<int>(KO_MSGBUS_CALLBACK_THREAD_IO));
  rc = ko_msgbus_subscriber_register(peer_end_, kPeerEndFilter, peer_end_callback, this);
  if (rc == KO_OK) rc = ko_msgbus_server_start(name_service_, name_service_handler, this);
  if (rc == KO_OK) rc = ko_msgbus_server_start(pubsub_service_, pubsub_service_handler, this);
  return rc;
}

void services::stop() {
  for (ko_msgbus_server_t **server : {&name_service_, &pubsub_service_}) {
    if (*server == nullptr) continue;
    ko_msgbus_server_stop(*server);
    ko_msgbus_server_release(*server);
    *server = nullptr;
  }
  if (peer_end_ != nullptr) {
    ko_msgbus_subscriber_unregister(peer_end_);
    ko_msgbus_subscriber_release(peer_end_);
    peer_end_ = nullptr;
  }
  // The books go with this object: the bus no longer asks them. Until the
  // bus stops, its publications reach no other process.
  if (filter_set_ && ko_msgbus_set_publication_filter(bus_, nothing_wanted, nullptr) == KO_OK)
    filter_set_ = false;
}

void services::reply(ko_msgbus_client_request_t *client, int status, const char *type_key,
                     const char *type, ko_message_t *reply_message) {
  ko_message_t *m = reply_message;
  if (m == nullptr && ko_message_create(&m) != KO_OK) return;
  if (type != nullptr) ko_message_set_property(m, type_key, type);
  ko_msgbus_server_client_request_post_result(client, status, m);
  ko_message_release(m);
}

void services::on_name_service(ko_message_t *request, ko_msgbus_client_request_t *client) {
  const char *type = property(request, kPropNameServiceRequestType);
  const char *name = property(request, kPropServiceName);
  sender from;
  if (!request_sender(request, current_pid(), current_uid(), &from)) {
    BROKER_LOG(logger_, KO_LOG_SEV_WARNING,
               "refusing a name service request whose sender pid <%lld> is not its peer's",
               static_cast<long long>(request->header.source_pid));
    // Discover requests are always answered; a forged one gets its refusal.
    if (type != nullptr && std::strcmp(type, kDiscoverServiceRequest) == 0)
      reply(client, KO_ERROR_MSGBUS_UNTRUSTED, kPropNameServiceReplyType, type, nullptr);
    return;
  }
  if (type == nullptr) {
    reply(client, KO_ERROR_BAD_ARGUMENT, kPropNameServiceReplyType, nullptr, nullptr);
    return;
  }
  const char *skip = property(request, kPropSkipResponse);
  const bool answer = skip == nullptr || std::strcmp(skip, "1") != 0;

  if (std::strcmp(type, kDiscoverServiceRequest) == 0) {
    if (name == nullptr || *name == '\0') {
      // The announcement of a starting bus names no service.
      reply(client, KO_ERROR_BAD_ARGUMENT, kPropNameServiceReplyType, type, nullptr);
      return;
    }
    const service_entry *entry = books_.discover(name);
    ko_message_t *m = nullptr;
    if (entry == nullptr || ko_message_create(&m) != KO_OK) {
      BROKER_LOG(logger_, KO_LOG_SEV_DEBUG, "service <%s> is not registered", name);
      reply(client, KO_ERROR_NOT_FOUND, kPropNameServiceReplyType, type, nullptr);
      return;
    }
    ko_message_set_property(m, kPropServiceName, entry->name.c_str());
    ko_message_set_property(m, kPropServiceId, entry->socket_path.c_str());
    ko_message_set_property(m, kPropHostName, entry->host_name.c_str());
    ko_message_set_property(m, kPropPid, std::to_string(entry->pid).c_str());
    reply(client, KO_OK, kPropNameServiceReplyType, type, m);
    return;
  }
  if (std::strcmp(type, kVerifyPeerPidRequest) == 0) {
    verify_peer_pid(request, client, from);
    return;
  }
  int rc = KO_ERROR_UNSUPPORTED_VALUE;
  if (std::strcmp(type, kRegisterServiceRequest) == 0) {
    const char *pipe = property(request, kPropServiceId);
    rc = books_.register_service(from, name, pipe, property(request, kPropHostName),
                                 property(request, kPropProductId));
    BROKER_LOG(logger_, rc == KO_OK ? KO_LOG_SEV_DEBUG : KO_LOG_SEV_WARNING,
               "registration of service <%s> by process <%lld>: <%d>", name != nullptr ? name : "",
               static_cast<long long>(from.pid), rc);
    // The broker's own name service, registered with the broker's pipe, is
    // what every other bus looks for in the discovery file.
    if (rc == KO_OK && from.pid == current_pid() && std::strcmp(name, kNameService) == 0 &&
        written_pipe_ != pipe) {
      const char *file = ko_msgbus_get_conf_file(bus_);
      if (file != nullptr &&
          write_discovery_file(file, discovery_text(current_pid(), pipe)) == KO_OK) {
        written_pipe_ = pipe;
        BROKER_LOG(logger_, KO_LOG_SEV_INFO, "broker pipe <%s> written to <%s>", pipe, file);
      } else {
        BROKER_LOG(logger_, KO_LOG_SEV_CRITICAL, "failed to write the broker discovery file");
      }
    }
  } else if (std::strcmp(type, kUnregisterServiceRequest) == 0) {
    rc = books_.unregister_service(from, name);
  }
  if (answer) reply(client, rc, kPropNameServiceReplyType, type, nullptr);
}

namespace {

uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void post_pid_verdict(ko_msgbus_client_request_t *client, bool verified) {
  ko_message_t *m = nullptr;
  if (ko_message_create(&m) != KO_OK) return;
  ko_message_set_property(m, kPropServiceName, verified ? kVerifiedVerdict : kNotVerifiedVerdict);
  ko_message_set_property(m, kPropNameServiceReplyType, kVerifyPeerPidRequest);
  ko_msgbus_server_client_request_post_result(client, KO_OK, m);
  ko_message_release(m);
}

void answer_pid_check(ko_logger_t *logger, ko_msgbus_client_request_t *client, const char *peer,
                      bool verified) {
  BROKER_LOG(logger, verified ? KO_LOG_SEV_DEBUG : KO_LOG_SEV_WARNING,
             "pid verification of <%s>: <%s>", peer,
             verified ? kVerifiedVerdict : kNotVerifiedVerdict);
  post_pid_verdict(client, verified);
}

// "Not_Verified" without a check of its own: told with the others like it.
void answer_unchecked(ko_logger_t *logger, pid_answer_notice &notice,
                      ko_msgbus_client_request_t *client, pid_answer_notice::kind why) {
  pid_answer_notice::counts told{};
  if (notice.occur(monotonic_ns(), &told, why)) {
    ++told[why];  // this one among them
    BROKER_LOG(logger, KO_LOG_SEV_WARNING,
               "pid verifications answered <%s> without a new check since the last such line: "
               "<%llu> from the memory of recent failures, <%llu> naming no running process",
               kNotVerifiedVerdict,
               static_cast<unsigned long long>(told[pid_answer_notice::recalled]),
               static_cast<unsigned long long>(told[pid_answer_notice::no_process]));
  }
  post_pid_verdict(client, false);
}

// A pid verification under way off the i/o thread (the process's files are
// read and its executable hashed on the bus's hashing threads, spent from
// the share of the user who asked), which goes on serving everyone else
// meanwhile.
struct pid_check {
  ko_logger_t *logger = nullptr;
  ko_msgbus_client_request_t *client = nullptr;  // one reference
  std::string peer;
  // The connection it was asked on (one reference), counted in budget;
  // NULL when it is not counted.
  ko_named_pipe_connection_t *connection = nullptr;
  std::shared_ptr<pid_check_budget> budget;
  std::shared_ptr<pid_answer_notice> answers;
};

void pid_check_done(void *data, int verified) {
  auto *c = static_cast<pid_check *>(data);
  if (verified == KO_PEER_PID_FAILURE_RECALLED) {
    answer_unchecked(c->logger, *c->answers, c->client, pid_answer_notice::recalled);
  } else {
    // A failure was told by the check, with its user's others
    // (ko_peer_failure_notes.h).
    BROKER_LOG(c->logger, KO_LOG_SEV_DEBUG, "pid verification of <%s>: <%s>", c->peer.c_str(),
               verified == 1 ? kVerifiedVerdict : kNotVerifiedVerdict);
    post_pid_verdict(c->client, verified == 1);
  }
  ko_msgbus_client_request_release(c->client);
  if (c->connection != nullptr) {
    if (c->budget->end(c->connection) == pid_check_budget::reading::release)
      ko_named_pipe_connection_release_reading(c->connection);
    ko_named_pipe_connection_release(c->connection);
  }
  delete c;
}

}  // namespace

void services::verify_peer_pid(ko_message_t *request, ko_msgbus_client_request_t *client,
                               const sender &from) {
  // The peer process is judged by its signature file and the kernel's view
  // of it; anything but a pid of a running process that passes is answered
  // as not verified.
  const char *peer = property(request, kPropPeerId);
  int pid = 0;
  uv_loop_t *loop = nullptr;
  ko_event_loop_get_loop_impl(ko_msgbus_get_event_loop(bus_), &loop);
  if (loop == nullptr) {
    answer_pid_check(logger_, client, peer != nullptr ? peer : "", false);
    return;
  }
  if (peer == nullptr || !parse_pid(peer, &pid)) {
    answer_unchecked(logger_, *pid_answers_, client, pid_answer_notice::no_process);
    return;
  }
  auto *c = new (std::nothrow) pid_check();
  if (c == nullptr) {
    answer_pid_check(logger_, client, peer, false);
    return;
  }
  c->logger = logger_;
  c->client = client;
  c->answers = pid_answers_;
  try {
    c->peer = peer;
  } catch (const std::bad_alloc &) {
    delete c;
    answer_pid_check(logger_, client, peer, false);
    return;
  }
  ko_msgbus_client_request_add_ref(client);
  const int queued = ko_peer_process_sig_verify_broker_queue(
      loop, logger_, pid, from.uid, ko_msgbus_get_crypto_provider(bus_), pid_check_done, c);
  if (queued != KO_OK) {
    ko_msgbus_client_request_release(client);
    delete c;
    if (queued == KO_ERROR_NOT_FOUND)
      answer_unchecked(logger_, *pid_answers_, client, pid_answer_notice::no_process);
    else
      answer_pid_check(logger_, client, peer, false);
    return;
  }
  // Another process's question counts against the connection it came on;
  // past the budget that connection is read again once answers went out.
  // The answer comes later on this same thread, so c can still be filled in.
  if (from.pid == current_pid()) return;
  ko_named_pipe_connection_t *connection = ko_msgbus_request_connection(bus_, request);
  if (connection == nullptr) return;
  bool tell = false;
  uint64_t untold = 0;
  pid_check_budget::reading change = pid_check_budget::reading::unchanged;
  try {
    change = pid_checks_->begin(connection, monotonic_ns(), &tell, &untold);
  } catch (const std::bad_alloc &) {
    ko_named_pipe_connection_release(connection);  // not counted
    return;
  }
  c->connection = connection;
  c->budget = pid_checks_;
  if (change != pid_check_budget::reading::hold) return;
  ko_named_pipe_connection_hold_reading(connection);
  if (tell)
    BROKER_LOG(logger_, KO_LOG_SEV_WARNING,
               "process <%lld> of user <%d> has <%d> pid verifications under way on one "
               "connection: nothing more is read from it until they are answered (%llu more "
               "connections held back since the last notice)",
               static_cast<long long>(from.pid), static_cast<int>(from.uid),
               pid_check_budget::kMaxOutstanding, static_cast<unsigned long long>(untold));
}

void services::on_pubsub_service(ko_message_t *request, ko_msgbus_client_request_t *client) {
  const char *type = property(request, kPropPubsubServiceRequestType);
  sender from;
  if (!request_sender(request, current_pid(), current_uid(), &from)) {
    BROKER_LOG(logger_, KO_LOG_SEV_WARNING,
               "refusing a subscriber request whose sender pid <%lld> is not its peer's",
               static_cast<long long>(request->header.source_pid));
    return;
  }
  if (type == nullptr) return;
  const char *skip = property(request, kPropSkipResponse);
  const bool answer = skip == nullptr || std::strcmp(skip, "1") != 0;
  const char *topic = property(request, kPropSubscriberTopic);
  int rc = KO_ERROR_UNSUPPORTED_VALUE;
  if (std::strcmp(type, kRegisterSubscriberRequest) == 0)
    rc = books_.register_subscriber(from, topic, property(request, kPropServiceId),
                                    property(request, kPropHostName));
  else if (std::strcmp(type, kUnregisterSubscriberRequest) == 0)
    rc = books_.unregister_subscriber(from, topic);
  BROKER_LOG(logger_, rc == KO_OK ? KO_LOG_SEV_DEBUG : KO_LOG_SEV_WARNING,
             "subscriber request <%s> for <%s> by process <%lld>: <%d>", type,
             topic != nullptr ? topic : "", static_cast<long long>(from.pid), rc);
  if (answer) reply(client, rc, kPropPubsubServiceReplyType, type, nullptr);
}

void services::on_peer_end(ko_message_t *message) {
  const char *pid = property(message, kPropPeerPid);
  if (pid == nullptr) return;
  char *end = nullptr;
  const long long value = std::strtoll(pid, &end, 10);
  if (end == pid || *end != '\0' || value <= 0 || value == current_pid()) return;
  // One of several connections of a process ended: its registrations came
  // on any of them, and it still gets its publications on the others.
  if (ko_msgbus_peer_connected(bus_, value)) {
    BROKER_LOG(logger_, KO_LOG_SEV_DEBUG, "a connection of process <%lld> ended, others remain",
               value);
    return;
  }
  BROKER_LOG(logger_, KO_LOG_SEV_DEBUG, "process <%lld> went away, dropping its names", value);
  books_.drop_process(value);
}

}  // namespace ko::broker
