/*
 * Carries out one collection run, a dialogue in which the server names addresses and this PC reads
 * them. run_collect takes the run lock, gets a checkpoint if one is provided and starts a
 * Conversation. Its loop posts body_, lets next_step classify the reply, and for a round fetches
 * the tasks and builds the upload that becomes the next body_. A stop or the deadline leaves the
 * loop as an exception, which Conversation::run turns into an outcome that end completes, logs and
 * stores. The checkpoint holds body, counters and fetched pages so that a later run can continue.
 */
#include "collector/collection_run.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "collector/activity_log.hpp"
#include "collector/address_policy.hpp"
#include "collector/api.hpp"
#include "collector/base64.hpp"
#include "collector/clock.hpp"
#include "collector/collection_run_p.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/notice.hpp"
#include "collector/packing.hpp"
#include "collector/page_fetch.hpp"
#include "collector/run_lock.hpp"
#include "collector/schedule.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "collector/text_p.hpp"

namespace collector {

namespace {

constexpr std::string_view NOT_PAIRED = "아직 연결되지 않았습니다. 사이트에서 연결 코드를 만들어 연결해 주세요.";
constexpr std::string_view LOCKED = "이 PC에서 수집이 이미 돌고 있어 이번 실행은 건너뜁니다.";
constexpr std::string_view UNKNOWN_REPLY = "서버 응답을 알아보지 못했습니다.";
constexpr std::size_t ABORT_REASON_LIMIT = 80;
constexpr auto WAIT_SLICE = std::chrono::milliseconds(500);
constexpr auto ABORT_TIMEOUT = std::chrono::seconds(20);

// Guards attached_context, which one thread may replace while another starts a run.
std::mutex attached_mutex;
RunContextFactory attached_context;

using Clock = std::chrono::steady_clock;

// The loop is left by these two; every other way out is a failure of its own kind.
struct StopNoticed
{
};
struct DeadlinePassed
{
};

// The progress a checkpoint stores. run_id stays null until the server opens the first round, and
// both abort and next_step take null to mean that no run is known. The keys written by to_json are
// the ones Conversation::run reads back.
struct RunState
{
    Json run_id = nullptr;
    long long round = 0;
    long long fetched = 0;

    Json to_json() const { return Json{{"run_id", run_id}, {"round", round}, {"fetched", fetched}}; }
};

// A whole number of a JSON value, or nullopt: numbers lose their fraction, booleans are 0/1, a
// text counts when it holds a whole decimal number.
std::optional<double> whole_number(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number_integer())
        return static_cast<double>(value.get<std::int64_t>());
    if (value.is_number_unsigned())
        return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_float()) {
        double number = value.get<double>();
        // 2.9 becomes 2; infinity and NaN count as no number.
        return std::isfinite(number) ? std::optional<double>(std::trunc(number)) : std::nullopt;
    }
    if (auto digits = big_integer_text(value)) {
        // Past 64 bits; past a double's range it stays above every bound as the largest double.
        double number = 0;
        auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), number);
        double most = std::numeric_limits<double>::max();
        // from_chars leaves number untouched when the value does not fit, so the sign picks the
        // end: a positive integer of 400 digits becomes the largest double, which limited cuts to
        // its upper bound.
        return error == std::errc() ? number : digits->starts_with('-') ? -most : most;
    }
    if (value.is_string()) {
        std::string text = strip_white_space(value.get_ref<const std::string&>());
        std::size_t i = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
        // Nothing left after the optional sign: an empty text or a lone "-" is no number.
        if (i == text.size())
            return std::nullopt;
        double number = 0;
        for (; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            // Adding up in a double cannot overflow as an integer would; a very long text at worst
            // reaches infinity, which limited still cuts to a bound. " +12 " gives 12, while "1.5"
            // fails at the point.
            number = number * 10 + (text[i] - '0');
        }
        return text.starts_with('-') ? -number : number;
    }
    return std::nullopt;
}

// Clamps to low..high, and gives low for anything that is no number. The bounds are tested on the
// double first, because converting one outside the range of long long is undefined. With 1 and 30,
// "45" gives 30 and "abc" gives 1.
long long limited(const Json& value, long long low, long long high)
{
    auto number = whole_number(value);
    if (!number)
        return low;
    if (*number < static_cast<double>(low))
        return low;
    if (*number > static_cast<double>(high))
        return high;
    return static_cast<long long>(*number);
}

