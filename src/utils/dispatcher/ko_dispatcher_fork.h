// The dispatcher across a fork (ko_dispatcher.cpp): a fork waits until no
// thread is within the dispatcher's lock, which the crypto provider takes
// for each step of its work (each chunk of a file hashed among them), so
// that a child of fork, which has none of those threads, finds the lock
// free. The platform registers the three steps once (watch_forks); where
// there is no fork, nothing is registered.
#ifndef KO_UTILS_DISPATCHER_FORK_H
#define KO_UTILS_DISPATCHER_FORK_H

namespace ko::dispatcher {

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// Registers the three steps with the platform, once per process.
void watch_forks();

}  // namespace ko::dispatcher

#endif  // KO_UTILS_DISPATCHER_FORK_H
