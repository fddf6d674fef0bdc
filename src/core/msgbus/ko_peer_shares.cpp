// Per-user shares of a bus process's connections, i/o thread turns and
// queued answers.
#include "core/msgbus/ko_peer_shares.h"

namespace ko::msgbus {

// An entry goes only when all four fields are at rest, so a user with packets counted keeps that
// count until new_turn() clears it. The erase invalidates the iterator, so callers must not use it
// or a reference to its entry afterwards.
void peer_shares::forget_if_idle(std::map<int64_t, user>::iterator it) {
  const user &u = it->second;
  if (u.connections == 0 && u.packets == 0 && u.queued == 0 && !u.held) users_.erase(it);
}

bool peer_shares::admit_connection(int64_t uid) {
  if (uid < 0) return true;
  user &u = users_[uid];
  if (u.connections >= kMaxConnectionsPerUser) return false;
  ++u.connections;
  return true;
}

void peer_shares::connection_ended(int64_t uid) {
  const auto it = users_.find(uid);
  // A uid with no entry, such as an unknown user's -1, has nothing to give back.
  if (it == users_.end() || it->second.connections == 0) return;
  --it->second.connections;
  forget_if_idle(it);
}

int peer_shares::connections(int64_t uid) const {
  const auto it = users_.find(uid);
  return it != users_.end() ? it->second.connections : 0;
}

bool peer_shares::may_handle(int64_t uid) const {
  if (uid < 0) return true;
  const auto it = users_.find(uid);
  return it == users_.end() || it->second.packets < kPacketsPerTurn;
}

void peer_shares::handled(int64_t uid) {
  if (uid >= 0) ++users_[uid].packets;
}

void peer_shares::new_turn() {
  for (auto it = users_.begin(); it != users_.end();) {
    // Steps on before the entry can be erased; erasing from a map leaves iterators to other
    // entries valid.
    const auto here = it++;
    here->second.packets = 0;
    forget_if_idle(here);
  }
}

bool peer_shares::held(int64_t uid) const {
  const auto it = users_.find(uid);
  return it != users_.end() && it->second.held;
}

bool peer_shares::queue_changed(int64_t uid, std::ptrdiff_t delta) {
  if (uid < 0 || delta == 0) return false;
  user &u = users_[uid];
  if (delta > 0) {
    u.queued += static_cast<size_t>(delta);
    // At 4096 queued the user is held and stays so at 2000; the change that reaches 1024 or less
    // returns true, once.
    if (u.queued >= kHoldQueued) u.held = true;
    return false;
  }
  const size_t less = static_cast<size_t>(-delta);
  u.queued = less >= u.queued ? 0 : u.queued - less;
  const bool resumed = u.held && u.queued <= kResumeQueued;
  if (resumed) u.held = false;
  // Comes after held is cleared, since a held entry is kept; u may dangle from here on.
  forget_if_idle(users_.find(uid));
  return resumed;
}

size_t peer_shares::queued(int64_t uid) const {
  const auto it = users_.find(uid);
  return it != users_.end() ? it->second.queued : 0;
}

}  // namespace ko::msgbus