bool set_member(const Json& reply, const char* name)
{
    auto member = reply.find(name);
    return member != reply.end() && is_set(*member);
}

std::string string_member(const Json& reply, const char* name)
{
    auto member = reply.find(name);
    return member != reply.end() && member->is_string() ? member->get<std::string>() : std::string();
}

double seconds_since(Clock::time_point from)
{
    return std::chrono::duration<double>(clock().monotonic_now() - from).count();
}

// Rounds down: 90 seconds read as 1.
std::string minutes_of(std::chrono::seconds limit)
{
    return std::to_string(limit.count() / 60);
}

// 18 bytes are a multiple of three, so the result is 24 characters with no padding. The two
// replaced characters leave just letters, digits, '-' and '_'.
std::string fresh_start_id()
{
    std::uint8_t bytes[18];
    random().secure_bytes(bytes);
    std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

// Fractions, texts and booleans are refused, so Conversation::run can read the member as a whole
// number afterwards.
bool whole_and_not_negative(const Json& state, const char* name)
{
    auto member = state.find(name);
    return member != state.end() &&
           (member->is_number_unsigned() || (member->is_number_integer() && member->get<std::int64_t>() >= 0));
}

// The members that end and run_collect read without testing: status and message must stay texts
// and ok a boolean.
Json outcome(std::string_view status, bool ok, std::string message)
{
    return Json{{"status", status}, {"ok", ok}, {"message", std::move(message)}};
}

// The daily task exists, is this copy's and is not disabled. PowerShell that cannot be started
// raises: the run does not catch that.
bool daily_task_ready()
{
    // An absent member, or a state that is empty or no text, makes the answer false.
    Json task = task_info();
    auto state = task.find("state");
    return task.value("exists", false) == true && task.value("mine", false) == true && state != task.end() &&
           state->is_string() && !state->get_ref<const std::string&>().empty() && *state != "Disabled";
}

// Everything one run needs while it talks to the server.
class Conversation
{
public:
    // Keeps the callback by reference and the others as plain pointers, so the caller must keep
    // all of them alive until run returns.
    Conversation(const ProgressCallback& progress, const StopRequest* stop, std::chrono::seconds limit,
                 RunCheckpoint* checkpoint)
        : progress_(progress), stop_(stop), limit_(limit), checkpoint_(checkpoint)
    {
    }

    Json run();

private:
    void check() const
    {
        // The stop is tested first, so it wins when the deadline has passed as well.
        if (stop_ != nullptr && stop_->requested())
            throw StopNoticed{};
        if (clock().monotonic_now() > deadline_)
            throw DeadlinePassed{};
    }

    // Waits in slices of at most half a second, so that a stop or the deadline is noticed soon.
    void wait(double seconds) const
    {
        // A negative span becomes zero; even then the loop runs check once.
        auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
        auto end = clock().monotonic_now() + span;
        for (;;) {
            check();
            auto now = clock().monotonic_now();
            if (now >= end)
                return;
            // A wait of 1.2 seconds sleeps 0.5, 0.5 and 0.2, with a check before each sleep and
            // one more at the end.
            clock().sleep(std::min<Clock::duration>(end - now, WAIT_SLICE));
        }
    }

    // A stop of an ending process leaves a resumable run to the next one.
    bool keeps_run() const { return checkpoint_ != nullptr && stop_ != nullptr && stop_->resumable(); }

    void report(std::string_view kind, const std::string& text) const
    {
        if (progress_)
            progress_(kind, text);
    }

    // Stores the request about to be sent with the counters and pages that belong to it, so a
    // later process can send the same body again.
    void save() const
    {
        if (checkpoint_ != nullptr)
            checkpoint_->save(body_, state_.to_json(), cache_);
    }

    std::optional<Json> talk();
    std::optional<Json> handle(const Json& reply, Clock::time_point asked_at);
    void round(const detail::NextStep& step, Clock::time_point asked_at);
    void abort(const std::string& why);
    Json end(Json result, bool with_state) const;

    const ProgressCallback& progress_;
    const StopRequest* stop_;
    std::chrono::seconds limit_;
    RunCheckpoint* checkpoint_;
    Clock::time_point started_{};
    // A moment of the monotonic clock, so changing the PC's date does not move it.
    Clock::time_point deadline_{};
    RunState state_;
    // Empty until the pairing record has been read; abort relies on that to know whether it can
    // send.
    std::optional<Api> api_;
    std::optional<HttpClient> pages_;
    // Results by address for the whole run, including those a checkpoint brought from an earlier
    // attempt.
    Json cache_ = Json::object();
    // The request to send next. It stays the same through waits and retries and changes when a
    // round is complete.
    std::string body_;
};

// Prepares the dialogue, runs it and maps each way out to an outcome. An exception caught around
// talk ends in end, so the run is logged and reported whatever happened there.
Json Conversation::run()
{
    // Set before the first possible call of end, which measures from it. A resumed run gets the
    // full limit again.
    started_ = clock().monotonic_now();
    deadline_ = started_ + limit_;

    auto record = load_device();
    if (!record)
        return end(outcome("unpaired", false, std::string(NOT_PAIRED)), false);

    try {
        api_.emplace(api_for(*record));
    } catch (const Unpaired& unpaired) {
        return end(outcome("unpaired", false, unpaired.message()), true);
    }
    pages_.emplace(naver_opener());
    if (checkpoint_ != nullptr)
        cache_ = checkpoint_->cache();

    bool schedule_ready = settings().installed_build && daily_task_ready();
    // The opening request. With a checkpoint the startId is the checkpoint's own id, otherwise a
    // random one; a stored body replaces all of it below.
    body_ = encode(Json{{"startId", checkpoint_ != nullptr ? checkpoint_->run_id() : fresh_start_id()},
                        {"scheduleReady", schedule_ready}});
    if (checkpoint_ != nullptr) {
        if (auto resumed = checkpoint_->resume()) {
            body_ = std::move(resumed->body);
            const Json& saved = resumed->state;
            // The counters are taken over together or not at all. If either is unusable, the
            // stored body is still sent, but the run counts as unknown and starts from zero.
            if (saved.is_object() && whole_and_not_negative(saved, "round") &&
                whole_and_not_negative(saved, "fetched")) {
                auto run_id = saved.find("run_id");
                state_.run_id = run_id != saved.end() && run_id->is_string() ? *run_id : Json(nullptr);
                state_.round = saved["round"].get<long long>();
                state_.fetched = saved["fetched"].get<long long>();
            }
        }
    }

    std::string label = string_member(*record, "label");
    report("start", "수집 시작 — " + (label.empty() ? std::string("이 PC") : label) + " → " + api_->server());

    // Unpaired has to be caught before ApiError, its base class, or a lost pairing would be
    // handled as an ordinary error.
    try {
        if (auto finished = talk())
            return *finished;
    } catch (const StopNoticed&) {
        // When the process is ending and a checkpoint exists, the server is not told to close the
        // run, because the next process is to continue it.
        if (!keeps_run())
            abort("사용자가 멈춤");
        return end(outcome("stopped", false, "수집을 멈췄습니다."), true);
    } catch (const DeadlinePassed&) {
        abort(minutes_of(limit_) + "분 안에 못 끝냄");
        return end(outcome("timeout", false, minutes_of(limit_) + "분 안에 끝나지 않아 멈췄습니다."), true);
    } catch (const Unpaired& unpaired) {
        return end(outcome("unpaired", false, unpaired.message()), true);
    } catch (const ApiError& error) {
        int status = error.status();
        // Without an answer (0), after 408 or 429, or from 500 up, the server may still hold the
        // run, so the checkpoint stays. A 404, or a 200 with an unreadable body, ends it for good.
        bool resumable = checkpoint_ != nullptr && (status == 0 || status == 408 || status == 429 || status >= 500);
        if (!resumable) {
            abort(error.message());
            // Must happen here, because run_collect keeps the checkpoint for every outcome with
            // status "error".
            if (checkpoint_ != nullptr)
                checkpoint_->clear();
        }
        Json result = outcome("error", false, error.message());
        result["resumable"] = resumable;
        return end(std::move(result), true);
    } catch (...) {
        auto failure = std::current_exception();
        logline("오류 " + flattened_failure(failure));
        abort("프로그램 오류(" + failure_kind(failure) + ")");
        return end(outcome("error", false, "프로그램 오류: " + reason(failure)), true);
    }
    return end(outcome("error", false, std::string(UNKNOWN_REPLY)), true);
}

// The request loop; gives the outcome of a normal end, raises for every other way out.
std::optional<Json> Conversation::talk()
{
    // Counts failures in a row; a reply sets it back to 0, so each new request has the full series
    // of pauses.
    std::size_t failures = 0;
    for (;;) {
        check();
        auto asked_at = clock().monotonic_now();
        // Saved before sending, so a process that dies during the request can repeat it.
        save();
        Json reply;
        try {
            reply = api_->post_bytes("/agent/v1/next", body_, NEXT_TIMEOUT);
        } catch (const Unpaired&) {
            throw;
        } catch (const ApiError& error) {
            // Also keeps the index below within BACKOFF: after its last pause one more attempt is
            // made, and that failure is passed on to run.
            if (!error.transient() || failures >= std::size(BACKOFF))
                throw;
            auto pause = BACKOFF[failures];
            report("warn", error.message() + " — " + std::to_string(pause.count()) + "초 뒤 다시 보냅니다");
            wait(static_cast<double>(pause.count()));
            ++failures;
            continue;
        }
        failures = 0;
        if (auto finished = handle(reply, asked_at))
            return finished;
    }
}

// Gives the outcome when the reply ends the run; nullopt to send the body (same or new) again.
std::optional<Json> Conversation::handle(const Json& reply, Clock::time_point asked_at)
{
    // A known run_id changes how a busy reply is read.
    auto step = detail::next_step(reply, !state_.run_id.is_null());
    switch (step.kind) {
    case detail::NextStep::Kind::wait:
        // body_ is left alone, so the loop repeats the same request after the pause.
        wait(static_cast<double>(step.seconds));
        return std::nullopt;
    case detail::NextStep::Kind::retry:
        report("info", step.text);
        wait(static_cast<double>(step.seconds));
        return std::nullopt;
    case detail::NextStep::Kind::end:
        if (step.done)
            logline("마무리 — 서버 응답 " + one_decimal(seconds_since(asked_at)) + "초");
        return end(std::move(step.outcome), true);
    case detail::NextStep::Kind::round:
        round(step, asked_at);
        return std::nullopt;
    case detail::NextStep::Kind::unknown:
        break;
    }
    // Status 200 and not transient: talk does not resend, and run aborts and drops the checkpoint.
    throw ApiError(std::string(UNKNOWN_REPLY), 200, false);
}

void Conversation::round(const detail::NextStep& step, Clock::time_point asked_at)
{
    // Set before the first fetch, so that a stop or the deadline during the round can name the run
    // in abort.
    state_.run_id = step.run_id;
    state_.round = step.round;
    const auto& tasks = step.tasks;
    std::string heading = std::to_string(state_.round) + "회차 — 주소 " + std::to_string(tasks.size()) + "곳";
    logline(heading + " (서버 응답 " + one_decimal(seconds_since(asked_at)) + "초)");
    report("round", heading);

    Json results = Json::array();
    for (const auto& task : tasks) {
        // Runs for cached tasks too, so a stop is noticed even when nothing is fetched.
        check();
        auto url_member = task.find("url");
        std::string url = url_member != task.end() && url_member->is_string() ? url_member->get<std::string>() : "";
        // An address already read in this run, or in the attempt being resumed, is answered from
        // memory. Its result still goes into results, which keeps one entry per task in task
        // order.
        if (auto cached = cache_.find(url); cached != cache_.end()) {
            results.push_back(*cached);
            continue;
        }
        // Spaces the page reads 1 to 3 seconds apart. The very first has no pause; the first one
        // of a resumed run has, if pages were fetched before.
        if (state_.fetched != 0)
            wait(random().uniform(1.0, 3.0));
        // The sleep handed over follows the installed clock but does not call check, so a stop
        // during it is noticed at the next check.
        Json result = fetch_task(*pages_, task, [](Clock::duration span) { clock().sleep(span); });
        cache_[url] = result;
        // Counted before recording, so the stored counters include this page.
        ++state_.fetched;
        if (checkpoint_ != nullptr)
            checkpoint_->record(url, result, state_.to_json());
        results.push_back(result);

        bool read = result.value("status", 0) == 200;
        std::string error = result.contains("error") && result["error"].is_string() ? result["error"].get<std::string>()
                                                                                    : std::string();
        // Without an error text the status stands in for it, so a page answered with 404 is
        // reported as "404".
        if (error.empty())
            error = json_text(result.value("status", Json(0)), JsonForm::compact);
        std::string shortened = short_address(Json(url));
        if (!read)
            logline("  못 읽음 " + shortened + " — " + error);
        report("fetch", shortened + " → " + (read ? std::string("읽음") : error));
    }
    Json upload = {{"runId", state_.run_id}, {"round", state_.round}, {"results", std::move(results)}};
    // Replaced just when the round is complete. After an interruption the stored body is still the
    // one that led to this round, and a resumed run asks again and takes the finished pages from
    // cache_.
    body_ = fit_upload(upload);
}

// Tells the server once, when it knows the run, that the run ends here; never fails.
void Conversation::abort(const std::string& why)
{
    // Before the first round the server has given no run to close, so nothing is sent.
    if (state_.run_id.is_null() || !api_)
        return;
    // Does not call check, since the deadline may already have passed; ABORT_TIMEOUT bounds it
    // instead. A failure is swallowed because the outcome is already decided.
    try {
        api_->post("/agent/v1/next",
                   Json{{"runId", state_.run_id}, {"abort", true}, {"reason", first_chars(why, ABORT_REASON_LIMIT)}},
                   ABORT_TIMEOUT);
    } catch (...) {
    }
}

// Adds the time and counters, logs, stores last-run.json and reports the end.
Json Conversation::end(Json result, bool with_state) const
{
    auto now = clock().local_now();
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", now.year, now.month, now.day, now.hour, now.minute);
    result["when"] = when;
    std::string line = "[" + result["status"].get<std::string>() + "] " + result["message"].get<std::string>();
    if (with_state) {
        // Rounds to the nearest second, halves to the even one in the default rounding mode: 2.5
        // gives 2.
        auto seconds = static_cast<long long>(std::nearbyint(seconds_since(started_)));
        result["rounds"] = state_.round;
        result["fetched"] = state_.fetched;
        result["seconds"] = seconds;
        line += " (라운드 " + std::to_string(state_.round) + " · 주소 " + std::to_string(state_.fetched) + "곳 · " +
                std::to_string(seconds) + "초)";
    }
    logline(line);
    // The file is a record for later; failing to write it must not change the outcome of the run.
    try {
        write_json(settings().last_path, result);
    } catch (const std::exception&) {
    }
    clear_notice_after(result);
    report(result["ok"].get<bool>() ? "done" : "fail", result["message"].get<std::string>());
    return result;
}

// The ending step of a run that never got to talk: no timing, no state, and no last-run.json.
Json end_locked(const ProgressCallback& progress)
{
    // ok is true because a run already at work is no failure, and so the callback gets "done".
    Json result = outcome("locked", true, std::string(LOCKED));
    auto now = clock().local_now();
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", now.year, now.month, now.day, now.hour, now.minute);
    result["when"] = when;
    logline("[locked] " + std::string(LOCKED));
    if (progress)
        progress("done", std::string(LOCKED));
    return result;
}

} // namespace

