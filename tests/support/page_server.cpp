/*
 * Serves test pages on loopback ports and runs a forward proxy that leads requests for any routed
 * host name to them. Each proxy connection gets its own thread, which reads the request head,
 * records it, maps host:port to a loopback port and then copies bytes both ways until one side
 * ends. LoopbackServer answers from its route table and keeps its own record; PageServer joins
 * both with a test CA and the environment settings that point a client at them. Each server's
 * mutex guards its routes and records, and the proxy's wake socket ends its threads.
 */
#include "support/page_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"

namespace test_support {

namespace net = platform::sockets;

namespace {

// Gives host names and header names one spelling for comparison. The lambda takes unsigned char
// because tolower is undefined for negative values.
std::string _lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only `text` is lowered, so `prefix` must already be in lower case.
bool _starts_with_ci(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && _lower(text.substr(0, prefix.size())) == prefix;
}

using Socket = net::Socket;
using Handle = net::Handle;

// Relayed writes are as small as the peer's: no Nagle delay on either side of a tunnel; and no
// write may block past the proxy's stop.
void _prepare(Handle socket)
{
    net::set_no_delay(socket);
    net::set_non_blocking(socket);
}

Socket _connect_loopback(int port)
{
    // A failed connection comes back as an empty Socket, which _serve turns into a 502.
    Socket socket = net::connect_loopback(port);
    if (socket)
        _prepare(socket.get());
    return socket;
}

// True when `wake` has fired (the proxy is stopping) or `fd` is ready for `events`; false when stopping.
bool _wait(Handle fd, bool for_writing, Handle wake)
{
    // Polls again when neither entry is ready. The wake entry is looked at first, so a stop wins
    // over pending data.
    for (;;) {
        std::array<net::PollEntry, 2> fds{{{fd, !for_writing, for_writing}, {wake, true}}};
        if (net::poll(fds.data(), fds.size(), std::chrono::milliseconds(-1)) < 0)
            return false;
        if (fds[1].ready)
            return false;
        if (fds[0].ready)
            return true;
    }
}

// Writes without ever blocking past the proxy's stop.
bool _send_all(Handle fd, std::string_view data, Handle wake)
{
    // A send may take only part of the data; what it took is dropped from the view and the rest is
    // tried again. Empty data succeeds at once.
    while (!data.empty()) {
        const std::ptrdiff_t sent = net::send(fd, data.data(), data.size());
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && net::would_block()) {
            if (!_wait(fd, true, wake))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Compared before each read, so the buffer can pass it by at most one 4096-byte read.
constexpr std::size_t HEAD_LIMIT = 64 * 1024;

// Reads up to and including the blank line that ends a request head; what came after it stays in `rest`.
bool _read_head(Handle fd, Handle wake, std::string& head, std::string& rest)
{
    std::string data;
    std::array<char, 4096> buffer{};
    for (;;) {
        // Searches all the data so far, not just the last read, so a blank line split across two
        // reads is still found.
        if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
            head = data.substr(0, end + 4);
            // A client may send its request body or first tunnel bytes along with the head; _serve
            // must forward them or they would be lost.
            rest = data.substr(end + 4);
            return true;
        }
        if (data.size() > HEAD_LIMIT || !_wait(fd, false, wake))
            return false;
        const std::ptrdiff_t got = net::receive(fd, buffer.data(), buffer.size());
        if (got < 0 && net::would_block())
            continue;
        // Zero means that the peer closed before its head was complete.
        if (got <= 0)
            return false;
        data.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

// Copies both ways. The client's end of input is passed on as a half-close; the backend's end
// ends the exchange, which is what a plain-http request with "Connection: close" needs.
void _relay(Handle client, Handle backend, Handle wake)
{
    bool client_open = true;
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        // The client sits in the last slot so that a count of 2 leaves it out. Once its input has
        // ended it would poll as readable every time, and the loop would spin.
        std::array<net::PollEntry, 3> fds{{{backend, true}, {wake, true}, {client, true}}};
        const std::size_t count = client_open ? 3 : 2;
        if (net::poll(fds.data(), count, std::chrono::milliseconds(-1)) < 0)
            return;
        if (fds[1].ready)
            return;
        if (client_open && fds[2].ready) {
            const std::ptrdiff_t got = net::receive(client, buffer.data(), buffer.size());
            if (got < 0 && !net::would_block())
                return;
            if (got == 0) {
                // Only the sending direction is closed: the backend sees the end of input but can
                // still send the remainder of its response.
                net::shut_down(backend, net::Direction::sending);
                client_open = false;
            } else if (got > 0 &&
                       !_send_all(backend, std::string_view(buffer.data(), static_cast<std::size_t>(got)), wake)) {
                return;
            }
        }
        if (fds[0].ready) {
            const std::ptrdiff_t got = net::receive(backend, buffer.data(), buffer.size());
            // Readiness without data is no end of stream, so the loop polls again.
            if (got < 0 && net::would_block())
                continue;
            if (got <= 0)
                return;
            if (!_send_all(client, std::string_view(buffer.data(), static_cast<std::size_t>(got)), wake))
                return;
        }
    }
}

// The zero length and the close tell the client that no body follows.
constexpr std::string_view BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Carries no length header: everything after its blank line already belongs to the tunnel.
constexpr std::string_view ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";

struct RequestLine
{
    std::string method;
    std::string target;
    std::string version;
};

std::optional<RequestLine> _request_line(std::string_view head)
{
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last)
        return std::nullopt;
    return RequestLine{std::string(line.substr(0, first)), std::string(line.substr(first + 1, last - first - 1)),
                       std::string(line.substr(last + 1))};
}

struct AbsoluteTarget
{
    std::string host_port;
    std::string origin_form;
};

// "http://host[:port]/path?query" split into the routing key and the origin-form target.
std::optional<AbsoluteTarget> _absolute_http(std::string_view target)
{
    constexpr std::string_view scheme = "http://";
    if (!_starts_with_ci(target, scheme))
        return std::nullopt;
    target.remove_prefix(scheme.size());
    const auto authority_end = target.find_first_of("/?");
    std::string_view authority = target.substr(0, authority_end);
    std::string origin_form(authority_end == std::string_view::npos ? "/" : target.substr(authority_end));
    // An origin-form target has to start with a slash even when the URL has a query but no path.
    if (origin_form.front() == '?')
        origin_form.insert(0, "/");
    // Drops user information, which is no part of the routing key.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon counts as the port separator only after a closing bracket: "[::1]" has no port and
    // gets 80, while "[::1]:8080" has one.
    const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    const std::string_view host = has_port ? authority.substr(0, colon) : authority;
    const std::string_view port = has_port ? authority.substr(colon + 1) : std::string_view("80");
    if (host.empty())
        return std::nullopt;
    // The port is always written out, so routes for plain http must be registered with ":80" when
    // the URL names none.
    return AbsoluteTarget{_lower(host) + ":" + std::string(port.empty() ? "80" : port), std::move(origin_form)};
}

// The head of a plain-http request as an origin server expects it, for one request only.
std::string _origin_head(std::string_view head, const RequestLine& line, const std::string& origin_form)
{
    // Needs a head as _read_head returns it: every line ends in CRLF and a blank line closes it,
    // so each search for a line end below succeeds.
    std::string out = line.method + " " + origin_form + " " + line.version + "\r\n";
    std::string_view rest = head.substr(head.find("\r\n") + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view header = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (header.empty())
            break;
        const std::string name = _lower(header.substr(0, header.find(':')));
        // These headers concern the client's link to the proxy and not the origin server. Dropping
        // the client's own Connection header also leaves the one appended below as the only one.
        if (name == "connection" || name == "proxy-connection" || name == "keep-alive" || name == "proxy-authorization")
            continue;
        out.append(header).append("\r\n");
    }
    // The backend closes after its response, and that close is what ends _relay.
    return out + "Connection: close\r\n\r\n";
}

} // namespace

// "Blog.Test:443" gives "blog.test" and "[::1]:8443" gives "[::1]". Without a colon rfind returns
// npos, and substr then keeps the whole name.
std::string host_of(const httplib::Request& request)
{
    const std::string host = request.get_header_value("Host");
    if (!host.empty() && host.front() == '[')
        return _lower(host.substr(0, host.find(']') + 1));
    return _lower(host.substr(0, host.rfind(':')));
}

// ---- LoopbackServer ----------------------------------------------------------------------------------

LoopbackServer::LoopbackServer(const std::optional<CertFiles>& tls)
{
    if (tls)
        server_ = std::make_unique<httplib::SSLServer>(platform::path_to_utf8(tls->cert).c_str(),
                                                       platform::path_to_utf8(tls->key).c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    // An SSL server is invalid when its certificate or key cannot be loaded.
    if (!server_->is_valid())
        throw std::runtime_error("loopback server: cannot use " + tls->cert.string() + " and " + tls->key.string());
    // Bounds how long a stop waits for a worker idling on a kept-alive connection.
    server_->set_keep_alive_timeout(1);
    // Small writes would otherwise wait out the peer's delayed ACK (40 ms a response).
    server_->set_tcp_nodelay(true);
    // Answers every request before httplib's own routing, so routes_ alone decides what is served.
    server_->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) { return _handle(request, response); });
    // Binding happens before the thread starts, so the port is known, and a failure can be thrown,
    // in the constructor.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("loopback server: cannot bind to a loopback port");

