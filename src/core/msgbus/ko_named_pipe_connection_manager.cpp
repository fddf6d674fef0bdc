// Connection manager: the bus's established connections by pipe name.
#include <algorithm>
#include <list>
#include <new>
#include <string>

#include "core/msgbus/ko_message_internal.h"
#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "ko/ko_named_pipe_connection.h"
#include "ko/ko_named_pipe_server.h"

namespace {

// The name is a copy of the caller's string, so the buffer passed to add may go away afterwards.
// The struct has no destructor that gives the reference back, so erasing an entry must be paired
// with a release, as drop_entry does.
struct manager_entry {
  std::string name;
  ko_named_pipe_connection_t *connection;  // one reference
};

}  // namespace

struct ko_named_pipe_connection_manager_s {
  // Kept in the order of adding. Nothing enforces unique names or connections, and lookups stop at
  // the first match, so the oldest duplicate wins.
  std::list<manager_entry> entries;
  // Stays null until set_logger is called. The manager neither adds a reference to it nor releases
  // it.
  ko_logger_t *logger = nullptr;
};

namespace {

using manager_t = ko_named_pipe_connection_manager_t;

// Compares addresses, not names, and yields end() when there is no match, which callers must check
// before using the iterator.
std::list<manager_entry>::iterator find_connection(manager_t *m,
                                                   const ko_named_pipe_connection_t *c) {
  return std::find_if(m->entries.begin(), m->entries.end(),
                      [c](const manager_entry &e) { return e.connection == c; });
}

void drop_entry(manager_t *m, std::list<manager_entry>::iterator it) {
  KO_MSGBUS_LOG(m->logger, KO_LOG_SEV_DEBUG, "Removed named pipe <%s> from connection manager",
                it->name.c_str());
  // The pointer is saved first because erase destroys the entry that holds it. Releasing last
  // means the list no longer shows the connection when its reference goes.
  ko_named_pipe_connection_t *connection = it->connection;
  m->entries.erase(it);
  ko_named_pipe_connection_release(connection);
}

// Gives back every reference and then frees the manager, so the pointer is dead on return. With
// entries A, B, C, from_front releases A, B, C; otherwise the order is C, B, A. The loop condition
// keeps std::prev away from an empty list.
void release_all(manager_t *m, bool from_front) {
  KO_MSGBUS_LOG(m->logger, KO_LOG_SEV_DEBUG, "named pipe connection manager destroying...");
  while (!m->entries.empty())
    drop_entry(m, from_front ? m->entries.begin() : std::prev(m->entries.end()));
  KO_MSGBUS_LOG(m->logger, KO_LOG_SEV_DEBUG, "named pipe connection manager cleared");
  delete m;
}

}  // namespace

