// The broker's books and the checks every registration passes.
#include "apps/ko_broker/ko_broker_registry.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/msgbus/ko_broker_protocol.h"
#include "ko/ko_regex.h"
#include "ko/ko_result.h"
#include "utils/common/ko_regex_bounded.h"

namespace ko::broker {

namespace {

using namespace ko::broker_protocol;

bool empty(const char *text) {
  return text == nullptr || *text == '\0';
}

bool reserved(const char *name) {
  return std::strcmp(name, kNameService) == 0 || std::strcmp(name, kPubsubService) == 0;
}

}  // namespace

registry::registry(std::string socket_folder, int64_t own_pid, const os_view &os,
                   const match_clock &clock)
    : socket_folder_(std::move(socket_folder)), own_pid_(own_pid), os_(os), budget_(clock) {}

liveness registry::alive(int64_t pid, uint64_t start_time) const {
  uint64_t now = 0;
  const liveness l = os_.process_start_time(pid, &now);
  // Another start time is another process that got the same pid.
  if (l == liveness::running && now != start_time) return liveness::gone;
  return l;
}

size_t registry::entries_of(int64_t pid) const {
  size_t n = 0;
  for (const auto &[name, e] : services_) n += e.pid == pid ? 1 : 0;
  auto it = subscribers_.find(pid);
  if (it != subscribers_.end()) n += it->second.size();
  return n;
}

size_t registry::subscriber_count() const {
  size_t n = 0;
  for (const auto &[pid, entries] : subscribers_) n += entries.size();
  return n;
}

namespace {

bool too_long(const char *text) {
  return std::strlen(text) > kMaxNameLength;
}

// The start time of the sender; 0 or the code to answer.
int sender_start_time(const os_view &os, int64_t pid, uint64_t *start_time) {
  switch (os.process_start_time(pid, start_time)) {
    case liveness::running:
      return KO_OK;
    case liveness::gone:
      return KO_ERROR_MSGBUS_UNTRUSTED;
    default:
      return KO_ERROR_MSGBUS_IO;
  }
}

}  // namespace

bool registry::pipe_belongs_to(const sender &from, const char *service_id,
                               socket_file *file) const {
  if (empty(service_id) || from.pid <= 0) return false;
  const std::string path(service_id);
  if (path.size() > kMaxSocketPath || path.find("..") != std::string::npos) return false;
  if (path.compare(0, socket_folder_.size(), socket_folder_) != 0) return false;
  const std::string name = path.substr(socket_folder_.size());
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return false;
  // The pipe carries its owner's pid right after the prefix.
  const std::string owner = std::string(kPipePrefix) + std::to_string(from.pid) + '.';
  if (name.compare(0, owner.size(), owner) != 0) return false;
  socket_file found;
  if (!os_.socket_at(path, &found) || found.uid != from.uid) return false;
  if (file != nullptr) *file = found;
  return true;
}

int registry::register_service(const sender &from, const char *name, const char *service_id,
                               const char *host_name, const char *product_id) try {
  if (empty(name) || empty(service_id) || empty(host_name)) return KO_ERROR_BAD_ARGUMENT;
  if (std::strcmp(host_name, kLocalHost) != 0 || too_long(name)) return KO_ERROR_BAD_ARGUMENT;
  if (reserved(name) && from.pid != own_pid_) return KO_ERROR_MSGBUS_UNTRUSTED;
  socket_file socket;
  if (!pipe_belongs_to(from, service_id, &socket)) return KO_ERROR_MSGBUS_UNTRUSTED;
  uint64_t start_time = 0;
  const int rc = sender_start_time(os_, from.pid, &start_time);
  if (rc != KO_OK) return rc;
  auto it = services_.find(name);
  if (it != services_.end()) {
    service_entry &held = it->second;
    if (held.pid == from.pid && held.start_time == start_time) {
      // The same process again: nothing changes, unless its pipe did.
      if (held.socket_path != service_id) held.socket_path = service_id;
      held.socket = socket;
      return KO_OK;
    }
    // A holder that cannot be looked at now keeps its name.
    if (alive(held.pid, held.start_time) != liveness::gone) return KO_ERROR_CONDITION_FAILED;
    services_.erase(it);
  }
  if (entries_of(from.pid) >= kMaxEntriesPerProcess) return KO_ERROR_BUFFER_CAPACITY;
  service_entry entry;
  entry.name = name;
  entry.socket_path = service_id;
  entry.host_name = host_name;
  entry.product_id = product_id != nullptr ? product_id : "";
  entry.pid = from.pid;
  entry.uid = from.uid;
  entry.start_time = start_time;
  entry.socket = socket;
  services_.emplace(entry.name, std::move(entry));
  return KO_OK;
} catch (const std::bad_alloc &) {
  return KO_ERROR_NO_MEMORY;
}

int registry::unregister_service(const sender &from, const char *name) {
  if (empty(name)) return KO_ERROR_BAD_ARGUMENT;
  auto it = services_.find(name);
  if (it == services_.end()) return KO_ERROR_NOT_FOUND;
  if (it->second.pid != from.pid) return KO_ERROR_MSGBUS_UNTRUSTED;
  services_.erase(it);
  return KO_OK;
}

int registry::register_subscriber(const sender &from, const char *topic, const char *service_id,
                                  const char *host_name) try {
  if (empty(topic) || empty(service_id) || empty(host_name)) return KO_ERROR_BAD_ARGUMENT;
  if (std::strcmp(host_name, kLocalHost) != 0 || too_long(topic)) return KO_ERROR_BAD_ARGUMENT;
  if (std::strcmp(service_id, "0") != 0 && !pipe_belongs_to(from, service_id))
    return KO_ERROR_MSGBUS_UNTRUSTED;
  uint64_t start_time = 0;
  const int rc = sender_start_time(os_, from.pid, &start_time);
  if (rc != KO_OK) return rc;
  auto held = subscribers_.find(from.pid);
  if (held != subscribers_.end())
    for (const subscriber_entry &e : held->second)
      if (e.start_time == start_time && e.topic == topic) return KO_OK;
  if (entries_of(from.pid) >= kMaxEntriesPerProcess) return KO_ERROR_BUFFER_CAPACITY;
  ko_regex_t *compiled = nullptr;
  const int compile_rc = ko_regex_create(topic, &compiled);
  if (compile_rc != KO_OK) return compile_rc;
  subscriber_entry entry;
  entry.filter.reset(compiled, ko_regex_release);
  entry.topic = topic;
  entry.socket_path = service_id;
  entry.pid = from.pid;
  entry.uid = from.uid;
  entry.start_time = start_time;
  subscribers_[from.pid].push_back(std::move(entry));
  return KO_OK;
} catch (const std::bad_alloc &) {
  return KO_ERROR_NO_MEMORY;
}

int registry::unregister_subscriber(const sender &from, const char *topic) {
  if (empty(topic)) return KO_ERROR_BAD_ARGUMENT;
  bool any = false;
  auto held = subscribers_.find(from.pid);
  if (held != subscribers_.end()) {
    std::vector<subscriber_entry> &entries = held->second;
    const auto kept =
        std::remove_if(entries.begin(), entries.end(),
                       [topic](const subscriber_entry &e) { return e.topic == topic; });
    any = kept != entries.end();
    entries.erase(kept, entries.end());
    if (entries.empty()) subscribers_.erase(held);
  }
  // A filter registered only by other processes is theirs to remove.
  return any ? KO_OK : KO_ERROR_NOT_FOUND;
}

const service_entry *registry::discover(const char *name) {
  if (empty(name)) return nullptr;
  auto it = services_.find(name);
  if (it == services_.end()) return nullptr;
  if (alive(it->second.pid, it->second.start_time) == liveness::gone) {
    services_.erase(it);
    return nullptr;
  }
  // The path was checked when it was registered; since then its owner may
  // have put a link or another socket in its place. The entry stays (its
  // process still holds the name) but leads nowhere until the process
  // registers a pipe again.
  socket_file now;
  if (!os_.socket_at(it->second.socket_path, &now) || !(now == it->second.socket)) return nullptr;
  return &it->second;
}

bool registry::wants(int64_t pid, const char *topic, int32_t publisher_uid,
                     const void *publication) {
  if (topic == nullptr) return false;
  auto held = subscribers_.find(pid);
  if (held == subscribers_.end() || held->second.empty()) return false;
  budget_.judging(publication);
  // The user the process registered its filters as.
  const int32_t uid = held->second.front().uid;
  if (!budget_.allows(publisher_uid, pid, uid)) return held_back(pid, uid, publisher_uid);
  const size_t length = std::strlen(topic);
  // The clock is read for this process as a whole; a process metered for
  // this publisher, whose filters showed a cost for that user's
  // publications, is charged filter by filter and stops once the pair's
  // share is spent.
  bool metered = budget_.metered(publisher_uid, pid);
  const uint64_t start = budget_.busy_now();
  uint64_t mark = start;
  bool wanted = false;
  bool spent = false;
  for (subscriber_entry &e : held->second) {
    // Ordinary filters take few steps; one that needs more meters its
    // process before it may take the rest.
    ko::regex_outcome outcome =
        matcher_.match(e.filter.get(), topic, length, match_budget::kCheapSteps);
    if (outcome == ko::regex_outcome::over_limit) {
      budget_.meter(publisher_uid, pid);
      metered = true;
      outcome = matcher_.match(e.filter.get(), topic, length);
    }
    if (metered) {
      const uint64_t now = budget_.busy_now();
      budget_.charge(publisher_uid, pid, uid, now > mark ? now - mark : 0);
      mark = now;
    }
    if (outcome == ko::regex_outcome::over_limit && !e.gave_up_told) {
      e.gave_up_told = true;
      if (notice_)
        notice_("topic filter <" + e.topic + "> of process <" + std::to_string(pid) +
                "> gave up matching a topic of " + std::to_string(length) +
                " bytes: it counts as not matching such topics");
    }
    if (outcome == ko::regex_outcome::match) {
      wanted = true;
      break;
    }
    if (metered && !budget_.allows(publisher_uid, pid, uid)) {
      spent = true;
      break;
    }
  }
  const uint64_t now = budget_.busy_now();
  uint64_t cost = now > start ? now - start : 0;
  // Many filters, each cheap, may still cost the publication much
  // together, in one process or over the processes of one user. Such a
  // look is timed again, over the same filters, before it counts: they
  // all took few steps, and the lesser time is what they cost.
  if (!metered && budget_.looks_costly(uid, cost)) {
    const uint64_t again = budget_.busy_now();
    for (subscriber_entry &e : held->second) {
      if (matcher_.match(e.filter.get(), topic, length, match_budget::kCheapSteps) ==
          ko::regex_outcome::match)
        break;
    }
    const uint64_t done = budget_.busy_now();
    cost = std::min(cost, done > again ? done - again : 0);
  }
  if (!metered && budget_.costly_look(publisher_uid, pid, uid, cost))
    budget_.charge(publisher_uid, pid, uid, cost);
  // Whatever the filters are, the time is the publisher's.
  const unsigned packets = budget_.turn_packets(cost);
  if (packets > 0 && publisher_charge_) publisher_charge_(publisher_uid, packets);
  return spent ? held_back(pid, uid, publisher_uid) : wanted;
}

bool registry::held_back(int64_t pid, int32_t uid, int32_t publisher_uid) {
  uint64_t dropped = 0;
  if (budget_.held_back(publisher_uid, uid, &dropped) && notice_)
    notice_("filters of process <" + std::to_string(pid) + "> of user <" + std::to_string(uid) +
            "> spent their time on publications of user <" + std::to_string(publisher_uid) +
            ">: the metered processes of that user do not match those for now (" +
            std::to_string(dropped) + " not matched since the last such line for the pair)");
  return false;
}

void registry::drop_process(int64_t pid) {
  for (auto it = services_.begin(); it != services_.end();) {
    if (it->second.pid == pid)
      it = services_.erase(it);
    else
      ++it;
  }
  subscribers_.erase(pid);
  budget_.forget(pid);
}

}  // namespace ko::broker
