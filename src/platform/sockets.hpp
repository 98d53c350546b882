#pragma once

// Loopback TCP sockets for the sandbox server and the tests' servers (the program itself talks
// HTTP through the platform's HTTP client, never through these), and the local sockets by which a
// second start of the window reaches the first on POSIX: one face over BSD sockets and Winsock.
// Handles are kept as std::intptr_t; none is -1. Never throws unless it says so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace platform::sockets {

using Handle = std::intptr_t;
constexpr Handle none = -1;

// A socket that closes itself. Move-only.
class Socket
{
public:
    Socket() noexcept = default;
    explicit Socket(Handle handle) noexcept : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, none)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    Handle get() const noexcept { return handle_; }
    Handle release() noexcept { return std::exchange(handle_, none); }
    explicit operator bool() const noexcept { return handle_ != none; }
    void close() noexcept;

private:
    Handle handle_ = none;
};

// The socket error of the calling thread's last failed call (errno / WSAGetLastError).
int last_error() noexcept;

// What failed when a listener could not be made, with the OS error number (0 for bad_address).
struct ListenFailure
{
    enum Step { bad_address, socket, bind, listen } step = bad_address;
    int code = 0;
};

// A listening socket on a numeric IPv4 or IPv6 address (IPv6 only for an IPv6 address), port 0
// for an ephemeral one. An empty socket with `failure` filled in when it cannot be made.
Socket listen_on(const std::string& numeric_address, int port, ListenFailure& failure, int backlog = 64);

// POSIX: a listening local (AF_UNIX) stream socket at `path`; a socket file left there by an
// earlier listener is replaced (the caller makes sure no live one uses the name), any other file
// is not. Windows: not offered, an empty socket with `failure` {socket, 0}.
Socket listen_local(const std::filesystem::path& path, ListenFailure& failure, int backlog = 8);

// POSIX: a connection to the local socket at `path`; empty on a failure and on Windows.
Socket connect_local(const std::filesystem::path& path) noexcept;

// Whether the peer of a local connection runs as this same user (POSIX: SO_PEERCRED); false when
// it cannot be told, and on Windows.
bool peer_is_same_user(Handle socket) noexcept;

// The local port of a bound socket; 0 when unknown.
int local_port(Handle socket) noexcept;

// The next connection of a listener; empty on a failure.
Socket accept_from(Handle listener) noexcept;

// A connection to 127.0.0.1:port; empty on a failure.
Socket connect_loopback(int port) noexcept;

// Bytes received (0 at the peer's end) or -1 on a failure or time-out. Interrupted calls are retried.
std::ptrdiff_t receive(Handle socket, char* data, std::size_t size) noexcept;

// Bytes sent or -1. A peer that has gone gives -1, never a signal.
std::ptrdiff_t send(Handle socket, const char* data, std::size_t size) noexcept;

// The last failure was "would block" on a non-blocking socket.
bool would_block() noexcept;

enum class Direction { receiving, sending, both };
void shut_down(Handle socket, Direction direction) noexcept;

void set_non_blocking(Handle socket) noexcept;
void set_no_delay(Handle socket) noexcept;
// Bounds each blocking receive and send.
void set_io_timeouts(Handle socket, std::chrono::milliseconds limit) noexcept;
// Closing then resets the connection (RST) instead of ending it in order.
void reset_on_close(Handle socket) noexcept;

struct PollEntry
{
    Handle socket = none;
    bool want_read = false;
    bool want_write = false;
    bool readable = false; // out: input (or a pending connection) is there
    bool ready = false;    // out: anything at all happened, an end or a failure too
};

// Waits until some entry is ready or `timeout` passes (negative: no limit). The count of ready
// entries, 0 after the time-out, -1 on a failure. Interrupted waits are retried.
int poll(PollEntry* entries, std::size_t count, std::chrono::milliseconds timeout) noexcept;

// Two connected sockets that wake polling threads: once signal() has run, the reading end is
// readable for good. Throws std::runtime_error when the pair cannot be made.
class WakePair
{
public:
    WakePair();
    Handle read_end() const noexcept { return read_.get(); }
    void signal() noexcept;

private:
    Socket read_;
    Socket write_;
};

// Writes to a peer that has gone then fail on the calling thread instead of ending the process
// (POSIX: SIGPIPE blocked on this thread, for TLS writes through OpenSSL's own calls too).
void quiet_broken_pipe() noexcept;

} // namespace platform::sockets
