#pragma once

// The sandbox alert server: a loopback stand-in for the maker's alert server. Tests start it
// in-process on an ephemeral port; the program zelvane-sandbox-server runs it for the demo.
//
// It speaks the agent's protocol (POST of compact JSON to /agent/v1/pair, hello, forget, next and
// report), checks every request body strictly, hands out collection rounds of blog tasks, decodes
// and checks every upload, acknowledges reports, and records every request it receives. Scripted
// rules replace chosen replies (a status, a raw body, a wait, a redirect, an oversized or slow
// reply, a dropped connection) so that tests can provoke every failure the agent must survive.
//
// The server only ever listens on a loopback address. Every public operation may be called from
// any thread while the server runs.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/http.hpp"
#include "collector/json.hpp"

namespace sandbox_server {

using Json = collector::Json;
using Headers = collector::HttpHeaders;

// ---- Scripted replies ------------------------------------------------------------------------------

enum class ReplyKind {
    normal,   // the server's own reply; only the modifiers of Reply apply
    status,   // `status` with {"unpaired": true (when set), "error": `error` (when not empty)}
    json,     // `status` with `json` as the body, whatever its type (an array, a number, ...)
    raw,      // `status` with `body` as it is, of type `content_type`
    wait,     // 200 {"wait": `seconds`}
    busy,     // 200 {"busy": true, "retry": `retry` (when given), "message": `message` (when not empty)}
    gone,     // 200 {"gone": true, "message": ...}; ends the caller's collection run
    done,     // 200 {"done": true, "message": ...}; ends the caller's collection run
    redirect, // `status` (302 unless given) with Location `location` and an empty body
    oversize, // `status` with a body of exactly `bytes` bytes: a JSON object, or junk that is no JSON
    drop,     // closes the connection without a byte of reply (a reset when `reset` is set)
};

enum class Fill {
    json, // {"filler":"xxx…"}
    junk, // binary bytes that are not UTF-8 and not JSON
};

struct Reply
{
    ReplyKind kind = ReplyKind::normal;
    int status = 200;      // status, json, raw, oversize; redirect (302 when not a 3xx)
    std::string error{};   // status
    bool unpaired = false; // status
    // json: the body. wait, busy, gone, done: members merged into the reply object last (a member
    // of the same name is replaced), so `done` can carry ok, update, skipped, summary, handed, receipt.
    Json json{};
    std::string body{};                                    // raw
    std::string content_type = "text/html; charset=utf-8"; // raw
    Json seconds = 5;                    // wait; any JSON value, so that a text or a fraction can be sent too
    std::optional<int> retry{};          // busy
    std::string message{};               // busy, gone, done
    std::string location{};              // redirect
    std::size_t bytes = 9 * 1024 * 1024; // oversize
    Fill fill = Fill::json;              // oversize

    // Modifiers, for every kind but drop.
    std::chrono::milliseconds delay{0};         // before the first byte of the reply
    std::size_t drip_bytes = 0;                 // when > 0: the reply goes out this many bytes at a time
    std::chrono::milliseconds drip_interval{0}; // the pause after each of those pieces
    std::optional<std::size_t> cut_after{};     // the head goes out whole, then only this many body bytes
    bool reset = false;                         // a cut or a drop ends with a reset instead of a close
};

// Answers the chosen requests to one path. Rules are tried in order; the first that matches
// answers, in place of everything the server would have done with the request (the request is
// still recorded and counted, but neither checked nor authorised).
struct Rule
{
    std::string path{};    // the exact request path, or "*" for every path
    std::vector<int> at{}; // which requests to that path (1 = the first; "*" counts all); empty: every one
    Reply reply{};
};

// ---- Settings --------------------------------------------------------------------------------------

struct Options
{
    // A loopback address (127.0.0.0/8, ::1 or localhost); anything else is refused.
    std::string host = "127.0.0.1";
    int port = 0; // 0: an ephemeral port, see SandboxServer::port()
    // Both set: https with this certificate (chain) and key, PEM files. Neither: plain http.
    std::filesystem::path tls_cert{};
    std::filesystem::path tls_key{};

    // The first pairing code, eight ASCII digits; empty: a random one.
    std::string code{};
    // A reusable code stays valid; otherwise every successful pairing replaces it by a fresh one.
    bool reusable_code = false;

    // Collection: `rounds` rounds of `tasks_per_round` generated tasks each (blog ids taken from
    // `blogs`, then made up), unless `round_tasks` gives the tasks of each round (an array each).
    int rounds = 2;
    int tasks_per_round = 3;
    std::vector<std::string> blogs = {"zelvane_promo", "norvell_events", "haneul_deals"};
    std::vector<Json> round_tasks{};

