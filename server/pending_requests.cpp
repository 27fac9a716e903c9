#include "server/pending_requests.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// Whole milliseconds from now to then, rounded up so that a poll that ends at
// the time has reached it; 0 once it has passed.
int MillisecondsUntil(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now) {
    if (then <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
    return static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
}

int EarlierTimeout(int timeout_ms, int other_ms) {
    return timeout_ms < 0 ? other_ms : std::min(timeout_ms, other_ms);
}

}  // namespace

PendingRequests::PendingRequests(const platform::Socket& listener, const platform::PollWaker& waker,
                                 const std::atomic<int>& read_limit_ms)
    : listener_(listener), waker_(waker), read_limit_ms_(read_limit_ms) {}

std::unique_ptr<HeardRequest> PendingRequests::TakeRequest() {
    if (heard_.empty()) return nullptr;
    std::unique_ptr<HeardRequest> first = std::move(heard_.front());
    heard_.pop_front();
    return first;
}

// Not while every place holds a request, nor in the pause after a shortage.
bool PendingRequests::ListenerWatched(Clock::time_point now) const {
    return !ListenerFailed() && heard_.size() < MAX_PENDING_CONNECTIONS && now >= accept_retry_at_;
}

int PendingRequests::PollTimeout(int timeout_ms, Clock::time_point now) const {
    for (const Silent& silent : silent_)
        timeout_ms = EarlierTimeout(timeout_ms, MillisecondsUntil(silent.deadline, now));
    if (!ListenerFailed() && now < accept_retry_at_)
        timeout_ms = EarlierTimeout(timeout_ms, MillisecondsUntil(accept_retry_at_, now));
    return timeout_ms;
}

short PendingRequests::Wait(int timeout_ms, const platform::Socket* own, short own_events) {
    const Clock::time_point now = Clock::now();
    const bool watch_listener = ListenerWatched(now);
    std::vector<pollfd> polled;
    polled.reserve(silent_.size() + 3);
    polled.push_back({waker_.fd(), POLLIN, 0});
    polled.push_back({watch_listener ? listener_.fd() : -1, POLLIN, 0});
    const size_t first_silent = polled.size();
    for (const Silent& silent : silent_) polled.push_back({silent.connection.fd(), POLLIN, 0});
    if (own) polled.push_back({own->fd(), own_events, 0});

    const int ready = ::poll(polled.data(), polled.size(), PollTimeout(timeout_ms, now));
    if (ready < 0 && errno != EINTR) return own ? POLLERR : 0;
    const short own_ready = own && ready > 0 ? polled.back().revents : 0;
    if (ready > 0) HearReady(polled, first_silent);
    if (ready > 0 && polled[1].revents != 0) TakeInConnections();
    CloseExpired(Clock::now());
    return own_ready;
}

// In the order they were taken in, which is the order of service when
// several requests come in at once.
void PendingRequests::HearReady(const std::vector<pollfd>& polled, size_t first) {
    for (size_t i = 0; i < silent_.size(); ++i) {
        if (polled[first + i].revents != 0) Hear(silent_[i].connection);
    }
    silent_.erase(std::remove_if(silent_.begin(), silent_.end(),
                                 [](const Silent& silent) { return !silent.connection.valid(); }),
                  silent_.end());
}

bool PendingRequests::Hear(platform::Socket& connection) {
    auto request = std::make_unique<HeardRequest>();
    for (;;) {
        const ssize_t got = ::recv(connection.fd(), request->text, REQUEST_MAX_BYTES, MSG_DONTWAIT);
        if (got >= 0) {
            request->received = static_cast<long>(got);
            request->connection = std::move(connection);
            heard_.push_back(std::move(request));
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        // A failed read is closed without a reply.
        connection.close();
        return true;
    }
}

// Takes the connections that wait; a client that sends its request with its
// connection is heard at once and never needs a place among the silent.
void PendingRequests::TakeInConnections() {
    for (size_t taken = 0; taken < MAX_PENDING_CONNECTIONS && MakeRoom(); ++taken) {
        platform::AcceptOutcome outcome = platform::accept_waiting(listener_);
        switch (outcome.status) {
        case platform::AcceptStatus::Accepted:
            shortage_.recovered();
            if (!Hear(outcome.socket)) {
                const auto limit = std::chrono::milliseconds(read_limit_ms_.load());
                silent_.push_back({std::move(outcome.socket), Clock::now() + limit});
            }
            break;
        case platform::AcceptStatus::NoneWaiting:
            return;
        case platform::AcceptStatus::ListenerUnusable:
            listener_error_ = outcome.error;
            return;
        case platform::AcceptStatus::Shortage:
            // Out of descriptors or memory: the connection waits in the
            // backlog until the process has room for it.
            shortage_.shortage(outcome.error);
            accept_retry_at_ = Clock::now() + std::chrono::milliseconds(platform::ACCEPT_RETRY_PAUSE_MS);
            return;
        }
    }
}

bool PendingRequests::MakeRoom() {
    if (silent_.size() + heard_.size() < MAX_PENDING_CONNECTIONS) return true;
    if (silent_.empty()) return false;
    silent_.erase(silent_.begin());
    return true;
}

void PendingRequests::CloseExpired(Clock::time_point now) {
    silent_.erase(std::remove_if(silent_.begin(), silent_.end(),
                                 [now](const Silent& silent) { return silent.deadline <= now; }),
                  silent_.end());
}
