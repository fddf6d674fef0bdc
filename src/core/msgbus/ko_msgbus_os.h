// The few facts about this process that the bus asks of the operating
// system. Platform bodies: ko_msgbus_os_unix.cpp (and its Windows twin).
#ifndef KO_CORE_MSGBUS_OS_H
#define KO_CORE_MSGBUS_OS_H

#include <cstddef>
#include <cstdint>

struct ko_msgbus_s;
struct uv_loop_s;

namespace ko::msgbus {

// This process's id.
int32_t os_current_pid();

// The effective user and group ids of this process (0 where the platform has
// none).
void os_effective_ids(int32_t *uid, int32_t *gid);

// Security identifiers, the accounts of Windows processes (auth info
// attribute 2). Linux accounts are the uid and gid; there the attribute
// answers 1 and these are never called.
#ifdef _WIN32
inline bool os_has_sids() {
  return true;
}
#else
inline bool os_has_sids() {
  return false;
}
#endif
// A private copy of sid, freed with os_sid_free: 0, 1 for a NULL or
// malformed SID, 4 when the copy cannot be allocated, 3 when copying fails.
int os_sid_copy(const void *sid, void **copy);
void os_sid_free(void *sid);
// A private copy of this process's user SID; NULL when it cannot be had.
void *os_own_sid();

// Keeps a write to a pipe whose peer has gone from raising the signal that
// ends the process by default, on the calling thread (the thread that runs
// the bus's pipes): such a write then fails with a broken-pipe error, which
// the connection handles. Other threads of the host are not affected.
void os_block_broken_pipe_signal();

// Whether fewer than headroom descriptors are left to this process: a
// server that takes another connection now would leave the work of the
// connections it has (authentication, process checks) without descriptors.
// Windows handles are not counted against such a table.
#ifdef _WIN32
inline bool os_descriptors_short(int) {
  return false;
}
#else
bool os_descriptors_short(int headroom);
#endif

// Reads up to size bytes of C-library descriptor fd from offset, whatever
// position the descriptor has: the bytes read, 0 at the end, -1 on error.
int64_t os_read_at(int fd, void *buf, std::size_t size, int64_t offset);

// The name of the discovery file's folder under the agent's data path.
const char *os_discovery_folder_name();

// Whether a watch event of the discovery file that names no file means the
// watch itself has ended (the directory watch of Windows), so that the bus
// drops its file watcher; on Linux such an event is ignored.
bool os_unnamed_watch_event_ends_the_watch();

// The file name of the agent crypto library, loaded by name.
const char *os_crypto_library_name();

// The bus's trust store, made at the start of its i/o thread before its
// pipe server (Windows; nothing on Linux, where peers authenticate by
// handshake), and released with the bus.
void os_trust_store_open(ko_msgbus_s *bus);
void os_trust_store_close(ko_msgbus_s *bus);

// Waits up to wait_ms for the peer checks still under way on loop off its
// thread, then lets go of those left, so that the loop may end although a
// file system holds one of them: a check not started is dropped, a running
// one ends on its own, its verdict unused. The number of running checks let
// go of. Call from another thread than the loop's while it runs. Windows
// checks the peer on the loop itself: nothing to wait for there.
int os_let_go_of_peer_checks(uv_loop_s *loop, int wait_ms);

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_OS_H
