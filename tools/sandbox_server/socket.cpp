/*
 * Carries bytes for the sandbox server over TCP, with or without TLS. A Listener binds in its
 * constructor, and accept() hands out one Connection per peer until wake() ends it. On a TLS
 * connection handshake() has to succeed before read_some() and write_all() can move data; finish()
 * or abandon() then ends the exchange. interrupt() may come from another thread: it sets a flag
 * and shuts the socket down, but leaves closing to the other methods and the destructor.
 */
#include "sandbox_server/detail/socket.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace sandbox_server::detail {

namespace net = platform::sockets;

namespace {

// Bounds a peer that stops sending or reading in the middle of an exchange.
constexpr std::chrono::milliseconds IO_TIMEOUT{15000};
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
    return platform::error_text(code) + " (" + std::to_string(code) + ")";
}

// Reads the queue to its end, because entries left behind would affect a later SSL_get_error() on
// the same thread. Several entries are joined in the order they occurred.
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

// Waits until the socket has input; false after `limit` or on a failure.
bool wait_readable(net::Handle socket, std::chrono::milliseconds limit)
{
    net::PollEntry entry{socket, true};
    return net::poll(&entry, 1, limit) > 0;
}

} // namespace

// ---- Connection ------------------------------------------------------------------------------------

struct Connection::State
{
    std::mutex fd_mutex; // guards closing against interrupt() from another thread
    // An empty socket means closed: read_some() and write_all() then fail, and finish() and
    // abandon() do nothing.
    net::Socket fd;
    // Null on a plain connection, which is how the methods choose their path. SSL_set_fd() does
    // not pass on ownership, so SSL_free() leaves closing the socket to fd.
    std::unique_ptr<SSL, SslFree> ssl;
    std::atomic<bool> interrupted{false};

    ~State() { close_fd(); }