// Classifies a reply without acting on it. The tests are ranked and the first that holds wins:
// wait, busy, gone, done, then tasks. {"wait":5,"done":true} therefore waits. If none holds, the
// step keeps its default kind.
detail::NextStep detail::next_step(const Json& reply, bool run_known)
{
    NextStep step;
    if (set_member(reply, "wait")) {
        step.kind = NextStep::Kind::wait;
        // Keeps the server's number usable: 100 gives 30, and a value that is no number gives 1.
        step.seconds = limited(reply["wait"], 1, 30);
        return step;
    }
    std::string message = string_member(reply, "message");
    if (set_member(reply, "busy")) {
        // Starting over makes sense just while no run is known; with one known, busy ends the run
        // even if "retry" is set. {"busy":true,"retry":3} waits 5 seconds, the lower bound.
        if (set_member(reply, "retry") && !run_known) {
            step.kind = NextStep::Kind::retry;
            step.seconds = limited(reply["retry"], 5, 120);
            step.text = (message.empty() ? std::string("서버가 바쁩니다") : message) + " — " +
                        std::to_string(step.seconds) + "초 뒤 다시 시작합니다";
            return step;
        }
        step.kind = NextStep::Kind::end;
        step.outcome = outcome("busy", true, message.empty() ? "다른 수집이 진행 중이라 건너뜁니다." : message);
        return step;
    }
    if (set_member(reply, "gone")) {
        step.kind = NextStep::Kind::end;
        step.outcome = outcome("gone", false, message.empty() ? "서버가 이 수집을 정리했습니다." : message);
        return step;
    }
    if (set_member(reply, "done")) {
        // Ranked again: a reply with both "ok" and "update" set gives "update", and the outcome's
        // ok is then false. "problem" is what remains when none is set.
        std::string_view status = set_member(reply, "update")    ? "update"
                                  : set_member(reply, "skipped") ? "skipped"
                                  : set_member(reply, "ok")      ? "ok"
                                                                 : "problem";
        step.kind = NextStep::Kind::end;
        step.done = true;
        step.outcome = outcome(status, status == "ok" || status == "skipped", message);
        auto summary = reply.find("summary");
        // summary is passed on if it is an object, while receipt below is passed on whatever its
        // type; both are null when absent.
        step.outcome["summary"] = summary != reply.end() && summary->is_object() ? *summary : Json(nullptr);
        step.outcome["handed"] = set_member(reply, "handed");
        auto receipt = reply.find("receipt");
        step.outcome["receipt"] = receipt != reply.end() ? *receipt : Json(nullptr);
        return step;
    }
    auto tasks = reply.find("tasks");
    if (set_member(reply, "runId") && tasks != reply.end() && tasks->is_array()) {
        const Json& run_id = reply["runId"];
        step.kind = NextStep::Kind::round;
        // An id that is no text is kept as its JSON text, so 42 becomes "42" and goes back to the
        // server as a text.
        step.run_id = run_id.is_string() ? run_id.get<std::string>() : json_text(run_id, JsonForm::compact);
        step.round = limited(reply.contains("round") ? reply["round"] : Json(nullptr), 0, 10000);
        // Entries that are no objects are dropped, so a round can have fewer tasks than the reply
        // listed, or none; it then uploads empty results.
        for (const auto& task : *tasks)
            if (task.is_object())
                step.tasks.push_back(task);
    }
    return step;
}

