/*
 * Runs the sandbox server: one thread accepts connections and each connection gets a thread of its
 * own for its single request. That thread reads the request, logs and counts it, and looks for a
 * scripted rule; without one the Alert object produces the answer, otherwise the rule shapes the
 * reply, including delays, cuts and drops. Log, rules and counters share one mutex, while Alert
 * guards its own state. Stopping follows a fixed order: raise the flag, end the acceptor, close
 * the listener, then interrupt and join the connection threads. The public class forwards to Impl.
 */
#include "sandbox_server/sandbox_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "collector/json.hpp"
#include "sandbox_server/detail/alert.hpp"
#include "sandbox_server/detail/socket.hpp"
#include "sandbox_server/detail/wire.hpp"

namespace sandbox_server {

namespace {

// Sizes are compared first because this form of std::equal would read past the end of a shorter
// `b`.
bool ascii_iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

bool is_ipv4_loopback(std::string_view text)
{
    int parts = 0;
    while (true) {
        std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        // Leading zeros are refused because some address parsers read them as octal. The limit of
        // three digits also keeps std::stoi from overflowing.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
            part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        int value = std::stoi(std::string(part));
        if (value > 255 || (parts == 0 && value != 127))
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            return parts == 4;
        text.remove_prefix(dot + 1);
    }
}

std::string json_body(const Json& value)
{
    return collector::json_text(value, collector::JsonForm::compact);
}

// Returns exactly `bytes` bytes in either mode; the JSON filler is a valid document from two bytes
// up.
std::string oversized_body(std::size_t bytes, Fill fill)
{
    if (fill == Fill::junk) {
        // Lone continuation bytes: not UTF-8 from the first byte on, so never JSON either.
        std::string junk(bytes, '\0');
        // The remainder keeps each byte within 0x80 to 0xBF: the first three are 0x80, 0xA5 and
        // 0x8A.
        for (std::size_t i = 0; i < bytes; ++i)
            junk[i] = static_cast<char>(0x80 + (i * 37) % 0x40);
        return junk;
    }
    constexpr std::string_view open = "{\"filler\":\"";
    constexpr std::string_view close = "\"}";
    // The frame takes 13 bytes, so a size of 20 gets seven "x". Below 13 an empty object is padded
    // with spaces, and sizes 0 and 1 are plain spaces, since no object fits.
    if (bytes < open.size() + close.size())
        return bytes < 2 ? std::string(bytes, ' ') : "{}" + std::string(bytes - 2, ' ');
    std::string body(open);
    body.append(bytes - open.size() - close.size(), 'x');
    body.append(close);
    return body;
}

// `extra` members go in last, replacing members of the same name.
Json merged(Json reply, const Json& extra)
{
    // Anything but an object, null included, leaves the reply as it was.
    if (extra.is_object())
        for (const auto& item : extra.items())
            reply[item.key()] = item.value();
    return reply;
}

} // namespace

bool is_loopback_host(std::string_view host) noexcept
{
    // The IPv4 check builds strings and may throw, which must not leave a noexcept function; a
    // failure counts as not loopback.
    try {
        if (ascii_iequal(host, "localhost") || host == "::1" || host == "[::1]")
            return true;
        return is_ipv4_loopback(host);
    } catch (...) {
        return false;
    }
}

// The first header of that name wins; later duplicates are not looked at.
std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (ascii_iequal(key, name))
            return value;
    return std::nullopt;
}

// ---- The server ------------------------------------------------------------------------------------

struct SandboxServer::Impl
{
    explicit Impl(Options given);

    void accept_loop();
    void serve(detail::Connection& connection);
    std::size_t record(const detail::IncomingRequest& request, const std::string& path, std::optional<Reply>& rule);
    void set_status(std::size_t index, int status);
    // Waits, unless the server stops first (then false).
    bool pause(std::chrono::milliseconds span);
    void send(detail::Connection& connection, int status, const Headers& headers, const std::string& body,
              const Reply& how);
    void stop() noexcept;

    Options options;
    // Must stay declared after `options`: members are built in declaration order, and the
    // constructor passes the finished `options` on to this one.
    detail::Alert alert;
    std::unique_ptr<detail::Listener> listener;
    int bound_port = 0; // fixed at start: port() must not touch the listener that stop() closes
    std::string origin;

