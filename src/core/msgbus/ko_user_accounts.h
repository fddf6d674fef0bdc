// What a bus process holds and spends for the local users of its peers, as
// one set of accounts.
//
// Every quantity the process holds for a connection is charged to the
// account of the user it is held for (the owner: the peer of the
// connection that holds it, the subscriber whose queue a publication waits
// in) on behalf of the user who caused it (the actor: the publisher, the
// requester). The bounds:
//  - an owner may hold at most its bound, and where the process has a bound
//    of its own, at most half of what the process has left (its own holding
//    counted as left), so that a user at its share leaves as much again to
//    every other user; where the kind has a reserve, the owner may hold that
//    much whatever the others hold, so that however many users hold their
//    shares, each still finds room for what it needs at once (the process
//    then holds more than its bound, by at most a reserve for each owner
//    that holds some);
//  - the actors other than the owner may hold together at most half of the
//    owner's account, and each of them at most a share (1/n) of what is
//    left of that half (its own holding counted as left): one actor at its
//    share leaves room for every other actor, and the owner keeps half of
//    its account for what it causes itself, bounded by its own reading
//    (hold_at below).
// A charge that was refused is not taken; what happens then is the
// caller's: the actor pays (its reading stops, its publication is dropped
// and counted, its request waits for its turn).
//
// A charge gives itself back when it goes, so a give-back can never be
// missed or made twice. A peer whose user is not known (-1, as on Windows,
// whose pipes carry no user) is charged to the process's total alone.
//
// Time the process spends (the i/o thread's packets, pool callbacks) is
// served in turns by actor: actor_turns below.
//
// Used on the i/o thread only.
#ifndef KO_CORE_MSGBUS_USER_ACCOUNTS_H
#define KO_CORE_MSGBUS_USER_ACCOUNTS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "utils/serialization/ko_deserializer_space.h"

namespace ko::msgbus {

// The kinds of things a bus process holds for its peers.
enum class cost : uint8_t {
  connections,        // accepted connections, those still authenticating among them
  unfinished_input,   // bytes of packets read and not yet complete
  queued_messages,    // messages waiting in a connection's send queue
  queued_bytes,       // their estimated bytes
  waiting_callbacks,  // publications and answers waiting for their callback
  waiting_requests,   // requests waiting for a server's handler
};
inline constexpr size_t kCostKinds = 6;

struct bound {
  cost what;
  const char *name;      // as the README's trust model names it
  size_t per_owner;      // what one user's account may hold
  size_t per_process;    // what the process holds for everyone (0: no bound of its own)
  size_t reserve;        // what an owner may hold whatever the others hold (within per_owner)
  unsigned actor_share;  // an actor may take 1/actor_share of what its owner has left
  // An owner whose own charges (actor = owner) reach hold_at is held (its
  // reading stops) until they are down to resume_at; 0: never held.
  size_t hold_at;
  size_t resume_at;
};

inline constexpr size_t kMaxPacket = KO_DESERIALIZER_MAX_OBJECT_SIZE + 64u * 1024u;

// The bounds, one row a kind, in the order of the kinds.
inline constexpr std::array<bound, kCostKinds> kBounds{{
    // An agent's services hold one connection to each process they talk to,
    // a few dozen in all: a user with this many to one process multiplies them.
    {cost::connections, "connections", 256, 0, 0, 1, 0, 0},
    // Two whole packets of one user unfinished at once, of the process's
    // four at most half of what is left; and one whole packet of each user,
    // root's too, however many other users hold their shares: the process
    // holds at most its four and a packet more for each user that holds
    // some.
    {cost::unfinished_input, "unfinished packets", 2 * kMaxPacket, 4 * kMaxPacket, kMaxPacket, 1, 0,
     0},
    // Messages waiting for the peers of one user, until the write that
    // carries them completes: another user's take at most half of what is
    // left, and past its share any actor's are dropped. They hold no one's
    // reading: each connection bounds what waits on it for its own peer
    // (ko_named_pipe_connection.cpp), so one peer that takes nothing leaves
    // its user's other connections their room. Their bytes are charged
    // once however many of the user's connections a message waits on; a
    // user has room for a few whole packets.
    {cost::queued_messages, "queued messages", 8192, 0, 0, 2, 0, 0},
    {cost::queued_bytes, "queued bytes", 4 * kMaxPacket, 512u * 1024u * 1024u, 0, 2, 0, 0},
    // Callbacks waiting in a process for a publication or an answer, and
    // requests waiting for a server's handler, by the user who sent them.
    // The process's own (also what reaches it through the broker, whose
    // connection is root's) hold the connection that brings them from 64
    // on: each runs some milliseconds, and its own later work waits behind
    // them.
    {cost::waiting_callbacks, "waiting callbacks", 1024, 0, 0, 2, 64, 16},
    {cost::waiting_requests, "waiting requests", 1024, 0, 0, 2, 64, 16},
}};

constexpr bool bounds_in_order() {
  for (size_t i = 0; i < kCostKinds; ++i)
    if (static_cast<size_t>(kBounds[i].what) != i) return false;
  return true;
}
static_assert(bounds_in_order(), "one row a kind, in the order of the kinds");

constexpr const bound &bound_of(cost what) {
  return kBounds[static_cast<size_t>(what)];
}

class user_accounts;

// What one charge holds; given back when it goes, or by give_back().
class charge {
 public:
  charge() = default;
  charge(charge &&other) noexcept { *this = std::move(other); }
  charge &operator=(charge &&other) noexcept;
  charge(const charge &) = delete;
  charge &operator=(const charge &) = delete;
  ~charge() { give_back(); }

