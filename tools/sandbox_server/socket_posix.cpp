/*
 * Implements the sandbox server's connections on POSIX sockets, with OpenSSL on top when
 * certificate files are given. The Listener resolves and binds its address, then accept() polls
 * the listening socket together with a pipe, so that wake() can end the wait from another thread.
 * Each accepted descriptor moves into a Connection, whose methods test for an SSL object to choose
 * between plain and TLS calls. The descriptor is closed under a mutex shared with interrupt(), and
 * -1 marks it closed from then on. System calls cut short by a signal are repeated rather than
 * treated as failures.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "sandbox_server/detail/socket.hpp"

namespace sandbox_server::detail {

namespace {

// Bounds a peer that stops sending or reading in the middle of an exchange.
constexpr int IO_TIMEOUT_SECONDS = 15;
// How long an orderly close waits for the peer to read the reply and hang up.
constexpr int LINGER_MS = 1000;

struct SslCtxFree
{
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslFree
{
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

std::string os_text(int code)
{
    return std::system_category().message(code) + " (" + std::to_string(code) + ")";
}

// ERR_get_error() removes each entry it returns, so the queue is empty afterwards. The fallback
// text covers failures for which OpenSSL recorded nothing.
std::string openssl_text()
{
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown OpenSSL failure" : text;
}

// The timeouts also bound the reads and writes OpenSSL makes on this descriptor. TCP_NODELAY sends
// small writes at once instead of holding them until earlier data is acknowledged.
void set_timeouts(int fd)
{
    timeval limit{};
    limit.tv_sec = IO_TIMEOUT_SECONDS;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Waits until the socket has input; false after `limit` or on a failure.
bool wait_readable(int fd, std::chrono::milliseconds limit)
{
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        // A hang-up or socket error also counts as ready, even though only POLLIN was asked for;
        // the read that follows then reports it. After a signal the wait starts again with the
        // full limit.
        int ready = poll(&entry, 1, static_cast<int>(limit.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

} // namespace

// ---- Connection ------------------------------------------------------------------------------------

struct Connection::State
{
    std::mutex fd_mutex; // guards closing against interrupt() from another thread
    int fd = -1;
    // SSL_set_fd() sets up its socket BIO without ownership, so freeing this does not close fd a
    // second time.
    std::unique_ptr<SSL, SslFree> ssl;
    std::atomic<bool> interrupted{false};

    ~State() { close_fd(); }

    // May run more than once, for instance in finish() and again in the destructor. Setting -1
    // prevents a second close, which could hit a descriptor another thread has since been given
    // under the same number.
    void close_fd() noexcept
    {
        std::lock_guard lock(fd_mutex);
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() = default;

// On a TLS connection this must succeed before data is read or written. A false result leaves the
// socket open for the caller to abandon.
bool Connection::handshake()
{
    if (!state_->ssl)
        return true;
    if (SSL_accept(state_->ssl.get()) == 1)
        return true;
    ERR_clear_error();
    return false;
}

// Positive is a byte count, 0 the peer's end of stream, and -1 a timeout, failure or interrupt. It
// may return fewer bytes than asked for, so a caller that needs a fixed amount has to loop.
std::ptrdiff_t Connection::read_some(char* data, std::size_t size, std::chrono::milliseconds limit)
{
    State& s = *state_;
    for (;;) {
        if (s.interrupted || s.fd < 0)
            return -1;
        // A TLS record is decrypted as a whole, so the rest of it can sit in OpenSSL while the
        // socket itself has nothing to read. Waiting then would stall on data that has already
        // arrived.
        bool buffered = s.ssl && SSL_pending(s.ssl.get()) > 0;
        if (!buffered && !wait_readable(s.fd, limit))
            return -1;
        if (!s.ssl) {
            ssize_t got = ::recv(s.fd, data, size, 0);
            // Going round again also repeats the check for an interrupt.
            if (got < 0 && errno == EINTR)
                continue;
            return got < 0 ? -1 : static_cast<std::ptrdiff_t>(got);
        }
        int got = SSL_read(s.ssl.get(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (got > 0)
            return got;
        int error = SSL_get_error(s.ssl.get(), got);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            continue; // a record that was no application data (a ticket, a key update)
        // Zero return means the TLS stream has ended. Because of SSL_OP_IGNORE_UNEXPECTED_EOF, set
        // in the Listener, that includes a peer that closed without close_notify.
        return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
}

// A peer that stops reading fills the send buffer; once no more fits for IO_TIMEOUT_SECONDS, the
// send fails and this returns false.
bool Connection::write_all(std::string_view bytes)
{
    State& s = *state_;
    while (!bytes.empty()) {
        if (s.interrupted || s.fd < 0)
            return false;
        std::size_t piece = std::min<std::size_t>(bytes.size(), 1 << 20);
        if (!s.ssl) {
            // send() may take less than the whole piece: if it accepts 300000 of 1048576 bytes,
            // the next round starts at byte 300000. MSG_NOSIGNAL turns a vanished peer into an
            // EPIPE error instead of a SIGPIPE that would end the process.
            ssize_t sent = ::send(s.fd, bytes.data(), piece, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else {
            int sent = SSL_write(s.ssl.get(), bytes.data(), static_cast<int>(piece));
            if (sent <= 0) {
                ERR_clear_error();
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    return true;
}

// For a reply that was sent in full. Shutting down the sending side tells the peer that nothing
// more follows; reading on until it hangs up avoids the reset that unread input can cause at
// close().
void Connection::finish() noexcept
{
    State& s = *state_;
    if (s.fd < 0)
        return;
    // Goes before SHUT_WR, after which close_notify could no longer be sent.
    if (s.ssl && !s.interrupted) {
        SSL_shutdown(s.ssl.get());
        ERR_clear_error();
    }
    ::shutdown(s.fd, SHUT_WR);
    // Whatever the peer still sends is read and dropped until it hangs up.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINGER_MS);
    char sink[16384];
    for (;;) {
        // The time left shrinks with each round and is cut to whole milliseconds, so less than 1
        // ms left ends the loop.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (s.interrupted || left.count() <= 0 || !wait_readable(s.fd, left))
            break;
        ssize_t got = ::recv(s.fd, sink, sizeof sink, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
    }
    s.close_fd();
}

void Connection::abandon(bool reset) noexcept
{
    State& s = *state_;
    if (s.fd < 0)
        return;
    if (reset) {
        // Lingering switched on with a time of zero makes close() discard unsent data and send a
        // reset, so the peer sees a broken connection and not a regular end.
        linger hard{};
        hard.l_onoff = 1;
        hard.l_linger = 0;
        setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    s.close_fd();
}

// shutdown() wakes a thread blocked in poll() or recv() on this socket, which close() does not
// reliably do. The descriptor stays open, so that thread never works on a number that has been
// reused.
void Connection::interrupt() noexcept
{
    State& s = *state_;
    s.interrupted = true;
    std::lock_guard lock(s.fd_mutex);
    if (s.fd >= 0)
        ::shutdown(s.fd, SHUT_RDWR);
}

// ---- Listener --------------------------------------------------------------------------------------

struct Listener::State
{
    int fd = -1;
    // The two ends of a pipe: accept() polls the reading end, and wake() writes to the other.
    int wake_read = -1;
    int wake_write = -1;
    int port = 0;
    std::unique_ptr<SSL_CTX, SslCtxFree> tls;
    std::atomic<bool> woken{false};

    // Also runs when the Listener's constructor throws halfway; descriptors not yet opened are
    // still -1 and are skipped.
    ~State()
    {
        for (int descriptor : {fd, wake_read, wake_write})
            if (descriptor >= 0)
                ::close(descriptor);
    }
};

Listener::Listener(const std::string& host, int port, const std::optional<TlsFiles>& tls)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    std::string address = host;
    // An IPv6 address may come in brackets, as in a URL, but inet_pton() does not take them.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    bool lower_localhost = address.size() == 9;
    // Compares without regard to case. The name needs this special treatment because inet_pton()
    // reads numeric addresses and looks nothing up; it stands for the IPv4 loopback alone, not for
    // ::1.
    for (std::size_t i = 0; lower_localhost && i < 9; ++i)
        lower_localhost = (address[i] | 0x20) == "localhost"[i];
    if (lower_localhost)
        address = "127.0.0.1";

    // One zeroed buffer serves both address families. Whichever parse succeeds sets the family and
    // the length that bind() needs.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        throw std::runtime_error("주소를 알아볼 수 없습니다: " + host);
    }

    s.fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0)
        throw std::runtime_error("소켓을 만들지 못했습니다: " + os_text(errno));
    // Lets a restarted server bind its port while old connections still sit in TIME_WAIT.
    int yes = 1;
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Keeps an IPv6 listener to IPv6, so binding "::" does not also claim the port for IPv4,
    // whatever the system's default.
    if (storage.ss_family == AF_INET6)
        setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        throw std::runtime_error("주소 " + host + ":" + std::to_string(port) + "에 묶지 못했습니다: " + os_text(errno));
    if (::listen(s.fd, 64) != 0)
        throw std::runtime_error("연결을 기다리지 못했습니다: " + os_text(errno));
    // With port 0 the kernel picks a free port at bind(), and getsockname() is the way to learn
    // which. The port field lies in a different structure for each family and is in network byte
    // order.
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    s.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    int pipe_ends[2];
    // Close-on-exec, as with the sockets, keeps a program started by this process from inheriting
    // the descriptors.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw std::runtime_error("내부 신호 통로를 만들지 못했습니다: " + os_text(errno));
    s.wake_read = pipe_ends[0];
    s.wake_write = pipe_ends[1];

    if (tls) {
        s.tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!s.tls)
            throw std::runtime_error("TLS를 준비하지 못했습니다: " + openssl_text());
        // Refuses peers that offer nothing newer than TLS 1.1.
        SSL_CTX_set_min_proto_version(s.tls.get(), TLS1_2_VERSION);
        // A peer that hangs up without close_notify has simply ended the connection.
        SSL_CTX_set_options(s.tls.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (SSL_CTX_use_certificate_chain_file(s.tls.get(), tls->cert.string().c_str()) != 1)
            throw std::runtime_error("인증서 파일을 쓸 수 없습니다(" + tls->cert.string() + "): " + openssl_text());
        if (SSL_CTX_use_PrivateKey_file(s.tls.get(), tls->key.string().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("키 파일을 쓸 수 없습니다(" + tls->key.string() + "): " + openssl_text());
        if (SSL_CTX_check_private_key(s.tls.get()) != 1)
            throw std::runtime_error("인증서와 키가 짝이 아닙니다: " + openssl_text());
    }
}

Listener::~Listener() = default;

int Listener::port() const noexcept
{
    return state_->port;
}

// Returns a connection whose TLS handshake is still to be done, or null after wake(). Trouble with
// one peer does not end the loop.
std::unique_ptr<Connection> Listener::accept()
{
    State& s = *state_;
    while (!s.woken) {
        // Built anew for each round. The timeout of -1 means no limit, so the pipe is what gets a
        // quiet listener out of poll().
        pollfd entries[2] = {{s.fd, POLLIN, 0}, {s.wake_read, POLLIN, 0}};
        int ready = poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (s.woken || (entries[1].revents & POLLIN))
            return nullptr;
        if (ready <= 0 || !(entries[0].revents & POLLIN))
            continue;
        // The flag is given here because Linux does not pass close-on-exec on from the listening
        // socket.
        int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors and the like: give the process a moment instead of spinning.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        set_timeouts(fd);
        auto state = std::make_unique<Connection::State>();
        // From here the state owns the descriptor, so leaving the loop body early closes it.
        state->fd = fd;
        if (s.tls) {
            state->ssl.reset(SSL_new(s.tls.get()));
            if (!state->ssl || SSL_set_fd(state->ssl.get(), fd) != 1) {
                ERR_clear_error();
                continue; // the state's destructor closes the socket
            }
        }
        return std::make_unique<Connection>(std::move(state));
    }
    return nullptr;
}

// The byte is not read back, so the pipe stays readable and several threads waiting in accept()
// all see it.
void Listener::wake() noexcept
{
    state_->woken = true;
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(state_->wake_write, &byte, 1);
}

// OpenSSL does its own writing, where write_all() cannot pass MSG_NOSIGNAL, so the signal is
// blocked instead and the write fails with an error. The mask covers the calling thread and
// threads it starts later, not those already running.
void quiet_broken_pipe() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace sandbox_server::detail
