/*
 * Implements the socket layer on Winsock. The functions that open sockets run started() first; the
 * rest work on a handle that exists only after that. raw() and own() translate between SOCKET and
 * Handle, so INVALID_SOCKET and `none` do not mix. Errors are kept per thread by Winsock and read
 * with WSAGetLastError(), not errno. Local sockets are not offered here, and WakePair is built
 * from a loopback connection.
 */
#include <stdexcept>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace platform::sockets {

namespace {

SOCKET raw(Handle socket)
{
    return static_cast<SOCKET>(socket);
}

// The failure value is mapped by name, so that Socket's test against `none` holds whatever number
// Winsock uses.
Handle own(SOCKET socket)
{
    return socket == INVALID_SOCKET ? none : static_cast<Handle>(socket);
}

// Winsock wants one WSAStartup per process before any call; it stays up until the process ends.
bool started() noexcept
{
    // A static local is initialised once even when several threads arrive together, and the
    // result, failure included, is kept for later calls.
    static const bool ok = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

} // namespace

// A SOCKET is not a file descriptor and needs closesocket(). The handle is cleared in the same
// expression, so it is closed once.
void Socket::close() noexcept
{
    if (handle_ != none)
        ::closesocket(raw(std::exchange(handle_, none)));
}

int last_error() noexcept
{
    return ::WSAGetLastError();
}

// Accepts numeric addresses only, IPv4 tried before IPv6. Each failure stores its step and code
// before the return, because closing the socket could change the thread's last error.
Socket listen_on(const std::string& numeric_address, int port, ListenFailure& failure, int backlog)
{
    // Must come before inet_pton(), which is itself a Winsock call and fails until WSAStartup has
    // run.
    if (!started()) {
        failure = {ListenFailure::socket, ::WSAGetLastError()};
        return Socket();
    }
    sockaddr_storage storage{};
    int length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, numeric_address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<u_short>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, numeric_address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<u_short>(port));
        length = sizeof *v6;
    } else {
        failure = {ListenFailure::bad_address, 0};
        return Socket();
    }
    // WSASocketW is used for its flag, which keeps child processes from inheriting the handle;
    // plain socket() has no such argument.
    Socket socket(
        own(::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!socket) {
        failure = {ListenFailure::socket, ::WSAGetLastError()};
        return Socket();
    }
    // Windows lets SO_REUSEADDR take over a port in use; exclusive use is what the POSIX flag means here.
    BOOL yes = TRUE;
    setsockopt(raw(socket.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (storage.ss_family == AF_INET6) {
        // Keeps an IPv6 listener off IPv4 traffic whatever the default is.
        DWORD only = 1;
        setsockopt(raw(socket.get()), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
    }
    if (::bind(raw(socket.get()), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        failure = {ListenFailure::bind, ::WSAGetLastError()};
        return Socket();
    }
    if (::listen(raw(socket.get()), backlog) != 0) {
        failure = {ListenFailure::listen, ::WSAGetLastError()};
        return Socket();
    }
    return socket;
}

// Tells which port the system chose after a bind to port 0; the WakePair constructor depends on
// this.
int local_port(Handle socket) noexcept
{
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (getsockname(raw(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// Needs no started() check, since a listener cannot have been made without it. INVALID_SOCKET
// turns into an empty Socket through own().
Socket accept_from(Handle listener) noexcept
{
    return Socket(own(::accept(raw(listener), nullptr, nullptr)));
}

// The window is found by its title on Windows; no local socket is needed, and Winsock's AF_UNIX
// could not tell who the peer is.
Socket listen_local(const std::filesystem::path&, ListenFailure& failure, int)
{
    // The step with code 0 says that no system call failed; the feature is simply not there.
    failure = {ListenFailure::socket, 0};
    return Socket();
}

Socket connect_local(const std::filesystem::path&) noexcept
{
    return Socket();
}

// With no way to identify a peer the answer is no, so a caller that admits only the same user
// admits nobody.
bool peer_is_same_user(Handle) noexcept
{
    return false;
}

// Blocks until the listener's queue has taken the connection or refused it; the other side need
// not have called accept yet.
Socket connect_loopback(int port) noexcept
{
    if (!started())
        return Socket();
    Socket socket(own(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!socket)
        return socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(raw(socket.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Socket();
    return socket;
}

std::ptrdiff_t receive(Handle socket, char* data, std::size_t size) noexcept
{
    // Winsock takes the length as an int. A size of 3 GiB (0xC0000000) would turn negative in the
    // cast, so a call handles at most 0x40000000 bytes and returns how many it received.
    int piece = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    int got = ::recv(raw(socket), data, piece, 0);
    return got == SOCKET_ERROR ? -1 : got;
}

// Sends at most 0x40000000 bytes a call, and possibly fewer than asked, so the caller has to
// continue from the returned count.
std::ptrdiff_t send(Handle socket, const char* data, std::size_t size) noexcept
{
    int piece = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    int sent = ::send(raw(socket), data, piece, 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

// Ask directly after the failed call: another Winsock call on this thread may replace the error.
bool would_block() noexcept
{
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

void shut_down(Handle socket, Direction direction) noexcept
{
    ::shutdown(raw(socket), direction == Direction::receiving ? SD_RECEIVE
                            : direction == Direction::sending ? SD_SEND
                                                              : SD_BOTH);
}

void set_non_blocking(Handle socket) noexcept
{
    // Any value other than zero switches non-blocking mode on for FIONBIO.
    u_long yes = 1;
    ::ioctlsocket(raw(socket), FIONBIO, &yes);
}

void set_no_delay(Handle socket) noexcept
{
    // Small writes go out at once instead of being gathered by Nagle's algorithm.
    BOOL yes = TRUE;
    setsockopt(raw(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void set_io_timeouts(Handle socket, std::chrono::milliseconds limit) noexcept
{
    // Winsock takes the limit as a DWORD of milliseconds, not a timeval.
    DWORD value = static_cast<DWORD>(limit.count());
    setsockopt(raw(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
    setsockopt(raw(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

void reset_on_close(Handle socket) noexcept
{
    // Zero linger time makes closesocket() drop unsent data and reset the connection.
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

int poll(PollEntry* entries, std::size_t count, std::chrono::milliseconds timeout) noexcept
{
    std::vector<WSAPOLLFD> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A socket of `none` is negative when WSAPoll looks at it, and such entries are skipped
        // with revents set to 0.
        fds[i].fd = raw(entries[i].socket);
        fds[i].events =
            static_cast<SHORT>((entries[i].want_read ? POLLRDNORM : 0) | (entries[i].want_write ? POLLWRNORM : 0));
    }
    INT limit = timeout.count() < 0 ? -1 : static_cast<INT>(timeout.count());
    int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), limit);
    for (std::size_t i = 0; i < count; ++i) {
        // POLLHUP counts as readable because WSAPoll can report the peer's orderly end that way.
        // The reading end of a WakePair relies on it: its signal is just such an end.
        entries[i].readable = ready > 0 && (fds[i].revents & (POLLRDNORM | POLLHUP)) != 0;
        entries[i].ready = ready > 0 && fds[i].revents != 0;
    }
    return ready == SOCKET_ERROR ? -1 : ready;
}

WakePair::WakePair()
{
    // Winsock has no socketpair: a loopback connection to a listener of our own, which then closes.
    ListenFailure failure;
    // Port 0 avoids a clash with ports in use, and the loopback address keeps the listener out of
    // reach of other machines.
    Socket listener = listen_on("127.0.0.1", 0, failure, 1);
    if (!listener)
        throw std::runtime_error("wake-up socket pair: " + platform::error_text(failure.code));
    // One thread can do both halves in turn: the connection completes in the listener's queue, and
    // accept_from() then collects it. Accepting first would block for ever.
    write_ = connect_loopback(local_port(listener.get()));
    if (!write_)
        throw std::runtime_error("wake-up socket pair: " + platform::error_text(::WSAGetLastError()));
    // If this throws, `write_` is already a complete member and closes itself. The listener closes
    // at the end of the constructor, while the accepted connection lives on.
    read_ = accept_from(listener.get());
    if (!read_)
        throw std::runtime_error("wake-up socket pair: " + platform::error_text(::WSAGetLastError()));
}

// Shuts down sending instead of writing a byte, so there is nothing a reader could drain and the
// wake-up lasts.
void WakePair::signal() noexcept
{
    ::shutdown(raw(write_.get()), SD_SEND);
}

void quiet_broken_pipe() noexcept
{
    // Winsock has no SIGPIPE: a write to a peer that has gone fails with an error already.
}

} // namespace platform::sockets
