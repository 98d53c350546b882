#pragma once

// A peer that writes every byte of its reply itself, plain or TLS, on 127.0.0.1: what an HTTP
// library will not send (a Content-Length or Content-Encoding that lies, an endless body, a reset
// at a chosen byte) for the hostile-peer tests. One request per connection; the script of the
// reply runs on the connection's own thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sockets.hpp"
#include "support/test_ca.hpp"

namespace hostile {

// One accepted connection, as its script sees it.
class PeerConnection
{
public:
    struct State;
    explicit PeerConnection(State& state) : state_(state) {}

    // The request's head and body as they came.
    const std::string& request() const;
    // The request line's target in origin form ("/page.xml?x=1"): a client may send the absolute
    // form ("https://host:443/page.xml") even inside a proxy's tunnel (Wine's WinHTTP does).
    std::string target() const;

    // False once the client is gone (or the peer is stopping); the script should then return.
    bool write(std::string_view bytes);
    // Sleeps (real time); false when the peer is stopping.
    bool pause(std::chrono::milliseconds span);
    // Ends the connection now with a reset (RST), without a TLS close.
    void reset();

private:
    State& state_;
};

using PeerScript = std::function<void(PeerConnection&)>;

class RawPeer
{
public:
    // Starts listening on an ephemeral loopback port; with `tls`, every connection starts with a
    // TLS handshake presenting that certificate. Throws std::runtime_error.
    explicit RawPeer(PeerScript script, const std::optional<test_support::CertFiles>& tls = std::nullopt);
    // Stops accepting, ends every connection and joins every thread.
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int port() const { return port_; }
    std::string origin() const; // "http://127.0.0.1:<port>"
    int connections() const { return connections_.load(); }

private:
    struct Tls;
    void _accept_loop();
    void _serve(platform::sockets::Handle fd);

    PeerScript script_;
    std::unique_ptr<Tls> tls_;
    platform::sockets::Socket listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::set<platform::sockets::Handle> open_fds_; // to end the ones blocked in a write when stopping
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
};

// "HTTP/1.1 <status> X", the headers, "Connection: close" and the empty line; no Content-Length
// unless given among the headers.
std::string reply_head(int status, const std::vector<std::pair<std::string, std::string>>& headers);

} // namespace hostile
