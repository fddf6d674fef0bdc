// The hashing threads of the peer checks: one job per share at a time; the
// askers served in turn, and each asker's shares in turn within its own.
#include "core/msgbus/ko_peer_hash_scheduler.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "ko/ko_result.h"

namespace ko::msgbus {

struct hash_job {
  uv_loop_t *loop = nullptr;  // null for a job of no loop
  uv_async_t done_signal{};   // active from queueing until done has run
  hash_work_cb work = nullptr;
  hash_done_cb done = nullptr;
  hash_release_cb release = nullptr;
  void *data = nullptr;
  hash_share share;
  // Under the scheduler's lock.
  enum class state { queued, running, ended } at = state::queued;
  int status = KO_ERROR_MSGBUS_IO;
  // The loop let go of the job while it ran: its done is not called, and
  // the job is freed by the last of its handle's close and its work's end.
  bool let_go = false;
  bool handle_closed = false;
};

namespace {

class scheduler {
 public:
  scheduler() {
    pthread_atfork([] { instance().lock_.lock(); }, [] { instance().lock_.unlock(); },
                   [] { instance().after_fork_in_child(); });
  }

  static scheduler &instance() {
    // Never destroyed: its threads outlive every static destructor.
    static scheduler *s = new scheduler();
    return *s;
  }

  // False when there is no thread to run the job.
  bool add(hash_job *job) {
    std::lock_guard<std::mutex> guard(lock_);
    start_threads();
    if (threads_ == 0) return false;
    const share_iterator it = share_of(job->share);
    try {
      it->second.queued.push_back(job);
    } catch (const std::bad_alloc &) {
      forget_if_idle(it);
      throw;
    }
    make_ready(it);
    if (job->loop != nullptr) ++live_[job->loop];
    wake_.notify_one();
    return true;
  }

  // True when the job was taken out before it started.
  bool cancel(hash_job *job) {
    std::lock_guard<std::mutex> guard(lock_);
    if (job->loop == nullptr || job->at != hash_job::state::queued) return false;
    const auto queue = shares_.find(job->share);
    if (queue != shares_.end()) {
      std::deque<hash_job *> &queued = queue->second.queued;
      for (auto it = queued.begin(); it != queued.end(); ++it) {
        if (*it != job) continue;
        queued.erase(it);
        break;
      }
      forget_if_idle(queue);
    }
    job->at = hash_job::state::ended;
    job->status = KO_ERROR_MSGBUS_IO;
    return true;
  }

  // The job's status, or false when its loop let go of it.
  bool status_of(hash_job *job, int *status) {
    std::lock_guard<std::mutex> guard(lock_);
    *status = job->status;
    return !job->let_go;
  }

  // The job's handle is closed: true when it is freed now, and then
  // *release_data when its data is to be freed too (a let-go job whose
  // work ended); false while its work, still running, frees both at its end.
  bool closed(hash_job *job, bool *release_data) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = live_.find(job->loop);
    if (it != live_.end() && --it->second == 0) {
      live_.erase(it);
      settled_.notify_all();
    }
    *release_data = false;
    if (job->let_go) {
      if (job->at != hash_job::state::ended) {
        job->handle_closed = true;
        return false;
      }
      *release_data = true;
    }
    return true;
  }

  int let_go(uv_loop_t *loop, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(lock_);
    settled_.wait_for(guard, wait, [&] { return live_.find(loop) == live_.end(); });
    int running = 0;
    for (auto it = shares_.begin(); it != shares_.end();) {
      const share_iterator share = it++;
      share_queue &u = share->second;
      if (u.running != nullptr && u.running->loop == loop && !u.running->let_go) {
        // Its handle is closed on the loop; the share stays taken until
        // the work ends, so the user's next jobs still wait behind it.
        u.running->let_go = true;
        uv_async_send(&u.running->done_signal);
        ++running;
      }
      for (auto q = u.queued.begin(); q != u.queued.end();) {
        hash_job *job = *q;
        if (job->loop != loop) {
          ++q;
          continue;
        }
        q = u.queued.erase(q);
        job->at = hash_job::state::ended;
        job->status = KO_ERROR_MSGBUS_IO;
        uv_async_send(&job->done_signal);
      }
      forget_if_idle(share);
    }
    return running;
  }

