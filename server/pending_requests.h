#pragma once
// The connections the server thread has taken in but not served yet. The
// thread serves one request at a time; while it waits, for the next request
// or inside a handler for that handler's own client, it reads the requests of
// all the connections it has taken in together. A client that sends nothing
// so holds only its own place, for at most the read limit. Places and turns
// are shared by host: one host that opens connections without end, or queues
// requests that stall, takes the places and the turns of no other host.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "platform/tcp.h"
#include "server/request.h"

// Connections taken in at one time, and of them silent ones from any one
// host. The PSP needs one place at a time; a host with more silent
// connections than its share gives up its own connection silent longest. A
// host's requests that have come in whole are served in turns with the other
// hosts' and hold no other host out, so they are not capped. When every place
// is taken, a new connection takes its place from the host that holds the
// most (the new one's own host when that holds as many): its connection
// silent longest, or else its latest request.
constexpr size_t MAX_PENDING_CONNECTIONS = 64;
constexpr size_t MAX_SILENT_PER_PEER = 8;
// Connections taken from the listener in one go: what Linux's backlog holds
// at most, so that a connection that came in behind a flood is heard before
// the next request is chosen, and the thread still serves in between.
constexpr size_t MAX_CONNECTIONS_TAKEN_AT_ONCE = 4096;

// A connection whose request has been read, as one receive reads it: received
// is its byte count, 0 when the client closed without sending.
struct HeardRequest {
    platform::Socket connection;
    platform::PeerAddress peer = 0;
    long received = 0;
    char text[REQUEST_BUFFER_SIZE] = {};
};

class PendingRequests {
public:
    // The listener must be non-blocking. A connection taken in has
    // read_limit_ms (read as it is taken in) to send its request.
    PendingRequests(const platform::Socket& listener, const platform::PollWaker& waker,
                    const std::atomic<int>& read_limit_ms);
    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;

    // Waits at most timeout_ms (< 0: until something happens) for new
    // connections, their requests and the waker; with own, also for own to
    // be ready for own_events. Takes in what came and closes the connections
    // silent past their limit. Returns own's poll events, 0 when not ready.
    short Wait(int timeout_ms, const platform::Socket* own = nullptr, short own_events = 0);

    bool HasRequest() const { return !heard_.empty(); }
    // The request of the host served least recently (a host never served
    // first), of its requests the one heard first; null when there is none.
    std::unique_ptr<HeardRequest> TakeRequest();
    // The listener cannot take connections any more (closed, or shut down by
    // a stop); the error accept gave then.
    bool ListenerFailed() const { return listener_error_ != 0; }
    int ListenerError() const { return listener_error_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Silent {
        platform::Socket connection;
        platform::PeerAddress peer = 0;
        Clock::time_point deadline;
    };

    bool ListenerWatched(Clock::time_point now) const;
    int PollTimeout(int timeout_ms, Clock::time_point now) const;
    void TakeInConnections();
    void TakeIn(platform::Socket connection, platform::PeerAddress peer);
    // One receive, when the connection has something to tell. False while it
    // has not; otherwise the connection is moved out (heard) or closed (its
    // read failed), and left invalid.
    bool Hear(platform::Socket& connection, platform::PeerAddress peer);
    void HearReady(const std::vector<pollfd>& polled, size_t first);
    void CloseExpired(Clock::time_point now);

    size_t SilentOf(platform::PeerAddress peer) const;
    size_t PlacesOf(platform::PeerAddress peer) const;
    // After newcomer's host took a place: the host over its share of silent
    // connections, or the one holding the most of an overfull table, gives
    // one up.
    void KeepWithinPlaces(platform::PeerAddress newcomer);
    platform::PeerAddress HostGivingUpAPlace(platform::PeerAddress newcomer) const;
    void GiveUpPlaceOf(platform::PeerAddress peer);
    // Where the host stands in the order of service: -1 when it was never
    // served (or so long ago that it is forgotten), higher when more recently.
    int ServedRank(platform::PeerAddress peer) const;
    void MarkServed(platform::PeerAddress peer);

    const platform::Socket& listener_;
    const platform::PollWaker& waker_;
    const std::atomic<int>& read_limit_ms_;
    std::vector<Silent> silent_;  // in the order they were taken in
    std::deque<std::unique_ptr<HeardRequest>> heard_;  // in the order they were heard
    // The hosts served, the latest last; no more than there are places.
    std::deque<platform::PeerAddress> served_;
    int listener_error_ = 0;
    Clock::time_point accept_retry_at_{};
    platform::AcceptShortageReport shortage_;
};