    thread_ = std::thread([this] {
        try {
            server_->listen_after_bind();
        } catch (...) {
        }
        // Set however the listener ends, so that the wait below cannot hang on a listener that
        // never ran.
        ended_ = true;
    });
    // A stop() before the listener runs would be lost and leave the thread listening for ever.
    while (!server_->is_running() && !ended_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_->is_running()) {
        // The destructor does not run when a constructor throws, and destroying a joinable thread
        // would terminate the process.
        thread_.join();
        throw std::runtime_error("loopback server: the listener did not start");
    }
}

LoopbackServer::~LoopbackServer()
{
    // Makes listen_after_bind return; without it the join would wait for ever.
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

void LoopbackServer::get(const std::string& path, PageHandler handler)
{
    // Takes the lock because requests may already be running. A second handler for the same path
    // replaces the first.
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void LoopbackServer::page(const std::string& path, std::string body, std::string content_type)
{
    get(path, [body = std::move(body), content_type = std::move(content_type)](const httplib::Request&,
                                                                               httplib::Response& response) {
        response.set_content(body, content_type.c_str());
    });
}

std::vector<RecordedRequest> LoopbackServer::requests() const
{
    // Hands out a copy, so the caller can read it while further requests are recorded.
    std::lock_guard lock(mutex_);
    return requests_;
}

httplib::Server::HandlerResponse LoopbackServer::_handle(const httplib::Request& request, httplib::Response& response)
{
    const bool readable = request.method == "GET" || request.method == "HEAD";
    // Inside a tunnel some clients (WinHTTP under Wine) send the absolute form
    // "GET https://host:port/path": the route and the record take its path part.
    std::string target = request.target;
    std::string path = request.path;
    for (std::string* text : {&target, &path})
        if (auto marker = text->find("://"); marker != std::string::npos && !text->starts_with("/")) {
            auto slash = text->find('/', marker + 3);
            *text = slash == std::string::npos ? "/" : text->substr(slash);
        }
    // The handler is copied under the lock but called after it is released, so a slow handler
    // holds up no other request and may itself call requests() or get().
    PageHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the method and route are judged, so refused requests show up as well.
        requests_.push_back({request.get_header_value("Host"), request.method, target, request.headers});
        if (const auto route = routes_.find(path); readable && route != routes_.end())
            handler = route->second;
    }
    // The method is judged first: a POST gets 405 even for a path that has no route.
    if (!readable)
        response.status = 405;
    else if (!handler)
        response.status = 404;
    else
        handler(request, response);
    // Tells httplib that the response is complete and that its own routing must be skipped.
    return httplib::Server::HandlerResponse::Handled;
}

// ---- ConnectProxy ------------------------------------------------------------------------------------

struct ConnectProxy::Connection
{
    std::thread thread;
    // Set by the connection's thread as its last step and read by the accept loop, hence atomic.
    std::atomic<bool> finished{false};
};

ConnectProxy::ConnectProxy(std::optional<int> default_https_port) : default_https_port_(default_https_port)
{
    net::ListenFailure failure;
    // Port 0 lets the system choose a free one, which is read back below.
    listener_ = net::listen_on("127.0.0.1", 0, failure);
    if (!listener_)
        throw std::runtime_error("proxy: listen: " + platform::error_text(failure.code));
    port_ = net::local_port(listener_.get());
    // Started last, when the listener and port it relies on are in place.
    accept_thread_ = std::thread([this] { _accept_loop(); });
}

ConnectProxy::~ConnectProxy()
{
    // Makes the wake socket readable for good: every poll of every thread returns.
    wake_.signal();
    // The accept thread is joined first: it adds to connections_, so the list is stable, and free
    // to walk without a lock, only after it has ended.
    if (accept_thread_.joinable())
        accept_thread_.join();
    for (auto& connection : connections_)
        connection->thread.join();
}

std::string ConnectProxy::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void ConnectProxy::route(const std::string& host_port, int loopback_port)
{
    std::lock_guard lock(mutex_);
    // Lowered because _serve looks up lower-case keys. The key includes the port, as in
    // "blog.test:443".
    routes_[_lower(host_port)] = loopback_port;
}

std::vector<ProxyRequest> ConnectProxy::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<int> ConnectProxy::_lookup(const std::string& host_port) const
{
    // An exact route wins. Other hosts on port 443 go to the default port if one was given, and
    // the rest have no backend.
    std::lock_guard lock(mutex_);
    if (const auto route = routes_.find(host_port); route != routes_.end())
        return route->second;
    if (host_port.ends_with(":443"))
        return default_https_port_;
    return std::nullopt;
}

void ConnectProxy::_accept_loop()
{
    try {
        for (;;) {
            std::array<net::PollEntry, 2> fds{{{listener_.get(), true}, {wake_.read_end(), true}}};
            if (net::poll(fds.data(), fds.size(), std::chrono::milliseconds(-1)) < 0)
                return;
            if (fds[1].ready)
                return;
            // Reaps finished connections whenever the poll returns, so their threads do not pile
            // up until the destructor. The join is short, because `finished` is set at the very
            // end of the thread. Only this thread touches the list while it runs.
            std::erase_if(connections_, [](const std::unique_ptr<Connection>& connection) {
                if (!connection->finished)
                    return false;
                connection->thread.join();
                return true;
            });
            if (!fds[0].readable)
                continue;
            Socket client = net::accept_from(listener_.get());
            if (!client)
                continue;
            _prepare(client.get());
            auto connection = std::make_unique<Connection>();
            // The Connection stays at its heap address when the vector grows, so the thread can
            // keep this pointer.
            Connection* raw = connection.get();
            connection->thread = std::thread([this, raw, fd = client.get()] {
                _serve(fd);
                raw->finished = true;
            });
            // The connection's thread owns the socket from here on.
            client.release();
            connections_.push_back(std::move(connection));
        }
    } catch (...) {
    }
}

void ConnectProxy::_serve(Handle client_fd)
{
    // Takes ownership of the handle, so every return below closes the client's connection.
    const Socket client(client_fd);
    try {
        std::string head;
        std::string rest;
        if (!_read_head(client.get(), wake_.read_end(), head, rest))
            return;
        const auto line = _request_line(head);
        if (!line) {
            _send_all(client.get(), BAD_REQUEST, wake_.read_end());
            return;
        }

        std::string host_port;
        std::string forward;
        if (line->method == "CONNECT") {
            // A CONNECT target is already host:port, so it only needs lowering; `forward` stays
            // empty.
            host_port = _lower(line->target);
        } else if (const auto absolute = _absolute_http(line->target)) {
            host_port = absolute->host_port;
            forward = _origin_head(head, *line, absolute->origin_form);
        } else {
            _send_all(client.get(), BAD_REQUEST, wake_.read_end());
            return;
        }
        {
            // Recorded before the lookup, so a test can also see requests for hosts that have no
            // route.
            std::lock_guard lock(mutex_);
            requests_.push_back({line->method, host_port});
        }

        const std::optional<int> port = _lookup(host_port);
        // No route and a failed connection look the same from here on: an empty Socket and a 502.
        const Socket backend = port ? _connect_loopback(*port) : Socket();
        if (!backend) {
            _send_all(client.get(), BAD_GATEWAY, wake_.read_end());
            return;
        }
        // An empty `forward` marks a tunnel, since _origin_head never returns an empty string. The
        // client waits for this reply before it uses the tunnel, so it goes out before any
        // relaying.
        if (forward.empty() && !_send_all(client.get(), ESTABLISHED, wake_.read_end()))
            return;
        // For a tunnel this sends just the bytes that came in with the head; for plain http, the
        // rewritten head and the start of the body.
        if (!_send_all(backend.get(), forward + rest, wake_.read_end()))
            return;
        _relay(client.get(), backend.get(), wake_.read_end());
    } catch (...) {
    }
}

// ---- PageServer --------------------------------------------------------------------------------------

const std::vector<std::string>& PageServer::blog_hosts()
{
    static const std::vector<std::string> hosts{ZELVANE_NAVER_HOSTS_LIST};
    return hosts;
}

PageServer::PageServer(CaKind ca_kind)
    : ca_(dir_ / "ca", ca_kind), pages_(ca_.issue(blog_hosts(), "blog-hosts")), proxy_(pages_.port())
{
    // Named by SSL_CERT_DIR in environment(), so that OpenSSL finds no certificates besides those
    // in SSL_CERT_FILE.
    std::filesystem::create_directories(dir_ / "empty-cert-dir");
    // Where the HTTPS client trusts the system's store and reads the user's proxy setting
    // (Windows), the CAs and the proxy go there for the life of the object; loopback goes direct.
    // Both kinds of CA at once: the store may be read only once per process.
    if (platform::test_hooks::ScopedUserProxy::supported()) {
        for (CaKind kind : {CaKind::conforming, CaKind::basic_constraints_not_critical}) {
            TestCa shared(dir_ / "trusted", kind);
            std::ifstream file(shared.ca_file(), std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration.
            std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            trust_.push_back(std::make_unique<platform::test_hooks::ScopedRootTrust>(pem));
        }
        // The second argument lists the hosts that bypass the proxy, in line with NO_PROXY in
        // environment().
        system_proxy_ = std::make_unique<platform::test_hooks::ScopedUserProxy>(
            "127.0.0.1:" + std::to_string(proxy_.port()), "127.0.0.1;localhost;<local>");
    }
}

PageServer::~PageServer() = default;

Environment PageServer::environment() const
{
    // Each variable is given in both spellings because clients differ in which one they read.
    // ALL_PROXY carries no value, so that an inherited setting cannot compete with the proxy named
    // here.
    const std::string proxy = proxy_.url();
    const std::string loopback = "127.0.0.1,localhost,::1";
    return {
        {"HTTPS_PROXY", proxy},
        {"https_proxy", proxy},
        {"HTTP_PROXY", proxy},
        {"http_proxy", proxy},
        {"ALL_PROXY", std::nullopt},
        {"all_proxy", std::nullopt},
        {"NO_PROXY", loopback},
        {"no_proxy", loopback},
        {"SSL_CERT_FILE", platform::path_to_utf8(ca_.ca_file())},
        {"SSL_CERT_DIR", platform::path_to_utf8(dir_ / "empty-cert-dir")},
    };
}

// ---- ScopedEnvironment -------------------------------------------------------------------------------

ScopedEnvironment::ScopedEnvironment(const Environment& changes)
{
    for (const auto& [name, value] : changes) {
        // The old value is saved before the change; a variable that was not set is remembered as
        // having no value.
        previous_.emplace_back(name, platform::env(name));
        platform::set_env(name, value);
    }
}

ScopedEnvironment::~ScopedEnvironment()
{
    // Restores in reverse, so a name changed twice ends with the value saved first, which is the
    // one it had before this object.
    for (auto it = previous_.rbegin(); it != previous_.rend(); ++it)
        platform::set_env(it->first, it->second);
}

} // namespace test_support
