// The accounts of a bus process's users: charges by owner and actor, their
// bounds, and the i/o thread's turns.
#include "core/msgbus/ko_user_accounts.h"

#include <algorithm>
#include <new>

namespace ko::msgbus {

namespace {
constexpr size_t index_of(cost what) {
  return static_cast<size_t>(what);
}
}  // namespace

// ---- charge ----

charge &charge::operator=(charge &&other) noexcept {
  if (this == &other) return *this;
  // What this charge held goes back before the other's holding is taken over. The source ends with
  // no account, so its destructor returns nothing and the amount is counted once.
  give_back();
  accounts_ = std::exchange(other.accounts_, nullptr);
  what_ = other.what_;
  owner_ = other.owner_;
  actor_ = other.actor_;
  amount_ = std::exchange(other.amount_, 0);
  return *this;
}

bool charge::grow(size_t more) noexcept {
  if (accounts_ == nullptr) return false;
  if (more == 0) return true;
  if (!accounts_->would_take(what_, owner_, actor_, more)) return false;
  try {
    accounts_->add(what_, owner_, actor_, more);
  } catch (const std::bad_alloc &) {
    return false;
  }
  // Raised only after add() succeeded, so the amount given back later matches what the books hold.
  amount_ += more;
  return true;
}

void charge::shrink(size_t less) {
  if (accounts_ == nullptr) return;
  // Capped at what the charge holds, so it cannot take from other charges on the same accounts.
  less = std::min(less, amount_);
  amount_ -= less;
  accounts_->remove(what_, owner_, actor_, less);
}

void charge::give_back() {
  if (accounts_ == nullptr) return;
  // Cleared before remove(), which may run the resume listeners: a second call, or the destructor,
  // then finds nothing to return.
  user_accounts *accounts = std::exchange(accounts_, nullptr);
  accounts->remove(what_, owner_, actor_, std::exchange(amount_, 0));
}

// ---- user_accounts ----

size_t user_accounts::owner_limit(cost what, int64_t owner) const {
  const bound &b = bound_of(what);
  size_t limit = b.per_owner;
  if (b.per_process != 0) {
    const size_t own = held(what, owner);
    const size_t others = total(what) - own;
    const size_t left = b.per_process > others ? b.per_process - others : 0;
    // For unfinished_input, with a process bound of four packets, an owner may hold two while
    // others hold none. Once others hold three, half of the one left is less than the reserve, so
    // the limit is one whole packet.
    limit = std::min(limit, std::max(left / 2, b.reserve));
  }
  return limit;
}

bool user_accounts::would_take(cost what, int64_t owner, int64_t actor, size_t amount) const {
  const bound &b = bound_of(what);
  if (owner < 0) {
    // Not known whose: only the process's own bound applies.
    return b.per_process == 0 || total(what) + amount <= b.per_process;
  }
  const size_t limit = owner_limit(what, owner);
  const size_t own = held(what, owner);
  if (own + amount > limit) return false;
  // An owner acting for itself may fill the whole limit; a share of 1 means the kind sets no
  // separate bound for other actors.
  if (actor == owner || b.actor_share <= 1) return true;
  // Other actors together may take half of the account, each a share of
  // what is left of that half: the owner always keeps the other half.
  const size_t by_others = own - held_by(what, owner, owner);
  const size_t half = limit / 2;
  if (by_others + amount > half) return false;
  const size_t mine = held_by(what, owner, actor);
  // The actor's own holding is added back, so its share does not shrink as it fills. With a limit
  // of 1024 and a share of 2, half is 512: a first actor may reach 256, and a second then (512 -
  // 256) / 2 = 128.
  return mine + amount <= (half - by_others + mine) / b.actor_share;
}

charge user_accounts::take(cost what, int64_t owner, int64_t actor, size_t amount) noexcept {
  charge c;
  // A refusal returns the empty charge, whose destructor does nothing. On success the fields are
  // set only after add() has booked the amount.
  if (!would_take(what, owner, actor, amount)) return c;
  try {
    add(what, owner, actor, amount);
  } catch (const std::bad_alloc &) {
    return c;  // no room for the books: refused, as past a bound
  }
  c.accounts_ = this;
  c.what_ = what;
  c.owner_ = owner;
  c.actor_ = actor;
  c.amount_ = amount;
  return c;
}

void user_accounts::add(cost what, int64_t owner, int64_t actor, size_t amount) {
  const size_t i = index_of(what);
  if (owner < 0) {
    totals_[i] += amount;
    return;
  }
  // The entries first, which may find no memory: nothing is counted then
  // (an empty account left behind is forgotten with its next change).
  account &a = accounts_[owner];
  size_t &mine = a.by_actor[actor][i];
  totals_[i] += amount;
  a.held[i] += amount;
  mine += amount;
  const bound &b = bound_of(what);
  // Only the owner's own charges count towards the hold: 64 waiting requests caused by others
  // leave its reading on, 64 of its own stop it.
  if (actor == owner && b.hold_at != 0 && mine >= b.hold_at) a.held_back[i] = true;
}

void user_accounts::remove(cost what, int64_t owner, int64_t actor, size_t amount) {
  const size_t i = index_of(what);
  // The total falls before the owner is looked at, because add() books an unknown owner there and
  // nowhere else.
  totals_[i] -= std::min(amount, totals_[i]);
  if (owner < 0) return;
  const auto it = accounts_.find(owner);
  if (it == accounts_.end()) return;
  account &a = it->second;
  a.held[i] -= std::min(amount, a.held[i]);
  bool resumed = false;
  if (const auto by = a.by_actor.find(actor); by != a.by_actor.end()) {
    size_t &mine = by->second[i];
    mine -= std::min(amount, mine);
    // The gap between the levels keeps reading from flapping: held at 64, an owner resumes at 16,
    // not at 63.
    if (actor == owner && a.held_back[i] && mine <= bound_of(what).resume_at) {
      a.held_back[i] = false;
      resumed = true;
    }
    // An actor's row covers all kinds and goes once each is zero; a row left behind would keep
    // forget_if_idle() from dropping the account.
    if (std::all_of(by->second.begin(), by->second.end(), [](size_t n) { return n == 0; }))
      a.by_actor.erase(by);
  }
  forget_if_idle(it);
  // Listeners run last, when the books are settled, and get the owner's number because the account
  // may be gone by now.
  if (resumed)
    for (const auto &listener : resume_) listener(what, owner);
}

void user_accounts::forget_if_idle(std::map<int64_t, account>::iterator it) {
  const account &a = it->second;
  if (a.packets == 0 && a.by_actor.empty() &&
      std::all_of(a.held.begin(), a.held.end(), [](size_t n) { return n == 0; }) &&
      std::none_of(a.held_back.begin(), a.held_back.end(), [](bool b) { return b; }))
    accounts_.erase(it);
}

size_t user_accounts::held(cost what, int64_t owner) const {
  const auto it = accounts_.find(owner);
  return it != accounts_.end() ? it->second.held[index_of(what)] : 0;
}

size_t user_accounts::held_by(cost what, int64_t owner, int64_t actor) const {
  const auto it = accounts_.find(owner);
  if (it == accounts_.end()) return 0;
  const auto by = it->second.by_actor.find(actor);
  return by != it->second.by_actor.end() ? by->second[index_of(what)] : 0;
}

bool user_accounts::held_back(cost what, int64_t owner) const {
  const auto it = accounts_.find(owner);
  return it != accounts_.end() && it->second.held_back[index_of(what)];
}

bool user_accounts::may_handle(int64_t actor) const {
  if (actor < 0) return true;
  const auto it = accounts_.find(actor);
  // A user without an account has had no packet counted this turn, so it may go on.
  return it == accounts_.end() || it->second.packets < kPacketsPerTurn;
}

void user_accounts::handled(int64_t actor) noexcept {
  if (actor < 0) return;
  try {
    ++accounts_[actor].packets;
  } catch (const std::bad_alloc &) {
    // Without room for the user's account its packet goes uncounted.
  }
}

void user_accounts::new_turn() {
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    // Advances first, as forget_if_idle() may erase this account. Users known only for their
    // packets are dropped here, so the map does not keep everyone who ever sent one.
    const auto here = it++;
    here->second.packets = 0;
    forget_if_idle(here);
  }
}

}  // namespace ko::msgbus
