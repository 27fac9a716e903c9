/*
 * Runs a loopback HTTP server for tests and builds gzip bodies by hand. The constructor binds a
 * free port and starts a thread in Run, which accepts one connection at a time. ServeConnection
 * reads the request head, counts the path and copies its response under the mutex. It then sends
 * the head and a body shaped by the response's ending: whole, cut short, chunked and cut,
 * trickled, endless or nothing. A held response waits after its head until Release or the
 * destructor, and the mutex guards the responses, the counts and the two flags shared with the
 * test thread.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

constexpr int POLL_STEP_MS = 50;
constexpr int REQUEST_WAIT_MS = 3000;
constexpr size_t MAX_REQUEST_BYTES = 16384;

// Any status not listed gets a generic phrase.
const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

bool send_bytes(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE that
        // would end the test process. A partial send loops on the rest.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        // Interrupted sends are retried; 0 or any other error gives up.
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// The request head, read until its blank line, a size limit or a time limit.
std::string read_request_head(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_WAIT_MS);
    // A quiet poll step only rechecks the deadline, and a closed or failed connection ends the
    // read early.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_REQUEST_BYTES &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, POLL_STEP_MS) <= 0) continue;
        char buffer[2048];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
    }
    return head;
}

// "GET /path HTTP/1.1" -> "/path"; "" for anything else.
std::string requested_path(const std::string& head) {
    // Other methods, and a head without a second space, give the empty path. That path is counted
    // and answered 404 unless a response is served for it.
    if (head.compare(0, 4, "GET ") != 0) return "";
    const size_t end = head.find(' ', 4);
    return end == std::string::npos ? "" : head.substr(4, end - 4);
}

// CRC-32 as gzip keeps it, a byte at a time: crc32_step from 0xFFFFFFFF over
// the bytes, inverted at the end.
uint32_t crc32_step(uint32_t crc, unsigned char byte) {
    crc ^= byte;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // folded in only then, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    return crc;
}

uint32_t crc32_of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) crc = crc32_step(crc, byte);
    return ~crc;
}

// The CRC of count copies of byte; a table of the byte's steps keeps it quick.
uint32_t crc32_of_repeated(unsigned char byte, size_t count) {
    uint32_t table[256];
    // table[i] is eight bit steps of i. XORing the byte into the low eight bits and indexing then
    // matches crc32_step with one lookup per byte.
    for (uint32_t i = 0; i < 256; ++i) table[i] = crc32_step(i, 0);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFFu];
    return ~crc;
}

// Deflate's bit order: header fields and extra bits from their lowest bit,
// Huffman codes from their highest.
class BitWriter {
public:
    void field(uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) put((value >> i) & 1u);
    }
    void code(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) put((value >> i) & 1u);
    }
    std::string finish() {
        // The last partial byte is padded with zero bits.
        if (used_ > 0) out_ += static_cast<char>(current_);
        return out_;
    }

private:
    // Bits fill each byte from its lowest bit, as deflate packs them, and a full byte is appended
    // at once.
    void put(uint32_t bit) {
        current_ |= bit << used_;
        if (++used_ == 8) {
            out_ += static_cast<char>(current_);
            current_ = 0;
            used_ = 0;
        }
    }
    std::string out_;
    uint32_t current_ = 0;
    int used_ = 0;
};

// A literal byte in deflate's fixed Huffman code.
void put_literal(BitWriter& out, unsigned char byte) {
    // Bytes 0 to 143 take 8-bit codes from 0x30, and bytes 144 to 255 take 9-bit codes from 0x190.
    // 'A' (65) is 0x71 in 8 bits.
    if (byte < 144) {
        out.code(0x30u + byte, 8);
    } else {
        out.code(0x190u + (byte - 144u), 9);
    }
}

void append_little_endian(std::string& out, uint32_t value, int bytes) {
    // The gzip trailer and the stored block lengths are little-endian.
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string response_head(const HttpResponse& response) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) +
                       "\r\nContent-Type: " + response.content_type + "\r\n";
    // Without a length, the client must read until close. Every other ending declares the full
    // body length even when CutHalfway then sends half, so the client sees a short body.
    if (response.ending == HttpResponse::Ending::CutChunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (response.ending != HttpResponse::Ending::CutWithoutLength &&
               response.ending != HttpResponse::Ending::Endless) {
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    if (!response.content_encoding.empty()) head += "Content-Encoding: " + response.content_encoding + "\r\n";
    if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
    // Connection: close matches Run closing each connection after one response.
    return head + "Connection: close\r\n\r\n";
}

// What goes out after the head: half the body for the cut endings (as one
// chunk, without the last one, for the chunked cut).
std::string sent_body(const HttpResponse& response) {
    switch (response.ending) {
    case HttpResponse::Ending::CutHalfway:
    case HttpResponse::Ending::CutWithoutLength:
        return response.body.substr(0, response.body.size() / 2);
    case HttpResponse::Ending::CutChunked: {
        const std::string half = response.body.substr(0, response.body.size() / 2);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", half.size());
        return size + half + "\r\n";
    }
    default:
        return response.body;
    }
}

constexpr char GZIP_HEADER[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff";
constexpr size_t GZIP_HEADER_SIZE = 10;

}  // namespace

std::string GzipRepeated(char byte, size_t count) {
    constexpr size_t LONGEST_MATCH = 258;
    constexpr uint32_t LONGEST_MATCH_CODE = 0xC5;  // length symbol 285, 8 bits
    const unsigned char value = static_cast<unsigned char>(byte);
    BitWriter deflate;
    // Block header fields go least significant bit first.
    deflate.field(1, 1);  // the last block
    deflate.field(1, 2);  // fixed Huffman codes
    size_t left = count;
    // One literal comes first so the matches have a byte before them to copy; a count of 0 writes
    // only the end of block.
    if (left > 0) {
        put_literal(deflate, value);
        --left;
    }
    // Each match copies 258 bytes from one back, an overlapping copy that repeats the byte. A
    // count of 600 gives one literal, two matches (516 bytes) and 83 literals.
    for (; left >= LONGEST_MATCH; left -= LONGEST_MATCH) {
        deflate.code(LONGEST_MATCH_CODE, 8);
        deflate.code(0, 5);  // distance 1: the byte before
    }
    for (; left > 0; --left) put_literal(deflate, value);
    deflate.code(0, 7);  // end of block
    std::string out(GZIP_HEADER, GZIP_HEADER_SIZE);
    out += deflate.finish();
    // The trailer holds the CRC of the uncompressed bytes and their count modulo 2^32.
    append_little_endian(out, crc32_of_repeated(value, count), 4);
    append_little_endian(out, static_cast<uint32_t>(count), 4);
    return out;
}

std::string GzipStored(const std::string& bytes) {
    constexpr size_t MAX_STORED_BLOCK = 65535;
    std::string out(GZIP_HEADER, GZIP_HEADER_SIZE);
    size_t offset = 0;
    // do-while, so that empty input still gets the one final block a deflate stream must end with.
    do {
        // 70000 bytes become blocks of 65535 and 4465, and only the second is marked last.
        const size_t length = std::min(MAX_STORED_BLOCK, bytes.size() - offset);
        const bool last = offset + length == bytes.size();
        // Since a stored block is byte-aligned, its header byte holds only the last-block bit,
        // type 0 and padding.
        out += static_cast<char>(last ? 1 : 0);
        append_little_endian(out, static_cast<uint32_t>(length), 2);
        // NLEN, the one's complement of the length, follows it.
        append_little_endian(out, static_cast<uint32_t>(~length & 0xFFFF), 2);
        out.append(bytes, offset, length);
        offset += length;
    } while (offset < bytes.size());
    append_little_endian(out, crc32_of(bytes), 4);
    append_little_endian(out, static_cast<uint32_t>(bytes.size()), 4);
    return out;
}

HttpServer::HttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("http test server: no socket");
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // The socket is closed before throwing, since no destructor runs for a constructor that
    // throws.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("http test server: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, once listen_fd_ and port_ are set, because Run uses them.
    thread_ = std::thread([this] { Run(); });
}

HttpServer::~HttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting stopping_ under the mutex keeps the wait predicate from missing it.
        stopping_ = true;
    }
    // Wakes a connection held in WaitForRelease; Run sees the flag within one 50 ms poll step.
    released_changed_.notify_all();
    // Joining before the close keeps the thread from polling a closed descriptor.
    thread_.join();
    ::close(listen_fd_);
}

std::string HttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::Serve(const std::string& path, HttpResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier response for the path; a connection being served keeps the copy it
    // took.
    responses_[path] = std::move(response);
}

void HttpServer::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing in this file clears released_, so once it is set every later held response goes
        // through at once.
        released_ = true;
    }
    released_changed_.notify_all();
}

int HttpServer::RequestCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // find rather than operator[], so asking about an unrequested path gives 0 without adding it.
    const auto found = request_counts_.find(path);
    return found == request_counts_.end() ? 0 : found->second;
}

int HttpServer::TotalRequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : request_counts_) total += count;
    return total;
}

// Polls the listener in short steps so that the destructor's stop is seen.
void HttpServer::Run() {
    // Connections are served one after another, so a held, trickled, endless or silent response
    // delays every later request.
    while (!Stopping()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, POLL_STEP_MS) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        ServeConnection(fd);
        ::close(fd);
    }
}

bool HttpServer::WaitForRelease() {
    std::unique_lock<std::mutex> lock(mutex_);
    // True only when released before RELEASE_WAIT_MS passes and the server is not stopping; a stop
    // during the wait makes it false.
    return released_changed_.wait_for(lock, std::chrono::milliseconds(RELEASE_WAIT_MS),
                                      [this] { return released_ || stopping_; }) &&
           !stopping_;
}

bool HttpServer::Stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

// A byte at a time, until the body is sent, the client goes or the server stops.
void HttpServer::Trickle(int fd, const std::string& body) {
    for (char byte : body) {
        // Stopping is checked before every byte, so the destructor waits at most about one
        // TRICKLE_STEP_MS for this loop.
        if (Stopping()) return;
        if (!send_bytes(fd, &byte, 1)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(TRICKLE_STEP_MS));
    }
}

// The body again and again, until the client goes, the server stops or the limit passes.
void HttpServer::SendEndlessly(int fd, const std::string& body) {
    // sent counts bytes handed to send_bytes. An empty body sends nothing instead of looping
    // without progress, and ENDLESS_MAX_BYTES caps a client that keeps reading.
    for (size_t sent = 0; !body.empty() && sent < ENDLESS_MAX_BYTES && !Stopping(); sent += body.size()) {
        if (!send_bytes(fd, body.data(), body.size())) return;
    }
}

// Until the client closes its end, the server stops, or the limit passes.
void HttpServer::StaySilent(int fd) {
    // Nothing is sent. Incoming bytes are read and dropped, and a recv of 0 or an error means the
    // client has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SILENT_WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Stopping()) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, POLL_STEP_MS) <= 0) continue;
        char buffer[512];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

void HttpServer::ServeConnection(int fd) {
    const std::string path = requested_path(read_request_head(fd));
    HttpResponse response;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every request is counted, including unknown paths and the empty path of a non-GET
        // request.
        ++request_counts_[path];
        const auto found = responses_.find(path);
        if (found != responses_.end()) {
            // The copy lets the response be sent without holding the mutex.
            response = found->second;
        } else {
            response.status = 404;
            response.body = "no such file";
        }
    }
    // A silent response sends not even a head.
    if (response.ending == HttpResponse::Ending::Silent) {
        StaySilent(fd);
        return;
    }
    const std::string head = response_head(response);
    // The head goes out before any hold, so a held client has the status and headers while the
    // body waits.
    if (!send_bytes(fd, head.data(), head.size())) return;
    if (response.held && !WaitForRelease()) return;
    if (response.ending == HttpResponse::Ending::Trickle) {
        Trickle(fd, response.body);
        return;
    }
    if (response.ending == HttpResponse::Ending::Endless) {
        SendEndlessly(fd, response.body);
        return;
    }
    const std::string body = sent_body(response);
    // The final send's result is not needed, since the connection closes either way.
    send_bytes(fd, body.data(), body.size());
}

}  // namespace test_support
