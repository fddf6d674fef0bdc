// What the peers of each local user cost a bus process, charged to that
// user (the kernel uid of the peer's socket) and bounded per user:
//  - connections accepted from the user's processes (every one costs a
//    descriptor, its buffers and an authentication);
//  - packets handled on the i/o thread, in turns: each user's connections
//    get at most kPacketsPerTurn packets handled between two turns, and a
//    user who has used them up waits for the next turn while the others'
//    packets are handled, so many connections or processes of one user add
//    no more to a turn than one;
//  - messages queued for the user's peers and not yet taken (the answers
//    its requests made): past kHoldQueued the user's accepted connections
//    are read no further until the queue is down to kResumeQueued.
// A peer whose user is not known (-1, as on Windows, whose pipes carry no
// such credentials) is charged nothing. Used on the i/o thread only.
#ifndef KO_CORE_MSGBUS_PEER_SHARES_H
#define KO_CORE_MSGBUS_PEER_SHARES_H

#include <cstddef>
#include <cstdint>
#include <map>

namespace ko::msgbus {

class peer_shares {
 public:
  // An agent's own services hold one connection to each process they talk
  // to (a bus keeps one per pipe), a few dozen in all: a user with this many
  // connections to one process is multiplying them.
  static constexpr int kMaxConnectionsPerUser = 256;
  static constexpr int kPacketsPerTurn = 32;
  static constexpr size_t kHoldQueued = 4096;
  static constexpr size_t kResumeQueued = 1024;

  // A connection of uid was accepted: counted, or false when uid holds
  // kMaxConnectionsPerUser already (it is then not counted).
  bool admit_connection(int64_t uid);
  // A counted connection of uid ended.
  void connection_ended(int64_t uid);
  int connections(int64_t uid) const;

  // Whether a packet of uid may be handled in this turn: false once uid
  // used up its packets of the turn.
  bool may_handle(int64_t uid) const;
  // A packet of uid is being handled.
  void handled(int64_t uid);
  // A new turn: every user's packets may be handled again.
  void new_turn();
  // Whether uid's queue holds the reading of its accepted connections.
  bool held(int64_t uid) const;

  // The messages queued for uid's peers changed by delta. True when uid's
  // queue was held and is down to kResumeQueued now: its connections may
  // read again.
  bool queue_changed(int64_t uid, std::ptrdiff_t delta);
  size_t queued(int64_t uid) const;

 private:
  struct user {
    int connections = 0;
    int packets = 0;  // handled in this turn
    size_t queued = 0;
    bool held = false;
  };
  // The entry of a user charged for something, dropped once it holds none.
  void forget_if_idle(std::map<int64_t, user>::iterator it);

  std::map<int64_t, user> users_;
};

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_SHARES_H