    mutable std::mutex log_mutex; // guards log, rules and the counters
    std::vector<RecordedRequest> log;
    std::vector<Rule> rules;
    std::map<std::string, int> path_counts;
    // Counts all recorded requests for "*" rules, while `path_counts` serves rules with a path of
    // their own.
    int total_count = 0;

    std::mutex stop_mutex;
    std::condition_variable stop_signal;
    std::atomic<bool> stopping{false};
    // Held for the whole of stop(), so a second caller returns only after the first has finished
    // shutting down. `stopped` belongs to this mutex.
    std::mutex stop_once;
    bool stopped = false;

    // One connection and its thread. The shared pointer keeps the connection alive for stop() to
    // interrupt even after the thread is through with it. `done` is the thread's last write, so a
    // join after it is brief.
    struct Slot
    {
        std::shared_ptr<detail::Connection> connection;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex slots_mutex;
    std::list<Slot> slots;
    std::thread acceptor;
};

// Checks the options before opening anything and starts the acceptor last. The thread uses the
// other members, and a throw before that point leaves no running thread behind.
SandboxServer::Impl::Impl(Options given) : options(std::move(given)), alert(options), rules(options.rules)
{
    if (!is_loopback_host(options.host))
        throw std::invalid_argument("루프백 주소만 쓸 수 있습니다: " + options.host);
    if (options.tls_cert.empty() != options.tls_key.empty())
        throw std::invalid_argument("TLS에는 인증서 파일과 키 파일이 둘 다 있어야 합니다.");
    std::optional<detail::TlsFiles> tls;
    if (!options.tls_cert.empty())
        tls = detail::TlsFiles{options.tls_cert, options.tls_key};
    listener = std::make_unique<detail::Listener>(options.host, options.port, tls);

    std::string host = ascii_iequal(options.host, "localhost") ? "127.0.0.1" : options.host;
    if (host == "::1")
        host = "[::1]";
    // Asked of the listener rather than taken from the options, because port 0 lets the system
    // choose one.
    bound_port = listener->port();
    origin = std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(bound_port);
    acceptor = std::thread([this] { accept_loop(); });
}

void SandboxServer::Impl::accept_loop()
{
    while (std::shared_ptr<detail::Connection> connection = listener->accept()) {
        std::lock_guard lock(slots_mutex);
        // Finished threads are collected here, when another connection arrives, so the list does
        // not grow with every request. Those left at the end are joined by stop().
        for (auto it = slots.begin(); it != slots.end();) {
            if (it->done) {
                it->thread.join();
                it = slots.erase(it);
            } else {
                ++it;
            }
        }
        // A connection accepted while stop() was beginning gets no thread; dropping the last
        // pointer to it closes it.
        if (stopping)
            break;
        // The thread keeps a reference to its slot, which is why this is a std::list: erasing or
        // adding other slots does not move it.
        Slot& slot = slots.emplace_back();
        slot.connection = connection;
        slot.thread = std::thread([this, connection, &slot] {
            try {
                serve(*connection);
            } catch (...) {
                connection->abandon(true); // a thread body: nothing may escape
            }
            slot.done = true;
        });
    }
}

// Logs the request, counts it and picks its rule under one lock, so simultaneous requests get
// distinct numbers. Returns the log index for set_status(); entries are not removed, so the index
// stays valid.
std::size_t SandboxServer::Impl::record(const detail::IncomingRequest& request, const std::string& path,
                                        std::optional<Reply>& rule)
{
    std::lock_guard lock(log_mutex);
    log.push_back({request.method, request.target, request.headers, request.body, 0});
    int nth_on_path = ++path_counts[path];
    int nth = ++total_count;
    for (const Rule& candidate : rules) {
        // Zero means the rule is for another path. If the third request overall is the first on
        // its path, a "*" rule sees 3 and a rule for that path sees 1.
        int count = candidate.path == "*" ? nth : (candidate.path == path ? nth_on_path : 0);
        if (count == 0)
            continue;
        // An empty `at` matches each time. The first matching rule wins, so a catch-all placed
        // early hides the later ones.
        if (candidate.at.empty() || std::find(candidate.at.begin(), candidate.at.end(), count) != candidate.at.end()) {
            rule = candidate.reply;
            break;
        }
    }
    return log.size() - 1;
}

void SandboxServer::Impl::set_status(std::size_t index, int status)
{
    std::lock_guard lock(log_mutex);
    log.at(index).status = status;
}

// True after the full span, false as soon as the server stops. The predicate also covers a stop
// that came before the wait began.
bool SandboxServer::Impl::pause(std::chrono::milliseconds span)
{
    std::unique_lock lock(stop_mutex);
    return !stop_signal.wait_for(lock, span, [this] { return stopping.load(); });
}

void SandboxServer::Impl::serve(detail::Connection& connection)
{
    detail::quiet_broken_pipe();
    if (!connection.handshake()) {
        connection.abandon(false);
        return;
    }
    detail::ReadOutcome in = detail::read_request(connection, options.body_cap);
    if (in.nothing) {
        connection.abandon(false);
        return;
    }
    const detail::IncomingRequest& request = in.request;
    // Rules and Alert see the path without its query, while the log keeps the full target. Without
    // "?" find() gives npos and the whole target is kept.
    std::string path = request.target.substr(0, request.target.find('?'));
    std::optional<Reply> scripted;
    std::size_t index = record(request, path, scripted);
    const Headers json_type = {{"Content-Type", "application/json"}};

    // A refused request is logged and counted like the others, but a matching rule is not applied
    // to it.
    if (in.refusal) {
        set_status(index, in.refusal);
        send(connection, in.refusal, json_type, json_body(Json{{"error", in.refusal_text}}), Reply{});
        return;
    }

    Reply how = scripted.value_or(Reply{});
    int status = how.status;
    Headers headers = json_type;
    std::string body;
    switch (how.kind) {
    // Only this case hands the request to Alert. The scripted kinds leave devices and runs as they
    // are, except "gone" and "done", which end a run.
    case ReplyKind::normal: {
        detail::Answer answer = alert.answer(request.method, path, request.headers, request.body);
        status = answer.status;
        body = json_body(answer.body);
        break;
    }
    case ReplyKind::status: {
        Json reply = Json::object();
        if (how.unpaired)
            reply["unpaired"] = true;
        if (!how.error.empty())
            reply["error"] = how.error;
        body = json_body(reply);
        break;
    }
    case ReplyKind::json:
        body = json_body(how.json);
        break;
    case ReplyKind::raw:
        headers = {{"Content-Type", how.content_type}};
        body = how.body;
        break;
    case ReplyKind::wait:
        status = 200;
        body = json_body(merged(Json{{"wait", how.seconds}}, how.json));
        break;
    case ReplyKind::busy: {
        status = 200;
        Json reply{{"busy", true}};
        if (how.retry)
            reply["retry"] = *how.retry;
        if (!how.message.empty())
            reply["message"] = how.message;
        body = json_body(merged(std::move(reply), how.json));
        break;
    }
    case ReplyKind::gone:
    case ReplyKind::done: {
        status = 200;
        bool done = how.kind == ReplyKind::done;
        Json reply{{done ? "done" : "gone", true}};
        if (!how.message.empty())
            reply["message"] = how.message;
        // Merged before the run is ended, so Alert is given the very reply the device will
        // receive.
        reply = merged(std::move(reply), how.json);
        alert.end_run_by_script(request.headers, done ? "done" : "gone", reply);
        body = json_body(reply);
        break;
    }
    case ReplyKind::redirect:
        // A scripted status outside 300 to 399 would not redirect, so it is replaced by 302.
        if (status < 300 || status > 399)
            status = 302;
        headers = {{"Location", how.location}};
        break;
    case ReplyKind::oversize:
        body = oversized_body(how.bytes, how.fill);
        if (how.fill == Fill::junk)
            headers = {{"Content-Type", "application/octet-stream"}};
        break;
    case ReplyKind::drop:
        break;
    }
    bool cut = how.kind == ReplyKind::drop || (how.cut_after && *how.cut_after < body.size());
    // Set before anything is sent, so a client that has its reply already finds the status in
    // requests(). Status 0 marks a reply dropped or cut short on purpose.
    set_status(index, cut ? 0 : status);
    send(connection, status, headers, body, how);
}

void SandboxServer::Impl::send(detail::Connection& connection, int status, const Headers& headers,
                               const std::string& body, const Reply& how)
{
    // The delay comes before a drop as well, so a peer can be kept waiting and then get nothing.
    if (how.delay.count() > 0 && !pause(how.delay)) {
        connection.abandon(false);
        return;
    }
    if (how.kind == ReplyKind::drop) {
        connection.abandon(how.reset);
        return;
    }
    bool cut = how.cut_after && *how.cut_after < body.size();
    // The head announces the full body length even when the body is cut, which is how the peer can
    // tell that bytes are missing.
    std::string bytes = detail::reply_head(status, headers, body.size());
    bytes.append(body, 0, cut ? *how.cut_after : body.size());

    if (how.drip_bytes > 0) {
        // The drip covers the head too. With 25 bytes and a step of 10, writes start at 0, 10 and
        // 20, the last holding five bytes, with a pause before the second and the third.
        for (std::size_t offset = 0; offset < bytes.size(); offset += how.drip_bytes) {
            if (offset > 0 && !pause(how.drip_interval)) {
                connection.abandon(false);
                return;
            }
            if (!connection.write_all(std::string_view(bytes).substr(offset, how.drip_bytes))) {
                connection.abandon(false);
                return;
            }
        }
    } else if (!connection.write_all(bytes)) {
        connection.abandon(false);
        return;
    }
    if (cut)
        connection.abandon(how.reset);
    else
        connection.finish();
}

void SandboxServer::Impl::stop() noexcept
{
    std::lock_guard once(stop_once);
    if (stopped)
        return;
    stopped = true;
    {
        // The flag is set under the mutex that pause() waits with; otherwise a thread between its
        // check and its wait could miss the notification.
        std::lock_guard lock(stop_mutex);
        stopping = true;
    }
    stop_signal.notify_all();
    // Wakes a blocked accept(). The acceptor must be joined before the listener is destroyed,
    // because it still uses it.
    listener->wake();
    if (acceptor.joinable())
        acceptor.join();
    // A stopped server refuses connections at once rather than leaving them to hang in the backlog.
    listener.reset();
    // The acceptor has ended: nobody else touches the slots now.
    for (Slot& slot : slots)
        slot.connection->interrupt();
    // All connections are interrupted before the first join, so slow ones end together instead of
    // one after another.
    for (Slot& slot : slots)
        if (slot.thread.joinable())
            slot.thread.join();
    slots.clear();
}

SandboxServer::SandboxServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The threads must be joined before Impl is destroyed: they use its members, and destroying a
// joinable std::thread ends the program.
SandboxServer::~SandboxServer()
{
    impl_->stop();
}

int SandboxServer::port() const noexcept
{
    return impl_->bound_port;
}

std::string SandboxServer::origin() const
{
    return impl_->origin;
}

std::string SandboxServer::pairing_code() const
{
    return impl_->alert.code();
}

std::string SandboxServer::refresh_code()
{
    return impl_->alert.refresh_code();
}

PairedDevice SandboxServer::pair_device(std::string label)
{
    return impl_->alert.pair_device(std::move(label));
}

// Appended behind the existing rules, so earlier ones keep precedence. Counting runs from the
// server's start: a rule for the first request on a path has no effect once that request has come.
void SandboxServer::script(Rule rule)
{
    std::lock_guard lock(impl_->log_mutex);
    impl_->rules.push_back(std::move(rule));
}

// Removes the rules but leaves the counters running, so rules added afterwards still number
// requests from the start.
void SandboxServer::clear_rules()
{
    std::lock_guard lock(impl_->log_mutex);
    impl_->rules.clear();
}

// Returns a copy taken under the lock; later requests do not show up in it.
std::vector<RecordedRequest> SandboxServer::requests() const
{
    std::lock_guard lock(impl_->log_mutex);
    return impl_->log;
}

std::vector<PairedDevice> SandboxServer::devices() const
{
    return impl_->alert.devices();
}

std::vector<RunRecord> SandboxServer::runs() const
{
    return impl_->alert.runs();
}

std::vector<Json> SandboxServer::reports() const
{
    return impl_->alert.reports();
}

void SandboxServer::stop() noexcept
{
    impl_->stop();
}

} // namespace sandbox_server
