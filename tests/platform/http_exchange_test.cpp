// The platform's HTTP exchange against a plain loopback peer that writes its replies byte by byte:
// libcurl on POSIX, WinHTTP on Windows (and under Wine). HTTPS, trust and the redirect loop are
// tested above it, with the collector's client.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_exchange.hpp"
#include "platform/sockets.hpp"
#include "platform/test_hooks.hpp"

namespace {

using namespace std::chrono_literals;
namespace sockets = platform::sockets;

// One connection as the peer's script sees it.
class Connection
{
public:
    // Both handles are borrowed: the Socket in serve and the peer's wake pair own them and outlive
    // this object.
    Connection(sockets::Handle socket, sockets::Handle wake) : socket_(socket), wake_(wake) {}

    // False once send reports an error, which lets a script stop after the client has hung up.
    bool write(std::string_view bytes) { return sockets::send(socket_, bytes.data(), bytes.size()) >= 0; }

    // Real time, cut short when the peer stops; false then.
    bool pause(std::chrono::milliseconds span)
    {
        // The wake handle is the only thing polled, so a result of 0 means the full span passed,
        // and anything else means a stop or a poll error.
        sockets::PollEntry entry{wake_, true};
        return sockets::poll(&entry, 1, span) == 0;
    }

private:
    sockets::Handle socket_;
    sockets::Handle wake_;
};

using Script = std::function<void(Connection&)>;

// A loopback peer that serves one connection at a time: it reads the request head (and a body of
// its Content-Length), records it, then runs the script.
class Peer
{
public:
    explicit Peer(Script script) : script_(std::move(script))
    {
        sockets::ListenFailure failure;
        // Port 0 lets the system choose a free port, which local_port reads back below, so tests
        // running side by side do not collide.
        listener_ = sockets::listen_on("127.0.0.1", 0, failure);
        if (!listener_)
            throw std::runtime_error("cannot listen: " + std::to_string(failure.code));
        port_ = sockets::local_port(listener_.get());
        // Started last, when the listener and port are set. thread_ is also the last member
        // declared, so everything serve uses is already constructed.
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer()
    {
        // The signal wakes both the poll in serve and a script waiting in pause, so the join does
        // not have to sit out a long pause such as 20 s.
        wake_.signal();
        thread_.join();
    }

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const
    {
        // Returns a copy under the lock, because the serving thread may append while a test reads.
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve()
    {
        sockets::quiet_broken_pipe();
        while (true) {
            sockets::PollEntry entries[2] = {{listener_.get(), true}, {wake_.read_end(), true}};
            // The wake entry is tested before accepting, so a stop wins even when a connection is
            // ready at the same moment.
            if (sockets::poll(entries, 2, -1ms) < 0 || entries[1].ready)
                return;
            sockets::Socket connection = sockets::accept_from(listener_.get());
            if (!connection)
                continue;
            // Keeps a client that connects and then says nothing from holding the only serving
            // thread indefinitely.
            sockets::set_io_timeouts(connection.get(), 5s);
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto got = sockets::receive(connection.get(), buffer, sizeof buffer);
                // A closed, failed or timed-out connection ends the reading, and whatever arrived
                // is still recorded.
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            {
                // Recorded before the script replies, so a test that has received its response is
                // sure to find the request in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            Connection peer(connection.get(), wake_.read_end());
            script_(peer);
            // Ends the reply by closing the sending direction; the socket itself closes when it
            // goes out of scope at the end of this pass.
            sockets::shut_down(connection.get(), sockets::Direction::sending);
        }
    }

    Script script_;
    sockets::Socket listener_;
    sockets::WakePair wake_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A clock that moves by `step` at every reading, whatever the machine's load.
struct SteppingClock
{
    std::atomic<long long> readings{0};
    std::chrono::milliseconds step{100};
    std::chrono::steady_clock::time_point operator()()
    {
        // The counter is raised before it is multiplied, so the readings are 100 ms, 200 ms, 300
        // ms and so on. Time moves only when the code under test asks for it.
        return std::chrono::steady_clock::time_point(step * ++readings);
    }
};

// The base request of these tests: plain http is the only scheme allowed, and a single wait may
// last 5 s unless a test shortens it.
platform::HttpExchangeRequest get(const std::string& url)
{
    platform::HttpExchangeRequest request;
    request.url = url;
    request.schemes = {"http"};
    request.per_wait = 5s;
    return request;
}

// Collects the header names of a raw request in lower case, since header names ignore case. It
// skips the request line and stops at the empty line: "GET / HTTP/1.1", "Host: a" and an empty
// line give just "host".
std::vector<std::string> header_names(const std::string& request)
{
    std::vector<std::string> names;
    std::size_t start = request.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        auto end = request.find("\r\n", start);
        auto colon = request.find(':', start);
        if (end == std::string::npos || end == start)
            break;
        // The search for a colon may run into a later line or find none; npos is the largest
        // value, so both cases fail this comparison and the line is skipped.
        if (colon < end) {
            std::string name = request.substr(start, colon - start);
            for (char& c : name)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            names.push_back(name);
        }
        // Points at the line's closing CRLF, which the step of 2 at the top of the loop passes
        // over.
        start = end;
    }
    return names;
}

TEST(HttpExchange, SendsOnlyTheGivenHeadersAndFollowsNoRedirect)
{
    Peer peer([](Connection& c) { c.write("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"); });
    // The fragment after # belongs to the client, so the request line checked below ends at the
    // query.
    auto request = get(peer.origin() + "/start?x=1#part");
    request.headers = {{"User-Agent", "zelvane-test"}, {"Accept-Encoding", "identity"}};
    auto result = platform::http_exchange(request);
    EXPECT_EQ(result.head.status, 302);
    bool location = false;
    for (const auto& [name, value] : result.head.headers)
        location = location || (name == "Location" && value == "/next");
    EXPECT_TRUE(location);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << "the redirect is the caller's";
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /start?x=1 HTTP/1.1");
    // Host and Connection are allowed besides the two given headers, because the HTTP library may
    // add them itself; anything else fails the test.
    for (const auto& name : header_names(requests[0]))
        EXPECT_TRUE(name == "host" || name == "user-agent" || name == "accept-encoding" || name == "connection")
            << "sent a header of its own: " << name;
}

TEST(HttpExchange, TakesAtMostTheCapAndSaysSo)
{
    Peer peer([](Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        c.write(std::string(100000, 'x'));
    });
    struct Case
    {
        std::size_t cap;
        std::size_t kept;
        bool truncated;
    } cases[] = {{10, 10, true}, {99999, 99999, true}, {100000, 100000, false}};
    // All three rounds use the same peer, one connection after another. A cap of 99999 is one byte
    // short of the body and must report truncation, while a cap equal to the body's length must
    // not.
    for (const auto& c : cases) {
        auto request = get(peer.origin() + "/big");
        request.on_head = [&c](const platform::HttpHead& head) -> std::optional<std::size_t> {
            EXPECT_EQ(head.status, 200);
            return c.cap;
        };
        auto result = platform::http_exchange(request);
        EXPECT_EQ(result.body.size(), c.kept) << c.cap;
        EXPECT_EQ(result.body_size, c.kept) << c.cap;
        EXPECT_EQ(result.truncated, c.truncated) << c.cap;
    }
}

TEST(HttpExchange, AStopAtTheHeadReadsNoBodyAndABodyCanBeStreamed)
{
    Peer peer([](Connection& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"); });
    auto stopped = get(peer.origin() + "/");
    // Returning no cap from on_head ends the exchange at the head, and the result says stopped
    // instead of an exception being thrown.
    stopped.on_head = [](const platform::HttpHead&) -> std::optional<std::size_t> { return std::nullopt; };
    auto result = platform::http_exchange(stopped);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.body_size, 0u);

    std::string streamed;
    auto streaming = get(peer.origin() + "/");
    // With on_body set, the pieces go to the callback and result.body stays empty, so a large body
    // need not be held in memory.
    streaming.on_body = [&streamed](std::string_view piece) { streamed += piece; };
    result = platform::http_exchange(streaming);
    EXPECT_EQ(streamed, "abcdef");
    EXPECT_TRUE(result.body.empty());
}

TEST(HttpExchange, AStallEndsAtThePerWaitLimitAndADripAtTheDeadline)
{
    // On a clock that moves 100 ms at each reading: a stall passes the per-wait limit of 1 s; a
    // byte every 5 ms of real time never does, but the deadline comes.
    struct Case
    {
        const char* name;
        Script script;
        std::optional<std::chrono::milliseconds> overall;
    } cases[] = {
        {"a stall after the head",
         [](Connection& c) {
             // The 20 s are real time and exceed the 15 s bound checked below, so the test passes
             // only if the stepping clock ends the wait. The peer's destructor cuts the pause
             // short.
             if (c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"))
                 c.pause(20s);
         },
         std::nullopt},
        {"a byte every 5 ms",
         [](Connection& c) {
             if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"))
                 return;
             // Either half can end the drip: the write fails once the client has gone, and the
             // pause returns false when the peer stops.
             while (c.write("x") && c.pause(5ms)) {
             }
         },
         3s},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script);
        // The atomic counter makes the clock uncopyable, so the callback shares it through a
        // pointer, and the deadline below is taken from the same time line.
        auto clock = std::make_shared<SteppingClock>();
        auto request = get(peer.origin() + "/");
        // Ten readings of 100 ms use up this limit.
        request.per_wait = 1s;
        request.now = [clock] { return (*clock)(); };
        // Taking the deadline is itself the first reading, at 100 ms, so an overall limit of 3 s
        // falls at 3100 ms, the 31st reading.
        if (c.overall)
            request.deadline = (*clock)() + *c.overall;
        auto started = std::chrono::steady_clock::now();
        try {
            platform::http_exchange(request);
            ADD_FAILURE() << "no time-out";
        } catch (const platform::HttpFailure& failure) {
            EXPECT_EQ(failure.failure_class(), platform::HttpFailureClass::timeout) << failure.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "ended by the clock it was given";
    }
}

TEST(HttpExchange, ARefusedConnectionIsRefused)
{
    int port = 0;
    {
        sockets::ListenFailure failure;
        auto listener = sockets::listen_on("127.0.0.1", 0, failure);
        // The listener closes at the end of this block, which leaves a port number that was just
        // valid but has nobody listening.
        port = sockets::local_port(listener.get());
    }
    try {
        platform::http_exchange(get("http://127.0.0.1:" + std::to_string(port) + "/"));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const platform::HttpFailure& failure) {
        EXPECT_EQ(failure.failure_class(), platform::HttpFailureClass::refused) << failure.what();
    }
}

TEST(HttpExchange, ASchemeNotAllowedIsNoExchange)
{
    // get allows http alone, so this URL has to be turned down for its scheme.
    auto request = get("ftp://127.0.0.1/file");
    EXPECT_THROW(platform::http_exchange(request), platform::HttpFailure);
}

TEST(HttpExchange, TheUsersProxyFromTheSystemSettingCarriesTheRequest)
{
    if (!platform::test_hooks::ScopedUserProxy::supported())
        GTEST_SKIP() << "this system keeps no user proxy setting: the environment's proxy variables serve";
    Peer proxy([](Connection& c) { c.write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"); });
    // The proxy comes first because its port is needed here, and the setting must be in place
    // before the exchange starts.
    platform::test_hooks::ScopedUserProxy setting("127.0.0.1:" + std::to_string(proxy.port()), "");
    // Names under .test are reserved and do not resolve publicly, so a 204 shows that the request
    // went through the proxy.
    auto result = platform::http_exchange(get("http://pages.zelvane.test/feed.xml"));
    EXPECT_EQ(result.head.status, 204);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The absolute form, with or without the default port.
    std::string line = requests[0].substr(0, requests[0].find("\r\n"));
    EXPECT_TRUE(line == "GET http://pages.zelvane.test/feed.xml HTTP/1.1" ||
                line == "GET http://pages.zelvane.test:80/feed.xml HTTP/1.1")
        << line;
}

} // namespace
