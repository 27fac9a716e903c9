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

// A host whose requests stall costs another host one stall at most: the
// other's request comes before that host's next one.
std::unique_ptr<HeardRequest> PendingRequests::TakeRequest() {
    const auto chosen = std::min_element(heard_.begin(), heard_.end(), [this](const auto& a, const auto& b) {
        return ServedRank(a->peer) < ServedRank(b->peer);
    });
    if (chosen == heard_.end()) return nullptr;
    std::unique_ptr<HeardRequest> request = std::move(*chosen);
    heard_.erase(chosen);
    MarkServed(request->peer);
    return request;
}

int PendingRequests::ServedRank(platform::PeerAddress peer) const {
    const auto at = std::find(served_.begin(), served_.end(), peer);
    return at == served_.end() ? -1 : static_cast<int>(at - served_.begin());
}

// Forgetting the host served longest ago changes no order: a forgotten host
// ranks as never served, which is before all the others.
void PendingRequests::MarkServed(platform::PeerAddress peer) {
    served_.erase(std::remove(served_.begin(), served_.end(), peer), served_.end());
    served_.push_back(peer);
    if (served_.size() > MAX_PENDING_CONNECTIONS) served_.pop_front();
}

// Not in the pause after a shortage. A full table takes in all the same: a
// new connection takes a place from the host that holds the most.
bool PendingRequests::ListenerWatched(Clock::time_point now) const {
    return !ListenerFailed() && now >= accept_retry_at_;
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

// In the order they were taken in, which is the order of service of one
// host's requests that come in at once.
void PendingRequests::HearReady(const std::vector<pollfd>& polled, size_t first) {
    for (size_t i = 0; i < silent_.size(); ++i) {
        if (polled[first + i].revents != 0) Hear(silent_[i].connection, silent_[i].peer);
    }
    silent_.erase(std::remove_if(silent_.begin(), silent_.end(),
                                 [](const Silent& silent) { return !silent.connection.valid(); }),
                  silent_.end());
}

bool PendingRequests::Hear(platform::Socket& connection, platform::PeerAddress peer) {
    auto request = std::make_unique<HeardRequest>();
    for (;;) {
        const ssize_t got = ::recv(connection.fd(), request->text, REQUEST_MAX_BYTES, MSG_DONTWAIT);
        if (got >= 0) {
            request->peer = peer;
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
    for (size_t taken = 0; taken < MAX_CONNECTIONS_TAKEN_AT_ONCE; ++taken) {
        platform::AcceptOutcome outcome = platform::accept_waiting(listener_);
        switch (outcome.status) {
        case platform::AcceptStatus::Accepted:
            shortage_.recovered();
            TakeIn(std::move(outcome.socket), outcome.peer);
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

void PendingRequests::TakeIn(platform::Socket connection, platform::PeerAddress peer) {
    if (!Hear(connection, peer)) {
        const auto limit = std::chrono::milliseconds(read_limit_ms_.load());
        silent_.push_back({std::move(connection), peer, Clock::now() + limit});
    }
    KeepWithinPlaces(peer);
}

size_t PendingRequests::SilentOf(platform::PeerAddress peer) const {
    return static_cast<size_t>(
        std::count_if(silent_.begin(), silent_.end(), [peer](const Silent& s) { return s.peer == peer; }));
}

size_t PendingRequests::PlacesOf(platform::PeerAddress peer) const {
    const auto heard = std::count_if(heard_.begin(), heard_.end(), [peer](const auto& h) { return h->peer == peer; });
    return SilentOf(peer) + static_cast<size_t>(heard);
}

void PendingRequests::KeepWithinPlaces(platform::PeerAddress newcomer) {
    if (SilentOf(newcomer) > MAX_SILENT_PER_PEER)
        GiveUpPlaceOf(newcomer);
    else if (silent_.size() + heard_.size() > MAX_PENDING_CONNECTIONS)
        GiveUpPlaceOf(HostGivingUpAPlace(newcomer));
}

// Of the hosts holding the most places, the newcomer's own, else the one
// whose connection has been silent longest, else the one heard last.
platform::PeerAddress PendingRequests::HostGivingUpAPlace(platform::PeerAddress newcomer) const {
    platform::PeerAddress host = newcomer;
    size_t most = PlacesOf(newcomer);
    const auto consider = [&](platform::PeerAddress peer) {
        const size_t places = PlacesOf(peer);
        if (places > most) {
            most = places;
            host = peer;
        }
    };
    for (const Silent& silent : silent_) consider(silent.peer);
    for (auto heard = heard_.rbegin(); heard != heard_.rend(); ++heard) consider((*heard)->peer);
    return host;
}

// The host's connection silent longest, or else its latest request, is
// closed without a reply.
void PendingRequests::GiveUpPlaceOf(platform::PeerAddress peer) {
    const auto silent = std::find_if(silent_.begin(), silent_.end(), [peer](const Silent& s) { return s.peer == peer; });
    if (silent != silent_.end()) {
        silent_.erase(silent);
        return;
    }
    const auto heard = std::find_if(heard_.rbegin(), heard_.rend(), [peer](const auto& h) { return h->peer == peer; });
    if (heard != heard_.rend()) heard_.erase(std::next(heard).base());
}

void PendingRequests::CloseExpired(Clock::time_point now) {
    silent_.erase(std::remove_if(silent_.begin(), silent_.end(),
                                 [now](const Silent& silent) { return silent.deadline <= now; }),
                  silent_.end());
}
