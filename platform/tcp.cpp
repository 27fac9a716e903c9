#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Socket::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

sockaddr_in make_address(uint32_t host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    return address;
}

Socket new_tcp_socket() {
    return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

}  // namespace

ListenResult listen_tcp(uint16_t port, bool loopback_only, int backlog) {
    ListenResult result;
    Socket socket = new_tcp_socket();
    if (!socket.valid()) {
        result.error = ListenError::Socket;
        return result;
    }
    // A restarted server must be able to bind at once, with old connections
    // of the previous run still in TIME_WAIT.
    set_int_option(socket, SOL_SOCKET, SO_REUSEADDR, 1);
    const sockaddr_in address = make_address(loopback_only ? INADDR_LOOPBACK : INADDR_ANY, port);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        result.error = ListenError::Bind;
        return result;
    }
    if (::listen(socket.fd(), backlog) != 0) {
        result.error = ListenError::Listen;
        return result;
    }
    result.socket = std::move(socket);
    return result;
}

uint16_t local_port(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

namespace {

// The listener itself cannot be used: closed, shut down by a stop, not a listener.
bool listener_unusable(int error) {
    return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

// An error of the connection being taken, not of the listener (Linux passes a
// new connection's network errors through accept): take the next one at once.
bool connection_failed(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:
        return true;
    default:
        return false;
    }
}

// One accept4, passing over connections that failed on their way in; the
// descriptor, or -1 with errno set. peer, when given, gets the client's host.
int accept_one(const Socket& listener, PeerAddress* peer = nullptr) {
    for (;;) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd >= 0 && peer) *peer = address.sin_family == AF_INET ? ntohl(address.sin_addr.s_addr) : 0;
        if (fd >= 0 || !connection_failed(errno)) return fd;
    }
}

}  // namespace

void AcceptShortageReport::shortage(int error) {
    if (reported_) return;
    std::fprintf(stderr, "vantrel: cannot accept a connection (%s); trying again\n", std::strerror(error));
    reported_ = true;
}

void AcceptShortageReport::recovered() {
    if (reported_) std::fprintf(stderr, "vantrel: accepting connections again\n");
    reported_ = false;
}

Socket accept_connection(const Socket& listener) {
    AcceptShortageReport report;
    for (;;) {
        const int fd = accept_one(listener);
        if (fd >= 0) {
            report.recovered();
            return Socket(fd);
        }
        const int error = errno;
        if (listener_unusable(error)) return Socket();
        // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): the
        // connection waits in the backlog until the process has room for it.
        report.shortage(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_RETRY_PAUSE_MS));
    }
}

AcceptOutcome accept_waiting(const Socket& listener) {
    AcceptOutcome outcome;
    const int fd = accept_one(listener, &outcome.peer);
    if (fd >= 0) {
        outcome.status = AcceptStatus::Accepted;
        outcome.socket = Socket(fd);
        return outcome;
    }
    outcome.error = errno;
    if (outcome.error == EAGAIN || outcome.error == EWOULDBLOCK) {
        outcome.status = AcceptStatus::NoneWaiting;
    } else if (listener_unusable(outcome.error)) {
        outcome.status = AcceptStatus::ListenerUnusable;
    } else {
        outcome.status = AcceptStatus::Shortage;
    }
    return outcome;
}

bool set_nonblocking(const Socket& socket) {
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    return flags >= 0 && ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) == 0;
}

Socket connect_loopback(uint16_t port, PeerAddress from, int receive_buffer) {
    Socket socket = new_tcp_socket();
    if (!socket.valid()) return socket;
    if (receive_buffer > 0) set_int_option(socket, SOL_SOCKET, SO_RCVBUF, receive_buffer);
    const sockaddr_in source = make_address(from, 0);
    if (from != 0 && ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
        return Socket();
    const sockaddr_in address = make_address(INADDR_LOOPBACK, port);
    for (;;) {
        if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return socket;
        }
        if (errno != EINTR) return Socket();
    }
}

namespace {

// True when the socket is ready for events (or has an end or an error to
// tell) within timeout_ms.
bool wait_ready(const Socket& socket, short events, int timeout_ms) {
    pollfd entry{socket.fd(), events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

long receive_some(const Socket& socket, void* buffer, size_t max, int timeout_ms) {
    if (!socket.valid()) return -1;
    if (timeout_ms >= 0 && !wait_ready(socket, POLLIN, timeout_ms)) return -1;
    for (;;) {
        const ssize_t got = ::recv(socket.fd(), buffer, max, 0);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -1;
    }
}

bool send_all(const Socket& socket, const void* data, size_t size, int stall_limit_ms) {
    if (!socket.valid()) return false;
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(socket.fd(), next, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(socket, POLLOUT, stall_limit_ms)) continue;
            return false;
        }
        next += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool set_int_option(const Socket& socket, int level, int name, int value) {
    return ::setsockopt(socket.fd(), level, name, &value, sizeof value) == 0;
}

PollWaker::PollWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollWaker::~PollWaker() {
    if (fd_ >= 0) ::close(fd_);
}

void PollWaker::wake() {
    const uint64_t one = 1;
    // Only a full counter refuses, and the descriptor is readable then anyway.
    [[maybe_unused]] const ssize_t written = fd_ >= 0 ? ::write(fd_, &one, sizeof one) : 0;
}

}  // namespace platform