 private:
  // Each asker and each share owns one list node from its making; turns
  // move those nodes between the lists (splice), so that handing out turns
  // never allocates and cannot fail.
  struct asker_queue {
    explicit asker_queue(int64_t asker) : node{asker} {}
    std::list<int64_t> ready;  // the checked users of its ready shares, in turn
    std::list<int64_t> node;   // holds the asker while it is not in ready_
    int shares = 0;            // its entries in shares_
  };
  using asker_iterator = std::map<int64_t, asker_queue>::iterator;
  struct share_queue {
    explicit share_queue(int64_t subject) : node{subject} {}
    std::deque<hash_job *> queued;
    hash_job *running = nullptr;
    bool ready = false;       // in its asker's ready list
    std::list<int64_t> node;  // holds the checked user while not ready
    asker_iterator asker;
  };
  using share_iterator = std::map<hash_share, share_queue>::iterator;

  // The share's entry, made (with its asker's) when it has none.
  share_iterator share_of(const hash_share &share) {
    const asker_iterator a = askers_.try_emplace(share.asker, share.asker).first;
    try {
      const auto [it, made] = shares_.try_emplace(share, share.subject);
      if (made) {
        it->second.asker = a;
        ++a->second.shares;
      }
      return it;
    } catch (const std::bad_alloc &) {
      if (a->second.shares == 0) askers_.erase(a);
      throw;
    }
  }

  void make_ready(share_iterator it) {
    share_queue &u = it->second;
    if (u.ready || u.running != nullptr || u.queued.empty()) return;
    asker_queue &a = u.asker->second;
    if (a.ready.empty()) ready_.splice(ready_.end(), a.node);
    a.ready.splice(a.ready.end(), u.node);
    u.ready = true;
  }

  void forget_if_idle(share_iterator it) {
    if (it->second.ready || it->second.running != nullptr || !it->second.queued.empty()) return;
    const asker_iterator a = it->second.asker;
    shares_.erase(it);
    if (--a->second.shares == 0) askers_.erase(a);
  }

  void start_threads() {
    while (threads_ < kKoMsgbusHashThreads) {
      try {
        std::thread(&scheduler::run, this).detach();
      } catch (const std::system_error &) {
        return;  // as many as the system gives
      }
      ++threads_;
    }
  }

  // The next job of the asker whose turn it is, from the share whose turn
  // it is within that asker's; waits for one. The asker's other ready shares
  // then wait behind every other asker with one ready: an asker who names
  // the processes of many users gets no more turns for it.
  hash_job *next(std::unique_lock<std::mutex> &guard) {
    for (;;) {
      wake_.wait(guard, [this] { return !ready_.empty(); });
      asker_queue &a = askers_.find(ready_.front())->second;
      const auto it = shares_.find(hash_share{ready_.front(), a.ready.front()});
      it->second.node.splice(it->second.node.end(), a.ready, a.ready.begin());
      it->second.ready = false;
      if (a.ready.empty())
        a.node.splice(a.node.end(), ready_, ready_.begin());
      else
        ready_.splice(ready_.end(), ready_, ready_.begin());
      if (it->second.queued.empty()) {  // its jobs were cancelled
        forget_if_idle(it);
        continue;
      }
      hash_job *job = it->second.queued.front();
      it->second.queued.pop_front();
      it->second.running = job;
      job->at = hash_job::state::running;
      return job;
    }
  }

  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      hash_job *job = next(guard);
      guard.unlock();
      const int status = job->work(job->data);
      guard.lock();
      job->status = status;
      job->at = hash_job::state::ended;
      const auto it = shares_.find(job->share);
      if (it != shares_.end() && it->second.running == job) {
        it->second.running = nullptr;
        make_ready(it);
        if (it->second.ready) wake_.notify_one();
        forget_if_idle(it);
      }
      if (job->loop != nullptr && !job->let_go) {
        // The loop frees the job once done has run; not touched after this.
        uv_async_send(&job->done_signal);
        continue;
      }
      // Nothing of the loop is touched: the loop may be gone. A let-go job
      // whose handle is still open is freed, with its data, at its close,
      // after its completion ran.
      if (job->loop != nullptr && !job->handle_closed) continue;
      const hash_release_cb release = job->release;
      void *data = job->data;
      delete job;
      guard.unlock();
      release(data);
      guard.lock();
    }
  }

  // A child of fork has none of the threads: it starts its own, and the
  // jobs of its parent's loops are neither run nor freed there.
  void after_fork_in_child() {
    // The copy of the condition tells of waiters the child does not have;
    // a new one takes its place (it holds nothing to be freed).
    new (&wake_) std::condition_variable();
    try {
      for (auto &[share, u] : shares_) {
        if (u.running != nullptr) inherited_.push_back(u.running);
        inherited_.insert(inherited_.end(), u.queued.begin(), u.queued.end());
      }
    } catch (const std::bad_alloc &) {
      // Only what the child never frees is lost track of.
    }
    shares_.clear();
    askers_.clear();
    ready_.clear();
    live_.clear();
    threads_ = 0;
    lock_.unlock();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable settled_;  // a loop's last job was closed
  int threads_ = 0;
  std::map<uv_loop_t *, int> live_;           // by loop, its jobs whose handle is open
  std::map<hash_share, share_queue> shares_;  // by share
  std::map<int64_t, asker_queue> askers_;     // by asker, while it has a share
  // Askers with a share ready (a job waiting and none running), in turn.
  std::list<int64_t> ready_;
  std::vector<hash_job *> inherited_;
};

