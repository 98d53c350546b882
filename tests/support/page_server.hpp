#pragma once

// Loopback stand-ins for the blog service. The agent has no switch that moves the blog hosts, so
// tests reach them the way a user behind a proxy would: the proxy variables name a loopback CONNECT
// proxy that tunnels "blog.naver.com:443" and the like to a loopback HTTPS server whose certificate
// comes from a throw-away CA, and SSL_CERT_FILE makes that CA the only trusted one. Loopback
// addresses bypass the proxy, so an in-process alert server is reached directly.
//
//     test_support::PageServer pages;
//     pages.page("/rss/someone.xml", "<rss/>", "application/rss+xml");
//     test_support::ScopedEnvironment env(pages.environment());   // or ChildOptions::env
//     ... fetch https://rss.blog.naver.com/rss/someone.xml ...
//     EXPECT_EQ(pages.requests().at(0).host, "rss.blog.naver.com");
//
// Nothing here reaches beyond loopback. Every object stops and joins its threads when destroyed.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/sockets.hpp"
#include "platform/test_hooks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace test_support {

// Changes to an environment, the shape of platform::ChildOptions::env: a value sets, nullopt removes.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs on a server worker thread; several may run at once.
using PageHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct RecordedRequest
{
    std::string host;   // the Host header as sent
    std::string method; // "GET", "HEAD", ...
    std::string target; // path and query as sent
    httplib::Headers headers;
};

// The host named by a request's Host header: lower-cased, without the port.
std::string host_of(const httplib::Request& request);

// An HTTP server on 127.0.0.1, ephemeral port: HTTPS presenting `tls` (no chain) when given, plain
// http otherwise. GET and HEAD go to the route of the exact path (query not considered), else 404;
// other methods get 405. Every request is recorded first. Routes may be added while it runs.
// Throws std::runtime_error when it cannot start. Destroy direct clients first: a kept-alive
// connection from a client that outlives the server holds its stop for up to a second.
class LoopbackServer
{
public:
    explicit LoopbackServer(const std::optional<CertFiles>& tls = std::nullopt);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }

    // Adds or replaces the route of `path`.
    void get(const std::string& path, PageHandler handler);
    // A route that answers 200 with `body`.
    void page(const std::string& path, std::string body, std::string content_type = "text/html; charset=UTF-8");

    // Every request so far, in arrival order.
    std::vector<RecordedRequest> requests() const;

private:
    httplib::Server::HandlerResponse _handle(const httplib::Request& request, httplib::Response& response);

    mutable std::mutex mutex_;
    std::map<std::string, PageHandler> routes_;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

struct ProxyRequest
{
    std::string method; // "CONNECT", or the method of a plain-http request
    std::string target; // "host:port", host lower-cased
};

// An HTTP proxy on 127.0.0.1, ephemeral port. CONNECT "host:port" opens a tunnel to the loopback
// port routed for it; an absolute-form plain-http request ("GET http://host/path") goes in origin
// form, with "Connection: close", to the port routed for host:80 (or its explicit port). Without a
// route the answer is 502. One thread per connection; all of them end when the object is destroyed.
class ConnectProxy
{
public:
    // `default_https_port`: where a "host:443" without a route of its own goes.
    explicit ConnectProxy(std::optional<int> default_https_port = std::nullopt);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>", the value of the proxy variables.
    std::string url() const;

    // Sends "host:port" (host matched case-insensitively) to 127.0.0.1:`loopback_port`.
    void route(const std::string& host_port, int loopback_port);

    // Every request so far, routed or not, in arrival order.
    std::vector<ProxyRequest> requests() const;

private:
    struct Connection;

    void _accept_loop();
    void _serve(platform::sockets::Handle client);
    std::optional<int> _lookup(const std::string& host_port) const;

    mutable std::mutex mutex_;
    std::map<std::string, int> routes_;
    std::optional<int> default_https_port_;
    std::vector<ProxyRequest> requests_;
    platform::sockets::WakePair wake_;
    platform::sockets::Socket listener_;
    int port_ = 0;
    std::vector<std::unique_ptr<Connection>> connections_; // touched only by the accept thread
    std::thread accept_thread_;
};

// The blog service on loopback: an HTTPS LoopbackServer with a certificate for both blog hosts from its own
// TestCa, and a ConnectProxy that sends every host:443 to it unless routed elsewhere.
class PageServer
{
public:
    explicit PageServer(CaKind ca_kind = CaKind::conforming);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // The two blog hosts of the build, RSS host first.
    static const std::vector<std::string>& blog_hosts();

    const TestCa& ca() const { return ca_; }
    LoopbackServer& pages() { return pages_; }
    ConnectProxy& proxy() { return proxy_; }
    // A scratch folder that lives as long as the object (certificates for further servers go here).
    const std::filesystem::path& folder() const { return dir_.path(); }

    void get(const std::string& path, PageHandler handler) { pages_.get(path, std::move(handler)); }
    void page(const std::string& path, std::string body, std::string content_type = "text/html; charset=UTF-8")
    {
        pages_.page(path, std::move(body), std::move(content_type));
    }
    std::vector<RecordedRequest> requests() const { return pages_.requests(); }
    void route(const std::string& host_port, int loopback_port) { proxy_.route(host_port, loopback_port); }

    // The proxy variables (both spellings; ALL_PROXY removed), NO_PROXY for the loopback names,
    // SSL_CERT_FILE = the CA file and SSL_CERT_DIR = an empty folder, so that the test CA is the
    // only trust OpenSSL's default paths give.
    Environment environment() const;

private:
    TempDir dir_;
    TestCa ca_;
    LoopbackServer pages_;
    ConnectProxy proxy_;
    std::vector<std::unique_ptr<platform::test_hooks::ScopedRootTrust>> trust_;
    std::unique_ptr<platform::test_hooks::ScopedUserProxy> system_proxy_;
};

// Applies environment changes to this process (platform::set_env) and puts the previous values back
// when destroyed. Not thread-safe: use it where no other thread reads the environment.
class ScopedEnvironment
{
public:
    explicit ScopedEnvironment(const Environment& changes);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    Environment previous_;
};

} // namespace test_support
