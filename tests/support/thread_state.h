#pragma once
// Threads as the kernel sees them. A test that must act only once another
// thread has come to wait (in a poll, an accept, on a condition or a lock)
// waits with a bound until that thread sleeps, rather than sleeping a fixed
// time in the hope that it got there.

#include <atomic>
#include <set>

namespace test_support {

using thread_id = int;

// The kernel's id of the calling thread.
thread_id this_thread_id();

// True while the thread of this process sleeps in the kernel (a wait on a
// lock, a condition, a socket or a timer); false while it runs and once it
// has ended.
bool thread_sleeps(thread_id thread);

// Waits at most the given seconds until the thread has named itself (a
// non-zero id) and sleeps.
bool eventually_sleeps(const std::atomic<thread_id>& thread, int seconds = 30);

// The threads of this process now.
std::set<thread_id> process_threads();

// Waits at most the given seconds until every thread of this process that is
// not among those before has ended or sleeps: nothing started since runs on.
bool eventually_settled(const std::set<thread_id>& before, int seconds = 30);

}  // namespace test_support