void job_closed(uv_handle_t *handle) {
  auto *job = static_cast<hash_job *>(handle->data);
  bool release_data = false;
  if (!scheduler::instance().closed(job, &release_data)) return;
  const hash_release_cb release = job->release;
  void *data = job->data;
  delete job;
  if (release_data) release(data);
}

void job_done(uv_async_t *signal) {
  auto *job = static_cast<hash_job *>(signal->data);
  int status = KO_ERROR_MSGBUS_IO;
  if (!scheduler::instance().status_of(job, &status)) status = kHashJobLetGo;
  job->done(job->data, status);
  uv_close(reinterpret_cast<uv_handle_t *>(signal), job_closed);
}

// A job that never reached the scheduler.
void unqueued_closed(uv_handle_t *handle) {
  delete static_cast<hash_job *>(handle->data);
}

}  // namespace

int hash_job_queue(uv_loop_t *loop, hash_share share, hash_work_cb work, hash_done_cb done,
                   hash_release_cb release, void *data, hash_job **job) {
  if (work == nullptr || release == nullptr || job == nullptr ||
      (loop != nullptr) != (done != nullptr))
    return KO_ERROR_MSGBUS_IO;
  auto *j = new (std::nothrow) hash_job();
  if (j == nullptr) return KO_ERROR_MSGBUS_IO;
  if (loop != nullptr && uv_async_init(loop, &j->done_signal, job_done) != 0) {
    delete j;
    return KO_ERROR_MSGBUS_IO;
  }
  j->loop = loop;
  j->done_signal.data = j;
  j->release = release;
  j->work = work;
  j->done = done;
  j->data = data;
  j->share = share;
  // Before the job is handed over: a job of no loop may have run and freed
  // its data (where *job may lie) by the time add returns.
  *job = j;
  bool added = false;
  try {
    added = scheduler::instance().add(j);
  } catch (const std::bad_alloc &) {
  }
  if (!added) {
    *job = nullptr;
    if (loop != nullptr)
      uv_close(reinterpret_cast<uv_handle_t *>(&j->done_signal), unqueued_closed);
    else
      delete j;
    return KO_ERROR_MSGBUS_IO;
  }
  return KO_OK;
}

void hash_job_cancel(hash_job *job) {
  if (job != nullptr && scheduler::instance().cancel(job)) uv_async_send(&job->done_signal);
}

int hash_jobs_let_go(uv_loop_t *loop, std::chrono::milliseconds wait) {
  return loop != nullptr ? scheduler::instance().let_go(loop, wait) : 0;
}

}  // namespace ko::msgbus
