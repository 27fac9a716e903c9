/*
 * Reads thread states from /proc/self/task so tests can wait until a thread blocks.
 * eventually_sleeps polls one thread through eventually() until it is in state S.
 * eventually_settled waits until every thread not in an earlier snapshot is sleeping or gone.
 */
#include "tests/support/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tests/support/wait.h"

namespace test_support {

namespace {

// The state letter of /proc/self/task/ID/stat ("ID (name) S ..."); the name
// may hold blanks and brackets, so the letter follows the last ')'. 0 when the
// thread is gone.
char thread_state(thread_id thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    // For example "123 (a b) S 1" gives 'S'; an unreadable file or a text ending too soon after
    // ')' gives 0.
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return 0;
    return text[name_end + 2];
}

}  // namespace

thread_id this_thread_id() {
    return static_cast<thread_id>(::syscall(SYS_gettid));
}

bool thread_sleeps(thread_id thread) {
    return thread_state(thread) == 'S';
}

bool eventually_sleeps(const std::atomic<thread_id>& thread, int seconds) {
    // An id of 0 means the thread has not published its id yet, so the check keeps waiting instead
    // of reading task 0.
    return eventually([&] { return thread.load() != 0 && thread_sleeps(thread.load()); }, seconds);
}

std::set<thread_id> process_threads() {
    std::set<thread_id> threads;
    std::error_code error;
    // The error_code form gives an empty set instead of throwing when the folder cannot be read;
    // each entry name is a thread id.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        threads.insert(std::stoi(entry.path().filename().string()));
    }
    return threads;
}

bool eventually_settled(const std::set<thread_id>& before, int seconds) {
    return eventually(
        [&] {
            for (thread_id thread : process_threads()) {
                if (before.count(thread) != 0) continue;
                const char state = thread_state(thread);
                // A new thread in any state other than S keeps the wait going; one that ended
                // meanwhile counts as settled.
                if (state != 'S' && state != 0) return false;
            }
            return true;
        },
        seconds);
}

}  // namespace test_support