  // Whether the charge holds an account (also with an amount of 0).
  explicit operator bool() const { return accounts_ != nullptr; }
  size_t amount() const { return amount_; }
  int64_t owner() const { return owner_; }
  int64_t actor() const { return actor_; }
  // Takes more on the same accounts: false (nothing changes) when refused.
  bool grow(size_t more) noexcept;
  // Gives part back.
  void shrink(size_t less);
  // Gives everything back; the charge then holds nothing. Once only.
  void give_back();

 private:
  friend class user_accounts;
  user_accounts *accounts_ = nullptr;
  cost what_ = cost::connections;
  int64_t owner_ = -1;
  int64_t actor_ = -1;
  size_t amount_ = 0;
};

class user_accounts {
 public:
  user_accounts() = default;
  user_accounts(const user_accounts &) = delete;
  user_accounts &operator=(const user_accounts &) = delete;

  // Charges amount of what to owner's account on behalf of actor: a charge
  // that holds it, or an empty one (nothing taken) past a bound.
  // Never throws: without memory for its books it refuses too.
  charge take(cost what, int64_t owner, int64_t actor, size_t amount) noexcept;
  // Whether take would succeed, without taking.
  bool would_take(cost what, int64_t owner, int64_t actor, size_t amount) const;

  size_t held(cost what, int64_t owner) const;
  size_t held_by(cost what, int64_t owner, int64_t actor) const;
  size_t total(cost what) const { return totals_[static_cast<size_t>(what)]; }
  // Whether owner's own charges of what hold its reading (hold_at above).
  bool held_back(cost what, int64_t owner) const;
  // Adds a listener called (on the i/o thread) when an owner's own charges
  // of what fall to its resume_at level: its reading may resume. Each
  // mechanism that holds a reading adds its own and looks at the kinds it
  // holds for. It runs inside the give-back, so it only schedules the
  // resumption and charges nothing.
  void on_resume(std::function<void(cost, int64_t)> callback) {
    resume_.push_back(std::move(callback));
  }

  // Packets handled on the i/o thread, in turns: each user's connections
  // get at most kPacketsPerTurn packets handled between two turns.
  static constexpr int kPacketsPerTurn = 32;
  bool may_handle(int64_t actor) const;
  void handled(int64_t actor) noexcept;
  void new_turn();

 private:
  friend class charge;
  struct account {
    std::array<size_t, kCostKinds> held{};
    std::array<bool, kCostKinds> held_back{};
    std::map<int64_t, std::array<size_t, kCostKinds>> by_actor;
    int packets = 0;  // handled in this turn, as an actor
  };
  size_t owner_limit(cost what, int64_t owner) const;
  void add(cost what, int64_t owner, int64_t actor, size_t amount);
  void remove(cost what, int64_t owner, int64_t actor, size_t amount);
  void forget_if_idle(std::map<int64_t, account>::iterator it);

  std::map<int64_t, account> accounts_;
  std::array<size_t, kCostKinds> totals_{};
  std::vector<std::function<void(cost, int64_t)>> resume_;
};

// Work waiting to be served, in turns by the actor who caused it: each pop
// takes the oldest item of the next actor in rotation, so one actor's many
// items add no more to the wait of another's than one.
template <class T>
class actor_turns {
 public:
  void push(int64_t actor, T item) {
    auto &q = queues_[actor];
    if (q.empty()) rotation_.push_back(actor);
    q.push_back(std::move(item));
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t size_of(int64_t actor) const {
    const auto it = queues_.find(actor);
    return it != queues_.end() ? it->second.size() : 0;
  }
  // The actor whose item pop() gives next (-1 when empty: check empty()).
  int64_t next_actor() const { return rotation_.empty() ? -1 : rotation_.front(); }
  T pop() {
    const int64_t actor = rotation_.front();
    rotation_.pop_front();
    auto it = queues_.find(actor);
    T item = std::move(it->second.front());
    it->second.pop_front();
    --size_;
    if (it->second.empty())
      queues_.erase(it);
    else
      rotation_.push_back(actor);
    return item;
  }
  // Every item, by actor, each actor's in their order; nothing is taken.
  template <class F>
  void for_each(F &&each) const {
    for (const auto &[actor, q] : queues_)
      for (const auto &item : q) each(actor, item);
  }
  // Takes out, into *out, the oldest item that pick chooses of the first
  // actor (by number) that has one: false when none has. The others keep
  // their order, and their actors their places in the rotation. Nothing is
  // allocated, so that a stop may drop items one by one, each dropped item
  // free to push more meanwhile.
  template <class Pick>
  bool take_first_if(Pick &&pick, T *out) {
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
      auto &q = it->second;
      const auto item = std::find_if(q.begin(), q.end(), pick);
      if (item == q.end()) continue;
      *out = std::move(*item);
      q.erase(item);
      --size_;
      if (q.empty()) {
        rotation_.erase(std::find(rotation_.begin(), rotation_.end(), it->first));
        queues_.erase(it);
      }
      return true;
    }
    return false;
  }
  // Every item, in no particular order (for a stop that drops them).
  template <class F>
  void drain(F &&each) {
    for (auto &[actor, q] : queues_)
      for (auto &item : q) each(actor, item);
    queues_.clear();
    rotation_.clear();
    size_ = 0;
  }

 private:
  std::map<int64_t, std::deque<T>> queues_;
  std::deque<int64_t> rotation_;
  size_t size_ = 0;
};

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_USER_ACCOUNTS_H
