// The broker's books: which process serves each service name (and on which
// pipe), and which processes subscribed to which topic filters, with the
// checks every registration passes. Every bus hands its publications to the
// broker, which forwards each one to the processes whose filters match its
// topic (wants below), the same whole-text match as a subscriber's own.
//
// Each entry records the process's start time next to its pid, so that an
// entry of a process that ended is never taken for a new process that got
// the same pid.
#ifndef KO_APPS_KO_BROKER_REGISTRY_H
#define KO_APPS_KO_BROKER_REGISTRY_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/ko_broker/ko_broker_match_budget.h"
#include "utils/common/ko_regex_bounded.h"

typedef struct ko_regex_s ko_regex_t;

namespace ko::broker {

// What the operating system says of a process.
enum class liveness {
  running,  // it runs; its start time is known
  gone,     // definitely no such process (or it ended and waits to be reaped)
  unknown,  // the system could not tell (no descriptor left, no memory, ...)
};

// A socket file as the system shows it at a path: its owner, and the device
// and file number that tell it from a file put at the same path later (both
// 0 where pipes are no files).
struct socket_file {
  int32_t uid = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const socket_file &) const = default;
};

// What the operating system tells about processes and sockets; the checks
// ask through it so that tables of cases can stand in for it.
class os_view {
 public:
  virtual ~os_view() = default;
  // The socket file at path: false when nothing there is a socket (a
  // symbolic link is not followed).
  virtual bool socket_at(const std::string &path, socket_file *file) const = 0;
  // A number that stays the same for the life of process pid, when it runs.
  // Only a definite "no such process" is gone: a failure to look (a full
  // descriptor table among others) is unknown, and never drops an entry.
  virtual liveness process_start_time(int64_t pid, uint64_t *start_time) const = 0;
};

// The process's own view of the system.
const os_view &system_view();

// The folder part of every bus pipe path, with its trailing separator.
std::string pipe_folder();
// This process's id and effective user id (0 on Windows, whose accounts are
// no numbers; platform bodies beside system_view()).
int64_t current_pid();
int32_t current_uid();
// Raises the process's soft descriptor limit to its hard one: false where
// the platform has no such limit or it cannot be read; before and after
// give the soft limit.
bool raise_descriptor_limit(uint64_t *before, uint64_t *after);

// The sender of a request, as authenticated by its connection (or this
// process itself for its own in-process requests).
struct sender {
  int64_t pid = 0;
  int32_t uid = -1;
};

struct service_entry {
  std::string name;
  std::string socket_path;
  std::string host_name;
  std::string product_id;
  int64_t pid = 0;
  int32_t uid = -1;
  uint64_t start_time = 0;
  socket_file socket;  // what lay at socket_path when it was registered
};

struct subscriber_entry {
  std::string topic;
  std::shared_ptr<ko_regex_t> filter;  // topic, compiled
  std::string socket_path;             // "0" for a process without a pipe
  int64_t pid = 0;
  int32_t uid = -1;
  uint64_t start_time = 0;
  bool gave_up_told = false;  // a match of it gave up, and that was told
};

// Results of the books (bus result codes).
// 0 done (also a repeated registration by the same process), 1 a property
// is missing or malformed (a name or topic longer than kMaxNameLength among
// them), 2 the name is held by another process that runs or may run, 9 the
// sender holds kMaxEntriesPerProcess names or filters already, 12 no such
// entry, 501 the sender's process could not be looked at now (try again),
// 512 the sender may not do this (a pipe that is not its own, a reserved
// name, an entry of another process, a process that does not run); a topic
// filter that does not compile is 201.
class registry {
 public:
  // socket_folder: the folder of the bus sockets, with its trailing '/';
  // own_pid: the broker's pid (only it registers the broker's services).
  // clock: what matching filters costs the calling thread.
  registry(std::string socket_folder, int64_t own_pid, const os_view &os,
           const match_clock &clock = system_match_clock());

  int register_service(const sender &from, const char *name, const char *service_id,
                       const char *host_name, const char *product_id);
  int unregister_service(const sender &from, const char *name);
  int register_subscriber(const sender &from, const char *topic, const char *service_id,
                          const char *host_name);
  int unregister_subscriber(const sender &from, const char *topic);

  // The entry of a running process that serves name, or NULL (entries of
  // processes that definitely ended are dropped on the way; one whose process
  // cannot be looked at now is kept and answered). An entry is answered only
  // while its path still holds the socket file that was registered, of the
  // same owner: a link or another socket put there since leads elsewhere.
  const service_entry *discover(const char *name);

  // Whether process pid registered a filter that matches topic, in a
  // publication of user publisher_uid: the publications it is sent. A match
  // that gives up at its limits counts as not matching, and so do all
  // filters of a process whose filters showed a cost for publisher_uid's
  // publications once that pair of users spent its matching time (see
  // match_budget): another publisher's publications are matched as before. publication tells the
  // publications apart (see match_budget::judging; NULL: each call is for a
  // publication of its own).
  bool wants(int64_t pid, const char *topic, int32_t publisher_uid = -1,
             const void *publication = nullptr);

  // Called with a line worth logging: a filter whose match gave up (once
  // per registered filter), a pair of users whose metered processes miss
  // publications because the pair ran out of matching time (at most once a
  // minute per pair, with the count since).
  void set_notice(std::function<void(const std::string &)> notice) { notice_ = std::move(notice); }
  // Called with the user who published and the packets of its turn of the
  // i/o thread that the matching of its publication cost (see
  // match_budget::turn_packets).
  void set_publisher_charge(std::function<void(int32_t, unsigned)> charge) {
    publisher_charge_ = std::move(charge);
  }

  // Drops every entry of process pid (its connection went down).
  void drop_process(int64_t pid);

  // Whether service_id names a pipe that the sender may register: a socket
  // directly in the bus folder, at most 107 bytes, named for the sender's
  // pid and owned by the sender's user. The socket file goes to *file when
  // it is given.
  bool pipe_belongs_to(const sender &from, const char *service_id,
                       socket_file *file = nullptr) const;

  size_t service_count() const { return services_.size(); }
  size_t subscriber_count() const;

 private:
  liveness alive(int64_t pid, uint64_t start_time) const;
  // A publication of publisher_uid not matched against the filters of
  // process pid (user uid) for its pair's share: counted, told at times.
  bool held_back(int64_t pid, int32_t uid, int32_t publisher_uid);
  size_t entries_of(int64_t pid) const;

  std::string socket_folder_;
  int64_t own_pid_;
  const os_view &os_;
  std::map<std::string, service_entry> services_;
  // By process: a publication is matched against one process's filters.
  std::map<int64_t, std::vector<subscriber_entry>> subscribers_;
  match_budget budget_;
  ko::regex_matcher matcher_;  // the i/o thread's, for every match
  std::function<void(const std::string &)> notice_;
  std::function<void(int32_t, unsigned)> publisher_charge_;
};

// The longest socket path a bus pipe may have (the address of a local
// socket holds 107 bytes and its terminator).
inline constexpr size_t kMaxSocketPath = 107;

// The longest service name or topic filter the books keep (the length of a
// pipe name), and how many of each one process may hold.
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxEntriesPerProcess = 256;

// Every bus pipe is named with this prefix, the owner's pid and a '.'.
inline constexpr const char *kPipePrefix = "ko_5bd9fa52-9d71-e8fd-20b0-306ab91d3db1_";

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_REGISTRY_H
