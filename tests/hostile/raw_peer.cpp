/*
 * Runs a small HTTP server for tests: an accept thread polls the listener and gives each
 * connection its own thread, which does the TLS handshake if there is one, reads a single request
 * and hands control to the script. The script answers through PeerConnection, a view of the State
 * on that thread's stack, so it must not keep the reference after it returns. The atomic stopping_
 * ends the loops, and mutex_ guards open_fds_, which the serving threads and the destructor share.
 * Unless the script resets, the serving thread then closes in an orderly way.
 */
#include "hostile/raw_peer.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace hostile {

namespace net = platform::sockets;

namespace {

// How long a connection waits for the client before it gives up on it.
constexpr std::chrono::milliseconds SOCKET_TIMEOUT{3000};
// Checked before each read, so the data can pass it by up to one 16 KiB buffer. A request whose
// head has not ended by then never reaches the script.
constexpr std::size_t HEAD_LIMIT = 64 * 1024;

std::string openssl_text()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

} // namespace

struct RawPeer::Tls
{
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

struct PeerConnection::State
{
    net::Handle fd = net::none;
    SSL* ssl = nullptr;
    const std::atomic<bool>* stopping = nullptr;
    std::string request;
    bool ended = false;

    // Above 0 is the number of bytes read. For TLS, 0 means a close notice and -1 any other
    // failure, a timeout included.
    std::ptrdiff_t read_some(char* data, std::size_t size)
    {
        if (ssl != nullptr) {
            int got = SSL_read(ssl, data, static_cast<int>(size));
            return got > 0 ? got : (SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        return net::receive(fd, data, size);
    }
};

const std::string& PeerConnection::request() const
{
    return state_.request;
}

std::string PeerConnection::target() const
{
    const std::string& head = state_.request;
    auto start = head.find(' ');
    auto end = start == std::string::npos ? std::string::npos : head.find(' ', start + 1);
    if (end == std::string::npos)
        return {};
    // For "GET /a HTTP/1.1", start is 3 and end is 6, so two characters from index 4 give "/a".
    std::string target = head.substr(start + 1, end - start - 1);
    if (auto scheme = target.find("://"); scheme != std::string::npos && target.front() != '/') {
        auto path = target.find('/', scheme + 3);
        target = path == std::string::npos ? "/" : target.substr(path);
    }
    return target;
}

bool PeerConnection::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (state_.ended || state_.stopping->load())
            return false;
        std::ptrdiff_t sent = 0;
        if (state_.ssl != nullptr) {
            // SSL_write takes an int length. The cap of 1 MiB keeps the cast in range and brings
            // the loop back to the stop check between chunks.
            int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
            sent = SSL_write(state_.ssl, bytes.data(), chunk);
        } else {
            sent = net::send(state_.fd, bytes.data(), bytes.size());
        }
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool PeerConnection::pause(std::chrono::milliseconds span)
{
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (state_.stopping->load())
            return false;
        // Slices of at most 5 ms let a long pause notice the stop soon. If the end passes before
        // this line, the negative span returns at once.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
    }
    return !state_.stopping->load();
}

// Only prepares the reset: the socket closes when _serve returns. Setting ended makes later writes
// fail and keeps _serve from sending its orderly end first.
void PeerConnection::reset()
{
    if (state_.ended)
        return;
    net::reset_on_close(state_.fd);
    // Without a TLS close: the peer sees the transport end under it.
    net::shut_down(state_.fd, net::Direction::receiving);
    state_.ended = true;
}

RawPeer::RawPeer(PeerScript script, const std::optional<test_support::CertFiles>& tls) : script_(std::move(script))
{
    if (tls) {
        tls_ = std::make_unique<Tls>();
        tls_->context = SSL_CTX_new(TLS_server_method());
        if (tls_->context == nullptr ||
            SSL_CTX_use_certificate_chain_file(tls_->context, tls->cert.string().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_->context, tls->key.string().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("raw peer TLS: " + openssl_text());
    }
    net::ListenFailure failure;
    listener_ = net::listen_on("127.0.0.1", 0, failure);
    if (!listener_)
        throw std::runtime_error("raw peer listener: " + platform::error_text(failure.code));
    port_ = net::local_port(listener_.get());
    // Started last, so the thread sees finished members and a throw above leaves no thread to
    // join.
    accept_thread_ = std::thread([this] { _accept_loop(); });
}

RawPeer::~RawPeer()
{
    stopping_ = true;
    // Joined first, so that no connection can be added to open_fds_ or threads_ behind the steps
    // below.
    accept_thread_.join();
    {
        std::lock_guard lock(mutex_);
        for (net::Handle fd : open_fds_)
            net::shut_down(fd, net::Direction::both);
    }
    // The lock must be released by now: each _serve takes mutex_ before it ends, so joining under
    // it would deadlock.
    for (auto& thread : threads_)
        thread.join();
}

std::string RawPeer::origin() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void RawPeer::_accept_loop()
{
    while (!stopping_) {
        net::PollEntry wait{listener_.get(), true};
        if (net::poll(&wait, 1, std::chrono::milliseconds(20)) <= 0)
            continue;
        net::Handle fd = net::accept_from(listener_.get()).release();
        if (fd == net::none)
            continue;
        ++connections_;
        // Held over both steps, so the destructor's sweep and the erase in _serve find the handle
        // already in the set.
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
        threads_.emplace_back([this, fd] { _serve(fd); });
    }
}

void RawPeer::_serve(net::Handle fd)
{
    // A TLS write to a client that has gone must fail here, not end the test process.
    net::quiet_broken_pipe();
    net::Socket owned(fd);
    net::set_io_timeouts(fd, SOCKET_TIMEOUT);
    net::set_no_delay(fd);

    PeerConnection::State state;
    state.fd = fd;
    state.stopping = &stopping_;
    bool usable = true;
    if (tls_) {
        state.ssl = SSL_new(tls_->context);
        usable = state.ssl != nullptr && SSL_set_fd(state.ssl, static_cast<int>(fd)) == 1 && SSL_accept(state.ssl) == 1;
    }

    // The head, then as many body bytes as Content-Length says.
    std::string& data = state.request;
    char buffer[16 * 1024];
    std::size_t head_end = std::string::npos;
    while (usable && head_end == std::string::npos && data.size() < HEAD_LIMIT) {
        auto got = state.read_some(buffer, sizeof buffer);
        if (got <= 0)
            usable = false;
        else
            data.append(buffer, static_cast<std::size_t>(got));
        head_end = data.find("\r\n\r\n");
    }
    if (usable && head_end != std::string::npos) {
        std::size_t body = 0;
        std::string lower = data.substr(0, head_end);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break keeps "x-content-length:" from matching. The searched text is 17
        // characters long, and stoul skips the space after it.
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            body = std::stoul(lower.substr(at + 17));
        // The 4 is the blank line's "\r\n\r\n": with head_end 100 and a length of 5, reading stops
        // at 109 bytes. A body cut short still goes to the script.
        while (data.size() < head_end + 4 + body) {
            auto got = state.read_some(buffer, sizeof buffer);
            if (got <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        PeerConnection connection(state);
        script_(connection);
    }

    if (!state.ended) {
        // An orderly end that lets the client read everything first.
        if (state.ssl != nullptr && usable)
            SSL_shutdown(state.ssl);
        net::shut_down(fd, net::Direction::sending);
        net::set_io_timeouts(fd, std::chrono::milliseconds(200));
        // Closing a socket with unread input can reset the connection and lose reply bytes still
        // on their way, so leftover input is drained first.
        while (net::receive(fd, buffer, sizeof buffer) > 0) {
        }
    }
    SSL_free(state.ssl);
    {
        // Erased before owned closes the handle on return; otherwise the destructor could shut
        // down a number the system has since reused.
        std::lock_guard lock(mutex_);
        open_fds_.erase(fd);
    }
}

// Values go out unchecked and in the given order, so a script can announce a length that its body
// does not have.
std::string reply_head(int status, const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    return head + "Connection: close\r\n\r\n";
}

} // namespace hostile
