// The broker's two services on its bus: the name service (registrations of
// services, discover requests, pid verification) and the publish-subscribe
// service (registrations of subscribers, and with them the choice of the
// processes each publication is forwarded to). Both run their handlers, and
// the bus its forwarding, on the bus's i/o thread, so the books need no lock
// of their own.
#ifndef KO_APPS_KO_BROKER_SERVICES_H
#define KO_APPS_KO_BROKER_SERVICES_H

#include <memory>
#include <string>

#include "apps/ko_broker/ko_broker_pid_answer_notice.h"
#include "apps/ko_broker/ko_broker_pid_check_budget.h"
#include "apps/ko_broker/ko_broker_registry.h"
#include "ko/ko_msgbus.h"

namespace ko::broker {

class services {
 public:
  // The bus must have been started as the broker's host.
  services(ko_msgbus_t *bus, ko_logger_t *logger, const os_view &os);
  ~services();

  // Starts both servers and the clean-up subscription; 0 or the bus's code.
  int start();
  // Stops them (before the bus stops).
  void stop();

  // Handlers (public for the server callbacks).
  void on_name_service(ko_message_t *request, ko_msgbus_client_request_t *client);
  void on_pubsub_service(ko_message_t *request, ko_msgbus_client_request_t *client);
  void on_peer_end(ko_message_t *message);

 private:
  void reply(ko_msgbus_client_request_t *client, int status, const char *type_key, const char *type,
             ko_message_t *reply_message);
  void verify_peer_pid(ko_message_t *request, ko_msgbus_client_request_t *client,
                       const sender &from);

  ko_msgbus_t *bus_;
  ko_logger_t *logger_;
  registry books_;
  // The pid verifications under way by connection; checks still under way
  // when this object goes keep it.
  std::shared_ptr<pid_check_budget> pid_checks_;
  // The answers told together rather than one by one; kept the same way.
  std::shared_ptr<pid_answer_notice> pid_answers_;
  ko_msgbus_server_t *name_service_ = nullptr;
  ko_msgbus_server_t *pubsub_service_ = nullptr;
  ko_msgbus_subscriber_t *peer_end_ = nullptr;
  std::string written_pipe_;  // the pipe the discovery file names
  bool filter_set_ = false;   // the bus asks books_ where publications go
};

// The sender of a request as its connection authenticated it: the header's
// source pid must be the pid the kernel reported for the peer, or, for a
// request made in this process, this process's own (or none). false when
// the request may not be trusted.
bool request_sender(const ko_message_t *request, int64_t own_pid, int32_t own_uid, sender *out);

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_SERVICES_H