    // The lock keeps interrupt() from shutting down a handle that is just being closed and whose
    // number the system may already have given to another socket.
    void close_fd() noexcept
    {
        std::lock_guard lock(fd_mutex);
        fd.close();
    }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() = default;

// Kept apart from accept(), so taking new connections does not wait for a slow peer to negotiate.
// A plain connection succeeds at once.
bool Connection::handshake()
{
    if (!state_->ssl)
        return true;
    if (SSL_accept(state_->ssl.get()) == 1)
        return true;
    // OpenSSL's error queue belongs to the thread, not the connection, so a failure here must not
    // linger for the next connection served on it.
    ERR_clear_error();
    return false;
}

// Gives the number of bytes read, 0 when a TLS peer has ended the stream, and -1 on a timeout, a
// failure or an interrupt. A plain connection passes on the result of net::receive(). The limit
// applies to each wait, so it starts afresh when the loop goes round.
std::ptrdiff_t Connection::read_some(char* data, std::size_t size, std::chrono::milliseconds limit)
{
    State& s = *state_;
    for (;;) {
        if (s.interrupted || !s.fd)
            return -1;
        // Bytes that OpenSSL has already decrypted are invisible to poll. If a record of 16384
        // bytes is read with a 4096-byte buffer, 12288 wait inside OpenSSL, and polling could sit
        // out the whole limit although data is there.
        bool buffered = s.ssl && SSL_pending(s.ssl.get()) > 0;
        if (!buffered && !wait_readable(s.fd.get(), limit))
            return -1;
        if (!s.ssl)
            return net::receive(s.fd.get(), data, size);
        // SSL_read() takes an int, so a larger buffer is capped before the cast.
        int got = SSL_read(s.ssl.get(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (got > 0)
            return got;
        // Has to run before the queue is cleared, since it looks at the queue to classify the
        // failure.
        int error = SSL_get_error(s.ssl.get(), got);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            continue; // a record that was no application data (a ticket, a key update)
        return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
}

// True once everything is handed to the socket or OpenSSL, and at once for empty input. After
// false, part of the bytes may already have gone out, so the reply cannot simply be sent again.
bool Connection::write_all(std::string_view bytes)
{
    State& s = *state_;
    while (!bytes.empty()) {
        if (s.interrupted || !s.fd)
            return false;
        // Pieces of at most 1 MiB fit the int of SSL_write() and let the loop notice an interrupt
        // between them: 2.5 MiB goes out over TLS in three calls.
        std::size_t piece = std::min<std::size_t>(bytes.size(), 1 << 20);
        if (!s.ssl) {
            std::ptrdiff_t sent = net::send(s.fd.get(), bytes.data(), piece);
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

// Closing a TCP socket with unread input can reset the connection and destroy a reply still on its
// way. So the sending side is shut first, input is drained for up to LINGER_MS, and then the
// socket is closed.
void Connection::finish() noexcept
{
    State& s = *state_;
    if (!s.fd)
        return;
    // close_notify must go out while sending is still possible. This single call does not wait for
    // the peer's own; the loop below swallows it unread.
    if (s.ssl && !s.interrupted) {
        SSL_shutdown(s.ssl.get());
        ERR_clear_error();
    }
    net::shut_down(s.fd.get(), net::Direction::sending);
    // Whatever the peer still sends is read and dropped until it hangs up.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINGER_MS);
    char sink[16384];
    for (;;) {
        // Measured against one deadline, so a peer that keeps sending cannot prolong the close:
        // after 400 ms the next wait lasts at most 600.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (s.interrupted || left.count() <= 0 || !wait_readable(s.fd.get(), left))
            break;
        if (net::receive(s.fd.get(), sink, sizeof sink) <= 0)
            break;
    }
    s.close_fd();
}

// Ends without close_notify and without draining. The reset option has to be set before the close
// it affects.
void Connection::abandon(bool reset) noexcept
{
    State& s = *state_;
    if (!s.fd)
        return;
    if (reset)
        net::reset_on_close(s.fd.get());
    s.close_fd();
}

void Connection::interrupt() noexcept
{
    State& s = *state_;
    // Set before the shutdown, so a thread that wakes from its wait finds the flag on its next
    // check.
    s.interrupted = true;
    std::lock_guard lock(s.fd_mutex);
    if (s.fd)
        net::shut_down(s.fd.get(), net::Direction::both);
}

// ---- Listener --------------------------------------------------------------------------------------

struct Listener::State
{
    net::Socket fd;
    net::WakePair wake;
    int port = 0;
    std::unique_ptr<SSL_CTX, SslCtxFree> tls;
    // Stays set once wake() has run, so later calls of accept() return null at once.
    std::atomic<bool> woken{false};
};

// Throws when binding or the TLS setup fails. state_ is complete by then, so its destructor
// releases whatever was already opened.
Listener::Listener(const std::string& host, int port, const std::optional<TlsFiles>& tls)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    std::string address = host;
    // Takes the brackets off an IPv6 address, so "[::1]" becomes "::1".
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    bool lower_localhost = address.size() == 9;
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'L' is 0x4C and becomes 0x6C.
    // The length test beforehand keeps the index in range.
    for (std::size_t i = 0; lower_localhost && i < 9; ++i)
        lower_localhost = (address[i] | 0x20) == "localhost"[i];
    if (lower_localhost)
        address = "127.0.0.1";

    net::ListenFailure failure;
    s.fd = net::listen_on(address, port, failure);
    if (!s.fd) {
        switch (failure.step) {
        case net::ListenFailure::bad_address:
            throw std::runtime_error("주소를 알아볼 수 없습니다: " + host);
        case net::ListenFailure::socket:
            throw std::runtime_error("소켓을 만들지 못했습니다: " + os_text(failure.code));
        case net::ListenFailure::bind:
            throw std::runtime_error("주소 " + host + ":" + std::to_string(port) +
                                     "에 묶지 못했습니다: " + os_text(failure.code));
        case net::ListenFailure::listen:
            throw std::runtime_error("연결을 기다리지 못했습니다: " + os_text(failure.code));
        }
    }
    // Read back from the socket rather than copied from the argument, so port() reports what was
    // really bound.
    s.port = net::local_port(s.fd.get());

    // Certificate and key are loaded here, so a wrong file stops the start instead of the first
    // handshake.
    if (tls) {
        s.tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!s.tls)
            throw std::runtime_error("TLS를 준비하지 못했습니다: " + openssl_text());
        SSL_CTX_set_min_proto_version(s.tls.get(), TLS1_2_VERSION);
        // A peer that hangs up without close_notify has simply ended the connection.
        SSL_CTX_set_options(s.tls.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (SSL_CTX_use_certificate_chain_file(s.tls.get(), platform::path_to_utf8(tls->cert).c_str()) != 1)
            throw std::runtime_error("인증서 파일을 쓸 수 없습니다(" + platform::path_to_utf8(tls->cert) +
                                     "): " + openssl_text());
        if (SSL_CTX_use_PrivateKey_file(s.tls.get(), platform::path_to_utf8(tls->key).c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("키 파일을 쓸 수 없습니다(" + platform::path_to_utf8(tls->key) +
                                     "): " + openssl_text());
        if (SSL_CTX_check_private_key(s.tls.get()) != 1)
            throw std::runtime_error("인증서와 키가 짝이 아닙니다: " + openssl_text());
    }
}

Listener::~Listener() = default;

int Listener::port() const noexcept
{
    return state_->port;
}

// Blocks until a peer connects or wake() is called; null means woken. Failures with a single
// connection are skipped and the wait goes on.
std::unique_ptr<Connection> Listener::accept()
{
    State& s = *state_;
    while (!s.woken) {
        net::PollEntry entries[2] = {{s.fd.get(), true}, {s.wake.read_end(), true}};
        int ready = net::poll(entries, 2, std::chrono::milliseconds(-1));
        // Waking takes precedence, even if a peer is waiting at the same moment.
        if (s.woken || entries[1].ready)
            return nullptr;
        if (ready <= 0 || !entries[0].readable)
            continue;
        net::Socket fd = net::accept_from(s.fd.get());
        if (!fd) {
            // Out of descriptors and the like: give the process a moment instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Set before the handshake, which reads from the socket too and would otherwise wait
        // without bound on a silent peer.
        net::set_io_timeouts(fd.get(), IO_TIMEOUT);
        net::set_no_delay(fd.get());
        auto state = std::make_unique<Connection::State>();
        state->fd = std::move(fd);
        if (s.tls) {
            state->ssl.reset(SSL_new(s.tls.get()));
            // OpenSSL keeps a Winsock SOCKET in its int: the values fit.
            if (!state->ssl || SSL_set_fd(state->ssl.get(), static_cast<int>(state->fd.get())) != 1) {
                ERR_clear_error();
                continue; // the state's destructor closes the socket
            }
        }
        return std::make_unique<Connection>(std::move(state));
    }
    return nullptr;
}

void Listener::wake() noexcept
{
    // The flag comes before the signal, so accept() finds it set when the signal wakes it.
    state_->woken = true;
    state_->wake.signal();
}

void quiet_broken_pipe() noexcept
{
    // The qualifier matters: without it the function would call itself.
    net::quiet_broken_pipe();
}

} // namespace sandbox_server::detail