void attach_run_context(RunContextFactory factory)
{
    std::lock_guard lock(attached_mutex);
    attached_context = std::move(factory);
}

// Runs one collection under the run lock. The lock object lives until the function returns, so
// reporting and clearing the checkpoint also happen before another run can take over.
Json run_collect(const ProgressCallback& progress, const StopRequest* stop, std::chrono::seconds limit)
{
    RunLock lock;
    if (!lock.acquire())
        return end_locked(progress);

    // Owns the checkpoint and the reports; the plain pointers taken from it below are valid until
    // the return.
    RunContext context;
    if (settings().installed_build) {
        RunContextFactory factory;
        {
            std::lock_guard guard(attached_mutex);
            // Copied under the mutex and called after it is released, so a slow factory does not
            // block attach_run_context.
            factory = attached_context;
        }
        if (factory) {
            if (auto record = load_device())
                context = factory(*record);
        }
    }
    RunCheckpoint* checkpoint = context.checkpoint.get();
    // Reports are identified by the checkpoint's id and start, so without a checkpoint they are
    // not used.
    RunReports* reports = checkpoint != nullptr ? context.reports.get() : nullptr;

    // Passes each event to the caller's callback, and three of the kinds to the reports first.
    ProgressCallback wrapped = [&](std::string_view kind, const std::string& text) {
        if (reports != nullptr && (kind == "start" || kind == "round" || kind == "fetch"))
            reports->phase(checkpoint->run_id(), checkpoint->started(), kind);
        if (progress)
            progress(kind, text);
    };

    Json result = Conversation(wrapped, stop, limit, checkpoint).run();
    if (reports != nullptr) {
        // Has to come before the checkpoint is cleared, as it still reads the id and start from
        // it.
        reports->finished(checkpoint->run_id(), checkpoint->started(), result);
        reports->flush(2);
    }
    // An error keeps the checkpoint here because Conversation::run has already cleared it for API
    // errors that cannot be resumed. A stop keeps it just when resumable; a timeout, like a normal
    // end, clears it.
    bool kept = result["status"] == "error" || (result["status"] == "stopped" && stop != nullptr && stop->resumable());
    if (checkpoint != nullptr && !kept)
        checkpoint->clear();
    return result;
}

std::string run_status_word(std::string_view status)
{
    // The words the window shows for the same outcomes.
    static constexpr std::pair<std::string_view, std::string_view> WORDS[] = {
        {"ok", "정상"},
        {"skipped", "건너뜀"},
        {"busy", "다른 수집 중이라 건너뜀"},
        {"locked", "이 PC에서 이미 수집 중"},
        {"problem", "문제 있음"},
        {"update", "업데이트 필요"},
        {"unpaired", "연결 안 됨"},
        {"gone", "서버가 정리함"},
        {"stopped", "멈춤"},
        {"timeout", "시간 초과"},
        {"error", "오류"},
    };
    for (const auto& [key, word] : WORDS)
        if (key == status)
            return std::string(word);
    // A status without an entry is shown as it is.
    return std::string(status);
}

} // namespace collector
