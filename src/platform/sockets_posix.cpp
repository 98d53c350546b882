/*
 * Implements the socket layer on BSD sockets. The listen and connect functions build an address,
 * open a close-on-exec descriptor and hold it in a Socket, so each early return closes it. The
 * other functions borrow a Handle and leave its ownership alone. Errors stay in errno, so
 * last_error() and would_block() must be asked before another call overwrites it; listeners copy
 * it into ListenFailure instead.
 */
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace platform::sockets {

namespace {

int fd_of(Handle socket)
{
    return static_cast<int>(socket);
}

} // namespace

// The handle is cleared as it is passed on, so a second close() or the destructor cannot close a
// descriptor number that has since been reused.
void Socket::close() noexcept
{
    if (handle_ != none)
        ::close(fd_of(std::exchange(handle_, none)));
}

int last_error() noexcept
{
    return errno;
}

namespace {

// Binds a fresh socket to the address and listens; an empty socket and the failing step otherwise.
Socket bound_and_listening(Socket socket, const sockaddr* address, socklen_t length, ListenFailure& failure,
                           int backlog)
{
    // errno is stored before the return, since destroying `socket` closes the descriptor and may
    // change it.
    if (::bind(fd_of(socket.get()), address, length) != 0) {
        failure = {ListenFailure::bind, errno};
        return Socket();
    }
    if (::listen(fd_of(socket.get()), backlog) != 0) {
        failure = {ListenFailure::listen, errno};
        return Socket();
    }
    return socket;
}

} // namespace

Socket listen_on(const std::string& numeric_address, int port, ListenFailure& failure, int backlog)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // Both pointers view the same storage, and the family set in either branch is read back as
    // ss_family below. A failed IPv4 parse leaves the way open for IPv6.
    if (inet_pton(AF_INET, numeric_address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, numeric_address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        failure = {ListenFailure::bad_address, 0};
        return Socket();
    }
    Socket socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        failure = {ListenFailure::socket, errno};
        return Socket();
    }
    int yes = 1;
    // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
    setsockopt(fd_of(socket.get()), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Without this a listener on "::" could also claim the IPv4 side of the port, depending on the
    // system's setting.
    if (storage.ss_family == AF_INET6)
        setsockopt(fd_of(socket.get()), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    return bound_and_listening(std::move(socket), reinterpret_cast<sockaddr*>(&storage), length, failure, backlog);
}

namespace {

// The path must fit with its closing zero: where sun_path has 108 bytes, 107 is the longest. A
// longer one is refused, as a cut path would name another file.
bool local_address(const std::filesystem::path& path, sockaddr_un& address)
{
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    text.copy(address.sun_path, text.size());
    address.sun_path[text.size()] = '\0';
    return true;
}

} // namespace

Socket listen_local(const std::filesystem::path& path, ListenFailure& failure, int backlog)
{
    sockaddr_un address{};
    if (!local_address(path, address)) {
        failure = {ListenFailure::bad_address, 0};
        return Socket();
    }
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        failure = {ListenFailure::socket, errno};
        return Socket();
    }
    struct stat info
    {
    };
    // bind() fails if the name exists, so an old socket file has to go first. lstat() does not
    // follow a symbolic link, so a link stays in place and bind() then reports the name as taken.
    if (::lstat(address.sun_path, &info) == 0 && S_ISSOCK(info.st_mode))
        ::unlink(address.sun_path);
    return bound_and_listening(std::move(socket), reinterpret_cast<sockaddr*>(&address), sizeof address, failure,
                               backlog);
}

Socket connect_local(const std::filesystem::path& path) noexcept
{
    sockaddr_un address{};
    if (!local_address(path, address))
        return Socket();
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return socket;
    int result = 0;
    // A signal can interrupt the wait for a place in the listener's queue, so the call is made
    // again with the same socket.
    do {
        result = ::connect(fd_of(socket.get()), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return Socket();
    return socket;
}

// The uid comes from the kernel, not from anything the peer sends. An error or an answer of
// unexpected size counts as a different user.
bool peer_is_same_user(Handle socket) noexcept
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return false;
    return peer.uid == ::getuid();
}

// Useful after listen_on() with port 0, when only the system knows the number. The port is stored
// in network byte order, hence ntohs.
int local_port(Handle socket) noexcept
{
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

Socket accept_from(Handle listener) noexcept
{
    for (;;) {
        // The accepted descriptor does not inherit close-on-exec from the listener, so the flag is
        // given here, in one step with the accept.
        int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        return fd < 0 ? Socket() : Socket(fd);
    }
}

Socket connect_loopback(int port) noexcept
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // INADDR_LOOPBACK is in host byte order and needs htonl, just as the port needs htons.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_of(socket.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Socket();
    return socket;
}

// A receive time-out also comes back as -1, with errno set so that would_block() is true.
std::ptrdiff_t receive(Handle socket, char* data, std::size_t size) noexcept
{
    for (;;) {
        ssize_t got = ::recv(fd_of(socket), data, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 ? -1 : static_cast<std::ptrdiff_t>(got);
    }
}

// May send less than `size`; the caller goes on from the returned count. MSG_NOSIGNAL turns
// SIGPIPE into an EPIPE error for this call alone.
std::ptrdiff_t send(Handle socket, const char* data, std::size_t size) noexcept
{
    for (;;) {
        ssize_t sent = ::send(fd_of(socket), data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        return sent < 0 ? -1 : static_cast<std::ptrdiff_t>(sent);
    }
}

// Means something only directly after a failed call, as success does not reset errno. POSIX allows
// the two codes to differ, so both are tested.
bool would_block() noexcept
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

void shut_down(Handle socket, Direction direction) noexcept
{
    ::shutdown(fd_of(socket), direction == Direction::receiving ? SHUT_RD
                              : direction == Direction::sending ? SHUT_WR
                                                                : SHUT_RDWR);
}

void set_non_blocking(Handle socket) noexcept
{
    // The present flags are read first because F_SETFL replaces the whole set.
    int flags = fcntl(fd_of(socket), F_GETFL);
    if (flags >= 0)
        fcntl(fd_of(socket), F_SETFL, flags | O_NONBLOCK);
}

void set_no_delay(Handle socket) noexcept
{
    // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for earlier
    // data to be acknowledged.
    int yes = 1;
    setsockopt(fd_of(socket), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void set_io_timeouts(Handle socket, std::chrono::milliseconds limit) noexcept
{
    timeval value{};
    // Split into seconds and microseconds: 1500 ms become 1 s and 500000 µs. A limit of zero means
    // no time-out to the system.
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

void reset_on_close(Handle socket) noexcept
{
    // Lingering switched on with a time of zero makes close() discard unsent data and send RST.
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

int poll(PollEntry* entries, std::size_t count, std::chrono::milliseconds timeout) noexcept
{
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        // poll() skips negative descriptors, so an entry holding `none` takes no part and is never
        // ready.
        fds[i].fd = fd_of(entries[i].socket);
        fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) | (entries[i].want_write ? POLLOUT : 0));
    }
    // Any negative timeout becomes -1, poll's sign for waiting without limit.
    int limit = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    for (;;) {
        int ready = ::poll(fds.data(), fds.size(), limit);
        if (ready < 0 && errno == EINTR)
            continue;
        // The flags are rewritten for every entry, and cleared after a time-out or failure, so
        // none is left from an earlier call. Hang-ups and errors show in revents without being
        // asked for, so `ready` can be true while `readable` is false.
        for (std::size_t i = 0; i < count; ++i) {
            entries[i].readable = ready > 0 && (fds[i].revents & POLLIN) != 0;
            entries[i].ready = ready > 0 && fds[i].revents != 0;
        }
        return ready;
    }
}

// On failure nothing has been opened yet, so the throw leaves nothing to close.
WakePair::WakePair()
{
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair: " + platform::error_text(errno));
    read_ = Socket(pair[0]);
    write_ = Socket(pair[1]);
}

// Ends the sending side rather than writing a byte: the other end then sees end of stream, which
// no read can use up, so every polling thread wakes. Further calls change nothing.
void WakePair::signal() noexcept
{
    ::shutdown(fd_of(write_.get()), SHUT_WR);
}

// The signal mask belongs to the thread. Threads started from this one afterwards inherit it;
// threads already running must call this themselves.
void quiet_broken_pipe() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace platform::sockets
