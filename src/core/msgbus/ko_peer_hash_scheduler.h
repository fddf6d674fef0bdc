// Where the peer checks read and hash files: a few threads of the bus
// library's own (not the event library's shared pool), shared fairly by
// the users who cause the checks. A job is spent from a share: the user
// who asked for the check and the user whose process it reads (the same
// user when a peer's own connection is checked), uids as the kernel
// reports them. At most one job of a share runs at a time; that share's
// other jobs wait behind it while the other threads serve the others. Turns
// go to the askers in turn, and within one asker to its shares in turn, so
// an asker who names the processes of many users gets no more turns than
// any other asker with work waiting. So one user who makes the bus hash big
// files over and over, or whose file system stalls a read, or who asks for
// check after check, holds one thread at most for each share and one turn
// in each round, and everyone else's admissions go on at their usual pace.
#ifndef KO_CORE_MSGBUS_PEER_HASH_SCHEDULER_H
#define KO_CORE_MSGBUS_PEER_HASH_SCHEDULER_H

#include <uv.h>

#include <chrono>
#include <cstdint>

namespace ko::msgbus {

// How many hashing threads the process has.
inline constexpr int kKoMsgbusHashThreads = 4;

// The share a job is spent from.
struct hash_share {
  int64_t asker = -1;
  int64_t subject = -1;
  bool operator<(const hash_share &o) const {
    return asker != o.asker ? asker < o.asker : subject < o.subject;
  }
  bool operator==(const hash_share &o) const { return asker == o.asker && subject == o.subject; }
};

struct hash_job;
// Runs on a hashing thread; its result is the status handed to done.
using hash_work_cb = int (*)(void *data);
// Runs on the loop's thread once the work ran (with its result), once the
// job was cancelled before it started (with 501), or once the loop let go
// of the job while it ran (with kHashJobLetGo: its result goes nowhere,
// and data stays the work's until release frees it).
using hash_done_cb = void (*)(void *data, int status);
constexpr int kHashJobLetGo = -1000;
// Frees data where done does not: the data of a job whose loop let go of it
// (hash_jobs_let_go), once its work ended and its completion ran (on the
// hashing thread, which touches nothing of the loop after it, or on the
// loop's thread), and the data of a job of no loop, once its work ended.
using hash_release_cb = void (*)(void *data);

// Queues work in share; call on loop's thread. done is called exactly
// once, on that thread; when the loop lets go of the job while it runs,
// with kHashJobLetGo, and release then frees data. Until done ran the loop
// stays alive. A
// job of no loop (loop null, done null; any thread) holds no loop: once
// its work ran, release frees data. 0, or 501 when the job could not be
// queued (neither done nor release is then called).
int hash_job_queue(uv_loop_t *loop, hash_share share, hash_work_cb work, hash_done_cb done,
                   hash_release_cb release, void *data, hash_job **job);
// A check of a process of the user uid that this process of uid caused.
inline int hash_job_queue(uv_loop_t *loop, int64_t uid, hash_work_cb work, hash_done_cb done,
                          hash_release_cb release, void *data, hash_job **job) {
  return hash_job_queue(loop, hash_share{uid, uid}, work, done, release, data, job);
}
// On the loop's thread, before done ran: a job that has not started is
// dropped (its done follows with 501); a running one goes on to its end. A
// job of no loop is never cancelled.
void hash_job_cancel(hash_job *job);

// Lets loop end although a job of it still runs (a read held by a file
// system that does not answer): waits up to wait for the loop's jobs to
// complete, then those not started are dropped as by hash_job_cancel, and
// the running ones are let go: their done runs at once with kHashJobLetGo
// (so that the loop's side lets go of what it holds for them), and each
// one's release frees its data when its work has ended too. Call
// from another thread than the loop's while the loop runs, once nothing
// queues further jobs on it. The number of running jobs let go.
int hash_jobs_let_go(uv_loop_t *loop, std::chrono::milliseconds wait);

}  // namespace ko::msgbus

#endif  // KO_CORE_MSGBUS_PEER_HASH_SCHEDULER_H
