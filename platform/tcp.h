#pragma once
// TCP helpers over POSIX sockets for the stream server.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace platform {

// Owns one socket descriptor; closes it on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close();
    // shutdown(SHUT_RDWR); the descriptor stays open until close().
    void shutdown();

private:
    int fd_ = -1;
};

enum class ListenError { None, Socket, Bind, Listen };

struct ListenResult {
    Socket socket;
    ListenError error = ListenError::None;
};

// A TCP listener on all interfaces (or loopback only) with SO_REUSEADDR.
// port 0 picks a free port; see local_port().
ListenResult listen_tcp(uint16_t port, bool loopback_only = false, int backlog = 128);
uint16_t local_port(const Socket& socket);

// Blocks until a connection arrives; an invalid socket once the listener is
// unusable (closed, or shut down by a stop). A process short of descriptors
// or memory tries again every ACCEPT_RETRY_PAUSE_MS, so the listener never
// ends on it; the shortage is reported on stderr.
Socket accept_connection(const Socket& listener);
constexpr int ACCEPT_RETRY_PAUSE_MS = 100;

// A client's host: its IPv4 address in host byte order (0 when not known).
using PeerAddress = uint32_t;

// What one accept on a non-blocking listener gave. A connection that failed
// on its way in is passed over for the next one.
enum class AcceptStatus { Accepted, NoneWaiting, Shortage, ListenerUnusable };
struct AcceptOutcome {
    AcceptStatus status = AcceptStatus::NoneWaiting;
    Socket socket;  // the connection when Accepted (blocking, as accept_connection's)
    PeerAddress peer = 0;  // the host it came from, when Accepted
    int error = 0;  // errno of a Shortage or ListenerUnusable
};
// Never blocks; the listener must be non-blocking (set_nonblocking).
AcceptOutcome accept_waiting(const Socket& listener);

// Reports a shortage of descriptors or memory on stderr once, and its end.
class AcceptShortageReport {
public:
    void shortage(int error);
    void recovered();

private:
    bool reported_ = false;
};

bool set_nonblocking(const Socket& socket);

// Connects to 127.0.0.1:port (test clients, tools): from the loopback
// address from unless it is 0 (Linux routes all of 127.0.0.0/8 to the
// loopback interface, so a test can play several hosts), with the receive
// buffer set first unless receive_buffer is 0.
Socket connect_loopback(uint16_t port, PeerAddress from = 0, int receive_buffer = 0);

// One recv of at most max bytes. timeout_ms < 0 waits without limit.
// Returns the byte count, 0 when the peer closed, -1 on error or time-out.
long receive_some(const Socket& socket, void* buffer, size_t max, int timeout_ms = -1);

// A peer that takes no byte of what is sent for this long is given up. A
// client reads a reply as it comes, and a waiting send must not hold the one
// server thread; the limit leaves room for a few lost segments on Wi-Fi.
constexpr int SEND_STALL_LIMIT_MS = 5000;

// Sends every byte with MSG_NOSIGNAL; false when the peer is gone, the send
// fails, or the peer took nothing for stall_limit_ms (< 0: no limit).
bool send_all(const Socket& socket, const void* data, size_t size, int stall_limit_ms = SEND_STALL_LIMIT_MS);

// A descriptor that poll() can wait on, which wake() makes readable, from any
// thread and for good: a stop that every later wait sees.
class PollWaker {
public:
    PollWaker();
    ~PollWaker();
    PollWaker(const PollWaker&) = delete;
    PollWaker& operator=(const PollWaker&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void wake();

private:
    int fd_ = -1;
};

// Socket options used by the server.
bool set_int_option(const Socket& socket, int level, int name, int value);

}  // namespace platform