    // What pairing and /agent/v1/hello say. A PC collects when `collector` is "pc" or while its
    // first collection is pending; otherwise /agent/v1/next answers "done, skipped".
    std::string collector = "pc";
    bool pending = false;
    std::string min_version = "1.0.0";
    std::string latest_version{}; // empty: this build's version
    Json last_run = nullptr;      // what hello says before any run has ended here

    // Refuse requests without "Content-Type: application/json" (415) or X-Collector-Version (400).
    bool require_headers = true;
    // Largest request body accepted; a larger one gets 413 unread.
    std::size_t body_cap = 20971520;

    std::vector<Rule> rules{};

    // One Korean line per event worth showing (pairing, a round, the end of a run, a report); called
    // on a server thread. Never carries a token.
    std::function<void(const std::string&)> on_event{};
};

// A scenario file or value could not be used; the message says where and why.
class ScenarioError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Applies a scenario (the JSON form documented in tools/sandbox_server/README.md) to `options`:
// its settings replace those of `options`, its rules are appended. Raises ScenarioError.
void apply_scenario(const Json& scenario, Options& options);

// Reads a scenario file and applies it. Raises ScenarioError, also for an unreadable file.
void load_scenario(const std::filesystem::path& file, Options& options);

// Parses one rule of the scenario form ({"path", "at", "reply"}). Raises ScenarioError.
Rule parse_rule(const Json& rule);

// True for 127.0.0.0/8 in dotted decimal, "::1" (bracketed or not) and "localhost" in any case.
bool is_loopback_host(std::string_view host) noexcept;

// ---- What the server saw ---------------------------------------------------------------------------

struct RecordedRequest
{
    std::string method{};
    std::string path{}; // the request target as sent
    Headers headers{};  // in arrival order, names as sent
    std::string body{}; // empty when it was refused for its size
    int status = 0;     // the status answered; 0 when the connection was dropped or cut

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct PairedDevice
{
    std::string id{};
    std::string label{};
    std::string token{};
    bool pending = false;
};

// One result of an upload as the server decoded it.
struct UploadedResult
{
    std::string url{};
    int status = 0;
    std::string text{};  // the unpacked page text when status is 200
    std::string error{}; // the reason when status is not 200
};

struct RoundRecord
{
    int round = 0;
    Json tasks = Json::array();
    std::vector<UploadedResult> results{}; // empty until the round's upload was accepted
};

struct RunRecord
{
    std::string run_id{};
    std::string start_id{};
    std::string device_id{};
    bool schedule_ready = false;
    std::vector<RoundRecord> rounds{};
    // "running", "done", "skipped", "update", "aborted", "gone" (ended by a scripted reply) or
    // "replaced" (another start of the same device).
    std::string outcome = "running";
    std::string abort_reason{};
    Json final_reply{}; // the reply that ended it, when it was "done"
};

// ---- The server ------------------------------------------------------------------------------------

class SandboxServer
{
public:
    // Binds the listening socket and starts serving on threads of its own. Raises
    // std::invalid_argument for a host that is not loopback or a bad code, ScenarioError never,
    // std::runtime_error when the address cannot be bound or the TLS files cannot be used.
    explicit SandboxServer(Options options = {});

    // Stops: closes the listener and every open connection (a delayed or dripping reply ends at
    // once) and joins every thread. Never raises.
    ~SandboxServer();

    SandboxServer(const SandboxServer&) = delete;
    SandboxServer& operator=(const SandboxServer&) = delete;

    int port() const noexcept;
    // "http://127.0.0.1:<port>", "https://[::1]:<port>" and the like: what the agent is given.
    std::string origin() const;

    // The current pairing code, eight digits.
    std::string pairing_code() const;
    // Replaces the pairing code by a fresh random one and gives it.
    std::string refresh_code();

    // Pairs a device without a request (for tests that need a paired PC); the code is not used.
    PairedDevice pair_device(std::string label = "테스트 PC");

    // Adds a rule after the existing ones / removes every rule.
    void script(Rule rule);
    void clear_rules();

    // Copies of what the server has seen so far.
    std::vector<RecordedRequest> requests() const;
    std::vector<PairedDevice> devices() const;
    std::vector<RunRecord> runs() const;
    std::vector<Json> reports() const;

    // Stops early; harmless when already stopped.
    void stop() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sandbox_server