extern "C" {

// On a failed allocation the caller's pointer is set to null, not left as it was.
KO_API int ko_named_pipe_connection_manager_create(manager_t **manager) {
  if (manager == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *manager = new (std::nothrow) ko_named_pipe_connection_manager_s();
  return *manager != nullptr ? KO_OK : KO_ERROR_NO_MEMORY;
}

// A null logger is refused, so a logger once set can be replaced but not detached.
KO_API int ko_named_pipe_connection_manager_set_logger(manager_t *manager, ko_logger_t *logger) {
  if (manager == nullptr || logger == nullptr) return KO_ERROR_BAD_ARGUMENT;
  manager->logger = logger;
  return KO_OK;
}

KO_API int ko_named_pipe_connection_manager_add(manager_t *manager, const char *pipe_name,
                                                ko_named_pipe_connection_t *connection) {
  if (manager == nullptr || pipe_name == nullptr || connection == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  try {
    // If this throws, the list is unchanged and no reference has been taken yet, so the error path
    // has nothing to undo.
    manager->entries.push_back(manager_entry{pipe_name, connection});
  } catch (const std::bad_alloc &) {
    KO_MSGBUS_LOG(manager->logger, KO_LOG_SEV_CRITICAL, "Out of Memory");
    return KO_ERROR_NO_MEMORY;
  }
  // The manager's own reference; the caller keeps the one it came with.
  ko_named_pipe_connection_add_ref(connection);
  KO_MSGBUS_LOG(manager->logger, KO_LOG_SEV_DEBUG,
                "named pipe <%s> is added into connection manager", pipe_name);
  return KO_OK;
}

// On success the caller receives an extra reference and must release it. When nothing matches,
// *connection is left untouched.
KO_API int ko_named_pipe_connection_manager_search(manager_t *manager, const char *pipe_name,
                                                   ko_named_pipe_connection_t **connection) {
  if (manager == nullptr || pipe_name == nullptr || connection == nullptr)
    return KO_ERROR_BAD_ARGUMENT;
  KO_MSGBUS_LOG(manager->logger, KO_LOG_SEV_DEBUG,
                "searching named pipe <%s> in connection manager", pipe_name);
  for (const manager_entry &e : manager->entries) {
    if (e.name != pipe_name) continue;
    ko_named_pipe_connection_add_ref(e.connection);
    *connection = e.connection;
    KO_MSGBUS_LOG(manager->logger, KO_LOG_SEV_DEBUG, "named pipe <%s> found in connection manager",
                  pipe_name);
    return KO_OK;
  }
  KO_MSGBUS_LOG(manager->logger, KO_LOG_SEV_DEBUG,
                "named pipe <%s> not found in connection manager", pipe_name);
  return KO_ERROR_MSGBUS_PIPE_NOT_FOUND;
}

// The answer is a status code, not a boolean: KO_OK means present, KO_ERROR_NOT_FOUND absent.
KO_API int ko_named_pipe_connection_manager_is_exist(manager_t *manager,
                                                     ko_named_pipe_connection_t *connection) {
  if (manager == nullptr || connection == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (find_connection(manager, connection) == manager->entries.end()) return KO_ERROR_NOT_FOUND;
  KO_MSGBUS_LOG(manager->logger, KO_LOG_SEV_DEBUG,
                "Named pipe connection <%p> found in connection manager",
                static_cast<void *>(connection));
  return KO_OK;
}

bool ko_named_pipe_connection_manager_leads_to(const manager_t *manager, int64_t pid) {
  // Rejecting zero and negative pids here keeps them from matching whatever an entry reports as
  // its peer.
  if (manager == nullptr || pid <= 0) return false;
  return std::any_of(manager->entries.begin(), manager->entries.end(),
                     [pid](const manager_entry &e) {
                       return ko_named_pipe_connection_get_peer_pid(e.connection) == pid;
                     });
}

KO_API ko_named_pipe_connection_t *ko_msgbus_request_connection(const ko_msgbus_t *bus,
                                                                const ko_message_t *request) {
  if (bus == nullptr || bus->connection_manager == nullptr || request == nullptr ||
      request->source_qualifier == nullptr || request->header.source_qualifier_length == 0)
    return nullptr;
  // A connection names every request it reads after itself; that it also
  // leads to the request's sender tells it from a request of this process
  // that merely carries the name.
  for (const manager_entry &e : bus->connection_manager->entries) {
    if (e.name != request->source_qualifier) continue;
    // The first entry with the name settles the result. If its peer pid is 40 and the request says
    // 41, the answer is null and later entries are not tried.
    if (request->header.source_pid <= 0 ||
        ko_named_pipe_connection_get_peer_pid(e.connection) != request->header.source_pid)
      return nullptr;
    // The caller owns this reference and must release it.
    ko_named_pipe_connection_add_ref(e.connection);
    return e.connection;
  }
  return nullptr;
}

// Matches the message by address, so a copy of it is not recognised. The result is borrowed:
// unlike ko_msgbus_request_connection, no reference is added.
ko_named_pipe_connection_t *ko_msgbus_delivering_connection(const ko_msgbus_t *bus,
                                                            const ko_message_t *message) {
  if (bus == nullptr || bus->connection_manager == nullptr || message == nullptr) return nullptr;
  for (const manager_entry &e : bus->connection_manager->entries)
    if (ko_named_pipe_connection_delivering(e.connection) == message) return e.connection;
  return nullptr;
}

// Drops one entry per call, so a connection added twice needs two removals.
KO_API int ko_named_pipe_connection_manager_remove(manager_t *manager,
                                                   ko_named_pipe_connection_t *connection) {
  if (manager == nullptr || connection == nullptr) return KO_ERROR_BAD_ARGUMENT;
  auto it = find_connection(manager, connection);
  if (it == manager->entries.end()) return KO_ERROR_NOT_FOUND;
  drop_entry(manager, it);
  return KO_OK;
}

KO_API int ko_named_pipe_connection_manager_close_all(manager_t *manager) {
  if (manager == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Closing erases nothing here: the loop leaves entries and their references to a later remove or
  // release.
  for (const manager_entry &e : manager->entries) ko_named_pipe_connection_close(e.connection, 1);
  KO_MSGBUS_LOG(manager->logger, KO_LOG_SEV_DEBUG,
                "named pipe connection manager closed all the connections");
  return KO_OK;
}

KO_API int ko_named_pipe_connection_manager_release(manager_t *manager) {
  if (manager != nullptr) release_all(manager, true);
  return KO_OK;
}

// Releases newest first, the reverse of ko_named_pipe_connection_manager_release, and clears the
// caller's pointer, so a second call on the same variable just returns KO_OK.
KO_API int ko_named_pipe_connection_manager_release_ex(manager_t **manager) {
  if (manager == nullptr || *manager == nullptr) return KO_OK;
  release_all(*manager, false);
  *manager = nullptr;
  return KO_OK;
}

}  // extern "C"
