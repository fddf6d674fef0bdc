// The thread pool's work of a bus, in turns by the user who caused it and
// bounded per user; see ko_msgbus_callback_turns.h. The bus's own use of it
// is in ko_msgbus_pool_turns.cpp.
#include "core/msgbus/ko_msgbus_callback_turns.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace ko::msgbus {

callback_turns::callback_turns(int64_t owner, size_t max_running, hooks h)
    : owner_(owner), max_running_(std::max<size_t>(max_running, 1)), hooks_(std::move(h)) {}

callback_turns::~callback_turns() {
  for (slot *s : running_) {
    s->held.give_back();
    s->turns = nullptr;
  }
  running_.clear();
  waiting_.drain([](int64_t, std::unique_ptr<slot> &s) {
    s->held.give_back();
    if (s->task.done != nullptr) s->task.done(s->task.data, UV_ECANCELED);
  });
  for (reader_hold &h : holds_)
    if (hooks_.release) hooks_.release(h.reader);
  holds_.clear();
}

bool callback_turns::holding(const void *reader) const {
  return std::any_of(holds_.begin(), holds_.end(),
                     [reader](const reader_hold &h) { return h.reader == reader; });
}

void callback_turns::hold_for(void *reader, reason why) {
  for (reader_hold &h : holds_) {
    if (h.reader != reader) continue;
    for (reason &r : h.reasons) {
      if (r.what == why.what && r.actor == why.actor) {
        r.level = std::min(r.level, why.level);
        return;
      }
    }
    h.reasons.push_back(why);
    return;
  }
  holds_.push_back({reader, {why}});
  if (hooks_.hold) hooks_.hold(reader);
  if (hooks_.held) hooks_.held(why.what, why.actor, accounts_.held_by(why.what, owner_, why.actor));
}

void callback_turns::drop(std::unique_ptr<slot> s) {
  s->held.give_back();
  if (s->task.done != nullptr) s->task.done(s->task.data, UV_ECANCELED);
}

bool callback_turns::submit(cost what, int64_t actor, const void *origin, pool_task task) {
  std::unique_ptr<slot> s(new (std::nothrow) slot());
  if (s == nullptr) return false;
  s->task = task;
  s->what = what;
  s->actor = actor;
  s->turns = this;
  s->work.data = s.get();
  if (stopped_ && !task.owed) {
    drop(std::move(s));
    return true;
  }
  // Past the actor's share the task is still taken: it was read already.
  s->held = accounts_.take(what, owner_, actor, 1);
  bool hold = false;
  size_t level = 0;
  if (!s->held) {
    hold = true;
    level = accounts_.held_by(what, owner_, actor) / 2;
  } else if (actor == owner_ && accounts_.held_back(what, owner_)) {
    hold = true;
    level = bound_of(what).resume_at;
  }
  void *reader = hold && hooks_.reader_of ? hooks_.reader_of(origin) : nullptr;
  try {
    if (reader != nullptr) hold_for(reader, {what, actor, level});
  } catch (const std::bad_alloc &) {
    // Taken, without holding the reader back.
  }
  // A reader that reads on while held (a reply is awaited on it) leaves
  // the rest of what its peer writes nowhere to wait: past the share it is
  // dropped. The hold stays, so that the reading stops once the reply came.
  if (!s->held && !task.owed && reader != nullptr && hooks_.reads_on && hooks_.reads_on(reader)) {
    drop(std::move(s));
    if (hooks_.dropped) hooks_.dropped(what, actor);
    return true;
  }
  try {
    waiting_.push(actor, std::move(s));
  } catch (const std::bad_alloc &) {
    return false;  // s gives its charge back
  }
  start_more();
  return true;
}

std::array<size_t, kCostKinds> callback_turns::stop() {
  stopped_ = true;
  std::array<size_t, kCostKinds> dropped{};
  // One at a time: a task's done may submit more (dropped at once, or an
  // owed one, which waits).
  std::unique_ptr<slot> s;
  while (waiting_.take_first_if([](const std::unique_ptr<slot> &w) { return !w->task.owed; }, &s)) {
    ++dropped[static_cast<size_t>(s->what)];
    drop(std::move(s));
  }
  for (void *reader : settle_holds())
    if (hooks_.release) hooks_.release(reader);
  return dropped;
}

void callback_turns::start_more() {
  while (running_.size() < max_running_ && !waiting_.empty()) {
    std::unique_ptr<slot> s = waiting_.pop();
    running_.push_back(s.get());
    const int rc = hooks_.start ? hooks_.start(s.get()) : UV_EINVAL;
    if (rc == 0) {
      s.release();  // the pool's until it ends
      continue;
    }
    // Not taken by the pool: done without running.
    running_.pop_back();
    s->held.give_back();
    if (s->task.done != nullptr) s->task.done(s->task.data, rc);
  }
}

std::vector<void *> callback_turns::settle_holds() {
  std::vector<void *> free;
  for (auto it = holds_.begin(); it != holds_.end();) {
    auto &reasons = it->reasons;
    reasons.erase(std::remove_if(reasons.begin(), reasons.end(),
                                 [this](const reason &r) {
                                   return accounts_.held_by(r.what, owner_, r.actor) <= r.level;
                                 }),
                  reasons.end());
    if (!reasons.empty()) {
      ++it;
      continue;
    }
    free.push_back(it->reader);
    it = holds_.erase(it);
  }
  return free;
}

void callback_turns::finished_alone(slot *s, int status) {
  std::unique_ptr<slot> done(s);
  if (done->task.done != nullptr) done->task.done(done->task.data, status);
}

void callback_turns::finished(slot *s, int status) {
  std::unique_ptr<slot> done(s);
  const auto it = std::find(running_.begin(), running_.end(), s);
  if (it != running_.end()) running_.erase(it);
  done->held.give_back();
  std::vector<void *> free = settle_holds();
  start_more();
  if (done->task.done != nullptr) done->task.done(done->task.data, status);
  done.reset();
  // Last: a reader let go may deliver at once, and submit again.
  for (void *reader : free)
    if (hooks_.release) hooks_.release(reader);
}

size_t pool_threads() {
  // As the event library sizes its pool.
  const char *text = std::getenv("UV_THREADPOOL_SIZE");
  long n = text != nullptr ? std::strtol(text, nullptr, 10) : 4;
  return static_cast<size_t>(std::clamp(n, 1L, 1024L));
}

}  // namespace ko::msgbus
