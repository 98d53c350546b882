#pragma once

// The byte transport of the sandbox server: a loopback listener and its connections, plain or
// TLS, behind a header without OS types, over the platform's loopback sockets.
//
// The server writes every byte itself because its scripted replies need what an HTTP library
// does not give: closing without any reply, cutting a body short, a reset, a slow drip.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox_server::detail {

struct TlsFiles
{
    std::filesystem::path cert;
    std::filesystem::path key;
};

// One accepted connection. Belongs to one thread, except interrupt(), which any thread may call.
class Connection
{
public:
    struct State;
    explicit Connection(std::unique_ptr<State> state);
    ~Connection(); // closes what is still open
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The TLS handshake (plain: nothing). False when it failed or timed out.
    bool handshake();

    // Up to `size` bytes: their count, 0 at the peer's end, -1 on a failure or after `limit`
    // without data.
    std::ptrdiff_t read_some(char* data, std::size_t size, std::chrono::milliseconds limit);

    // False when the peer is gone or the connection was interrupted.
    bool write_all(std::string_view bytes);

    // The reply is complete: ends the sending side in order and lets the peer read everything
    // before the socket closes (a close with unread input would reset the connection).
    void finish() noexcept;

    // Closes at once without another byte: an orderly close, or a reset (RST).
    void abandon(bool reset) noexcept;

    // Makes blocked and later reads and writes fail at once.
    void interrupt() noexcept;

private:
    std::unique_ptr<State> state_;
};

class Listener
{
public:
    // Binds a loopback address (the caller has checked it) and listens. Raises std::runtime_error
    // with the OS's or OpenSSL's text.
    Listener(const std::string& host, int port, const std::optional<TlsFiles>& tls);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const noexcept;

    // Blocks for the next connection; nullptr once wake() was called.
    std::unique_ptr<Connection> accept();

    // Ends accept() now and for good. Any thread.
    void wake() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Writes to a peer that has gone fail with an error on the calling thread instead of raising
// SIGPIPE (TLS writes go through OpenSSL's own socket calls). Call first on every connection thread.
void quiet_broken_pipe() noexcept;

} // namespace sandbox_server::detail
