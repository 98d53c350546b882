/*
 * Answers a collector agent's POST requests from memory: it pairs a PC by code, hands out rounds
 * of addresses to read, checks what comes back and closes the run with a receipt. answer() picks a
 * handler by path and holds mutex_ while the handler works on the shared devices, runs, reports,
 * pairing code and last-run note. Handlers queue their event texts, which answer() delivers after
 * the lock is released. A run must be started before results are uploaded round by round, and its
 * latest reply is stored so that a repeated request gets the same answer.
 */
#include "sandbox_server/detail/alert.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "collector/json.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"
#include "sandbox_server/detail/unpack.hpp"
#include "sandbox_server/detail/wire.hpp"

namespace sandbox_server::detail {

namespace {

constexpr std::string_view PAIR = "/agent/v1/pair";
constexpr std::string_view HELLO = "/agent/v1/hello";
constexpr std::string_view FORGET = "/agent/v1/forget";
constexpr std::string_view NEXT = "/agent/v1/next";
constexpr std::string_view REPORT = "/agent/v1/report";

constexpr std::string_view UNPAIRED_TEXT =
    "이 PC는 서버에 연결되어 있지 않습니다. 사이트에서 연결 코드를 만들어 다시 연결해 주세요.";
constexpr std::string_view WRONG_CODE_TEXT =
    "연결 코드가 맞지 않거나 이미 쓰였습니다. 사이트에서 새 코드를 만들어 주세요.";
constexpr std::string_view GONE_TEXT = "서버에서 이 수집을 이미 정리했습니다.";
// Both limits count UTF-8 characters, not bytes, so a label of 40 precomposed Korean syllables
// (120 bytes) still fits.
constexpr std::size_t LABEL_LIMIT = 40;
constexpr std::size_t ABORT_REASON_LIMIT = 80;

// The cut markers of a post's body, as the server's parser expects them.
constexpr std::string_view POST_START = "<div class=\"se-main-container\">";
constexpr std::string_view POST_END = "<div class=\"comment_area\">";

Answer refuse(int status, std::string text)
{
    return {status, Json{{"error", std::move(text)}}};
}

// The first matching header wins. An absent header gives nullopt while an empty one gives "";
// callers that treat both alike use value_or("").
std::optional<std::string> header_of(const Headers& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (same_ascii(key, name))
            return value;
    return std::nullopt;
}

std::size_t char_count(std::string_view utf8)
{
    // Continuation bytes have the form 10xxxxxx, so counting the other bytes counts characters:
    // "가" is EA B0 80 and counts as 1.
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// True for empty text, so callers that need content test the length as well.
bool all_of_class(std::string_view text, std::string_view allowed)
{
    return std::all_of(text.begin(), text.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

constexpr std::string_view DIGITS = "0123456789";
constexpr std::string_view LOWER_HEX = "0123456789abcdef";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string key_list(const Json& object)
{
    std::string keys;
    for (const auto& item : object.items())
        keys += (keys.empty() ? "" : ", ") + item.key();
    return keys.empty() ? "없음" : keys;
}

// Nothing when the object's members are exactly `keys`, in that order; else what is wrong.
std::optional<std::string> key_problem(const Json& object, std::initializer_list<std::string_view> keys)
{
    // The sizes are compared first, which keeps `expected` from running past the end of `keys` in
    // the loop below. The order test relies on Json iterating its members in the order they
    // arrived.
    bool same = object.size() == keys.size();
    auto expected = keys.begin();
    for (auto it = object.begin(); same && it != object.end(); ++it, ++expected)
        same = it.key() == *expected;
    if (same)
        return std::nullopt;
    std::string wanted;
    for (auto key : keys)
        wanted += (wanted.empty() ? "" : ", ") + std::string(key);
    return "항목은 " + (wanted.empty() ? std::string("없어야") : wanted + " 순서여야") +
           " 합니다(받은 항목: " + key_list(object) + ").";
}

// Once this returns nothing, every listed member exists, so a handler may index the const body
// without testing for presence. Types are still unchecked at that point.
std::optional<Answer> expect_keys(const Json& body, std::initializer_list<std::string_view> keys)
{
    if (auto problem = key_problem(body, keys))
        return refuse(400, "본문의 " + *problem);
    return std::nullopt;
}

// A number written as 3.0 is held as floating point and does not pass.
bool is_whole(const Json& value)
{
    return value.is_number_integer() || value.is_number_unsigned();
}

// "YYYY-MM-DDTHH:MM:SS.mmm+00:00"
bool is_utc_stamp(const Json& value)
{
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd+00:00";
    if (text.size() != shape.size())
        return false;
    // A 'd' in the shape accepts any digit and every other character must match exactly; calendar
    // ranges are not looked at.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? DIGITS.find(text[i]) == std::string_view::npos : text[i] != shape[i])
            return false;
    return true;
}

// -1, 0 or 1 for dotted versions of whole numbers; nullopt when either is not one.
std::optional<int> compare_versions(std::string_view a, std::string_view b)
{
    auto parts = [](std::string_view text) -> std::optional<std::vector<long>> {
        std::vector<long> numbers;
        while (true) {
            std::size_t dot = text.find('.');
            // With no dot left, `dot` is npos and substr takes the whole remainder as the last
            // part.
            std::string_view part = text.substr(0, dot);
            // Nine digits at most keep std::stol in range even where long has 32 bits. Empty parts
            // rule out "", "1..2" and "1.2.".
            if (part.empty() || part.size() > 9 || !all_of_class(part, DIGITS))
                return std::nullopt;
            numbers.push_back(std::stol(std::string(part)));
            if (dot == std::string_view::npos)
                return numbers;
            text.remove_prefix(dot + 1);
        }
    };
    auto x = parts(a);
    auto y = parts(b);
    if (!x || !y)
        return std::nullopt;
    // The shorter version is padded with zeros, so 1.2 equals 1.2.0. The vectors then compare
    // number by number, which puts 1.10 after 1.9.
    x->resize(std::max(x->size(), y->size()));
    y->resize(x->size());
    return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

std::string local_minute()
{
    auto t = platform::local_civil_time(std::chrono::system_clock::now());
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    return text;
}

// 12345678 becomes 1234-5678 for the event text. The dash is for reading only: _pair accepts
// nothing but the eight digits.
std::string grouped_code(const std::string& code)
{
    return code.substr(0, 4) + "-" + code.substr(4);
}

void random_bytes(std::uint8_t* out, std::size_t count)
{
    // RAND_bytes reports success as 1. Throwing on anything else keeps a token or code from being
    // built out of an unfilled buffer.
    if (RAND_bytes(out, static_cast<int>(count)) != 1)
        throw std::runtime_error("OpenSSL의 난수를 얻지 못했습니다.");
}

} // namespace

// Writes 32 random bytes as unpadded URL-safe base64. The 256 bits make 42 full groups of 6 with 4
// bits left over, so a token has 43 characters.
std::string random_token()
{
    std::uint8_t bytes[32];
    random_bytes(bytes, sizeof bytes);
    std::string token;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::uint8_t byte : bytes) {
        // At most 4 unused bits wait here before a new byte joins them, so 12 bits matter at a
        // time. Older bits drift upwards and are masked off by 0x3F.
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            token += URL_SAFE[(bits >> count) & 0x3F];
        }
    }
    // The 4 leftover bits move up by 2, so the last character is filled with zero bits at its low
    // end.
    if (count > 0)
        token += URL_SAFE[(bits << (6 - count)) & 0x3F];
    return token;
}

std::string random_digits(std::size_t count)
{
    std::string digits;
    // Bytes 250 to 255 are dropped and drawn again. If they were kept, the digits 0 to 5 would
    // each come from 26 byte values and 6 to 9 from 25.
    while (digits.size() < count) {
        std::uint8_t byte;
        random_bytes(&byte, 1);
        if (byte < 250) // keeps every digit equally likely
            digits += static_cast<char>('0' + byte % 10);
    }
    return digits;
}

// `count` is in bytes, so random_hex(8) gives 16 characters.
std::string random_hex(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    random_bytes(bytes.data(), count);
    std::string hex;
    for (std::uint8_t byte : bytes) {
        hex += LOWER_HEX[byte >> 4];
        hex += LOWER_HEX[byte & 0x0F];
    }
    return hex;
}

std::string utc_stamp()
{
    using namespace std::chrono;
    auto now = time_point_cast<milliseconds>(system_clock::now());
    // Flooring to whole days gives the date, and what remains is the time since midnight. Because
    // `now` was cut to milliseconds, subseconds() is a millisecond count and fits the %03ld field.
    // The result has the shape that is_utc_stamp accepts.
    auto day = floor<days>(now);
    year_month_day date{day};
    hh_mm_ss time{now - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ld+00:00", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
    return text;
}

// ---- Alert -----------------------------------------------------------------------------------------

Alert::Alert(const Options& options) : options_(options), last_run_(options.last_run)
{
    // With no latest version configured, hello replies announce this build's own version.
    if (options_.latest_version.empty())
        options_.latest_version = std::string(release_info::VERSION);
    // A configured code passes the same test as a drawn one. Throwing here means no Alert exists
    // with a code that _pair could not match.
    code_ = options_.code.empty() ? random_digits(8) : options_.code;
    if (code_.size() != 8 || !all_of_class(code_, DIGITS))
        throw std::invalid_argument("연결 코드는 숫자 8자리여야 합니다.");
}

std::string Alert::code() const
{
    std::lock_guard lock(mutex_);
    return code_;
}

std::string Alert::refresh_code()
{
    std::lock_guard lock(mutex_);
    // The old code stops working at once, while PCs already paired keep their tokens.
    code_ = random_digits(8);
    return code_;
}

PairedDevice Alert::_new_device(std::string label)
{
    // The caller must hold mutex_. Numbers come from a counter that only goes up, so an id is not
    // reused after a device is forgotten. The token is both the map key and what the PC later
    // sends to identify itself.
    PairedDevice device{"dev-" + std::to_string(++device_counter_), std::move(label), random_token(), options_.pending};
    devices_[device.token] = device;
    return device;
}

// Pairs a PC directly, without the code and label checks of _pair, and leaves the current pairing
// code as it is.
PairedDevice Alert::pair_device(std::string label)
{
    std::lock_guard lock(mutex_);
    return _new_device(std::move(label));
}

std::vector<PairedDevice> Alert::devices() const
{
    std::lock_guard lock(mutex_);
    std::vector<PairedDevice> all;
    for (const auto& [token, device] : devices_)
        all.push_back(device);
    // The map is keyed by random token, so pairing order has to be restored from the ids.
    // substr(4) drops "dev-", and comparing numbers rather than text puts dev-10 after dev-2.
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return std::stoi(a.id.substr(4)) < std::stoi(b.id.substr(4)); });
    return all;
}

// Copies out the records alone; the current round and its stored reply stay inside. Runs that were
// refused at the start are in the list too.
std::vector<RunRecord> Alert::runs() const
{
    std::lock_guard lock(mutex_);
    std::vector<RunRecord> all;
    for (const Run& run : runs_)
        all.push_back(run.record);
    return all;
}

std::vector<Json> Alert::reports() const
{
    std::lock_guard lock(mutex_);
    return reports_;
}

// A missing header, another scheme and an unknown token all give nullptr, so the caller answers
// them alike. The pointer leads into devices_ and is good only while mutex_ is held and the device
// is not erased.
PairedDevice* Alert::_device_for(const Headers& headers)
{
    auto value = header_of(headers, "Authorization");
    // "Bearer " has 7 characters. The length is tested first, and everything after the prefix must
    // equal the token exactly.
    if (!value || value->size() < 7 || !same_ascii(value->substr(0, 7), "Bearer "))
        return nullptr;
    auto found = devices_.find(value->substr(7));
    return found == devices_.end() ? nullptr : &found->second;
}

Answer Alert::answer(const std::string& method, const std::string& path, const Headers& headers,
                     const std::string& body)
{
    std::vector<std::string> events;
    // The lambda bounds the lock: its guard ends when the lambda returns. An on_event callback can
    // therefore call code() or devices() without waiting on a lock held by its own thread.
    Answer result = [&]() -> Answer {
        bool known = path == PAIR || path == HELLO || path == FORGET || path == NEXT || path == REPORT;
        if (!known)
            return refuse(404, "없는 주소입니다: " + path);
        if (method != "POST")
            return refuse(405, "이 주소는 POST만 받습니다.");
        if (options_.require_headers) {
            auto type = header_of(headers, "Content-Type").value_or("");
            // "application/json; charset=utf-8" is cut at the semicolon, and the loop below also
            // drops spaces before it. `base` is a view into `type`, so `type` has to outlive it.
            auto base = std::string_view(type).substr(0, type.find(';'));
            while (!base.empty() && base.back() == ' ')
                base.remove_suffix(1);
            if (!same_ascii(base, "application/json"))
                return refuse(415, "Content-Type이 application/json이 아닙니다.");
            if (header_of(headers, "X-Collector-Version").value_or("").empty())
                return refuse(400, "X-Collector-Version 헤더가 없습니다.");
        }
        // Held until the handler has returned, which keeps the device pointer valid and makes each
        // request one step for the others.
        std::lock_guard lock(mutex_);
        PairedDevice* device = nullptr;
        // Pairing is the one path that needs no token, since it is where the token is given out.
        // The other paths are refused before their body is parsed.
        if (path != PAIR) {
            device = _device_for(headers);
            if (!device)
                return {401, Json{{"unpaired", true}, {"error", UNPAIRED_TEXT}}};
        }
        auto parsed = collector::parse_json(body);
        // The handlers count on getting an object, since they look up members without testing the
        // type again.
        if (!parsed || !parsed->is_object())
            return refuse(400, "요청 본문이 JSON 객체가 아닙니다.");
        if (path == PAIR)
            return _pair(*parsed, events);
        if (path == HELLO)
            return _hello(*device, *parsed);
        if (path == FORGET)
            return _forget(*device, *parsed, events);
        if (path == NEXT)
            return _next(*device, headers, *parsed, events);
        return _report(*parsed, events);
    }();
    if (options_.on_event)
        for (const auto& event : events)
            options_.on_event(event);
    return result;
}

Answer Alert::_pair(const Json& body, std::vector<std::string>& events)
{
    // All checks come before the first change of state, so a refused request neither uses up the
    // code nor creates a device.
    if (auto refusal = expect_keys(body, {"code", "label"}))
        return *refusal;
    const Json& code = body["code"];
    const Json& label = body["label"];
    if (!code.is_string() || code.get_ref<const std::string&>().size() != 8 ||
        !all_of_class(code.get_ref<const std::string&>(), DIGITS))
        return refuse(400, "연결 코드는 숫자 8자리만 보내야 합니다.");
    if (!label.is_string() || label.get_ref<const std::string&>().empty())
        return refuse(400, "PC 이름(label)이 비어 있습니다.");
    if (char_count(label.get_ref<const std::string&>()) > LABEL_LIMIT)
        return refuse(400, "PC 이름은 40자까지입니다.");
    if (code.get_ref<const std::string&>() != code_)
        return refuse(403, std::string(WRONG_CODE_TEXT));

    PairedDevice device = _new_device(label.get<std::string>());
    events.push_back("연결됨 — " + device.label + " (" + device.id + ")");
    // A code pairs one PC unless it is marked reusable. The replacement is announced as an event
    // because the reply does not mention it.
    if (!options_.reusable_code) {
        code_ = random_digits(8);
        events.push_back("새 연결 코드: " + grouped_code(code_));
    }
    Json reply;
    // No other reply carries the token; the PC has to keep it and send it in the Authorization
    // header from now on.
    reply["token"] = device.token;
    reply["device"] = Json{{"id", device.id}, {"label", device.label}};
    reply["collector"] = options_.collector;
    reply["pending"] = device.pending;
    return {200, reply};
}

Answer Alert::_hello(const PairedDevice& device, const Json& body)
{
    if (auto refusal = expect_keys(body, {}))
        return *refusal;
    Json reply;
    reply["collector"] = options_.collector;
    reply["pending"] = device.pending;
    // The minimum version is only announced here; _start is where an older PC is turned away.
    reply["minVersion"] = options_.min_version;
    reply["latestVersion"] = options_.latest_version;
    reply["lastRun"] = last_run_;
    return {200, reply};
}

Answer Alert::_forget(const PairedDevice& device, const Json& body, std::vector<std::string>& events)
{
    if (auto refusal = expect_keys(body, {}))
        return *refusal;
    // Closing the run first needs device.id, which is lost with the device below. The run stays in
    // runs_ and is listed by runs() as "gone".
    if (Run* run = _running_run(device.id))
        run->record.outcome = "gone";
    events.push_back("연결 끊음 — " + device.label + " (" + device.id + ")");
    // The copy gives erase a key that lives outside the element being destroyed.
    std::string token = device.token;
    devices_.erase(token); // `device` dangles from here on
    return {200, Json{{"ok", true}}};
}

Alert::Run* Alert::_find_run(const std::string& run_id, const std::string& device_id)
{
    // Runs refused at the start have an empty run_id, and without the first test a request with
    // runId "" would match them. The device test keeps one PC from reaching another's run.
    for (Run& run : runs_)
        if (!run.record.run_id.empty() && run.record.run_id == run_id && run.record.device_id == device_id)
            return &run;
    return nullptr;
}

Alert::Run* Alert::_running_run(const std::string& device_id)
{
    // The first match is enough, because _start closes a device's running run before it adds
    // another.
    for (Run& run : runs_)
        if (run.record.device_id == device_id && run.record.outcome == "running")
            return &run;
    return nullptr;
}

int Alert::_total_rounds() const
{
    // Scripted rounds take precedence: with three entries in round_tasks a run has three rounds,
    // whatever options_.rounds says.
    return options_.round_tasks.empty() ? options_.rounds : static_cast<int>(options_.round_tasks.size());
}

Json Alert::_tasks_of(int round) const
{
    // Rounds count from 1 and the list from 0. at() throws if the round lies outside the script.
    if (!options_.round_tasks.empty())
        return options_.round_tasks.at(static_cast<std::size_t>(round - 1));
    // The first round reads the blogs' feeds, middle rounds their post lists, the last the posts.
    Json tasks = Json::array();
    int total = _total_rounds();
    for (int i = 0; i < options_.tasks_per_round; ++i) {
        auto index = static_cast<std::size_t>(i);
        // Once the configured names run out, the task's own number fills in: index 2 gives
        // promo_blog_3.
        std::string blog =
            index < options_.blogs.size() ? options_.blogs[index] : "promo_blog_" + std::to_string(i + 1);
        Json task;
        // This test comes first, so a run with a single round reads feeds, not posts.
        if (round == 1) {
            task["url"] = "https://rss.blog.naver.com/" + blog + ".xml";
        } else if (round == total) {
            // The number depends only on round and index, so the same options give the same
            // addresses again: round 3, index 2 gives 223400003002.
            task["url"] = "https://blog.naver.com/PostView.naver?blogId=" + blog +
                          "&logNo=" + std::to_string(223400000000LL + 1000LL * round + i) +
                          "&redirect=Dlog&widgetTypeCall=true";
            task["referer"] = "https://blog.naver.com/" + blog;
            task["cut"] = Json::array({POST_START, POST_END});
        } else {
            // The first list round is round 2, hence page 1 for round 2 and page 2 for round 3.
            task["url"] = "https://blog.naver.com/PostTitleListAsync.naver?blogId=" + blog +
                          "&viewdate=&currentPage=" + std::to_string(round - 1) +
                          "&categoryNo=0&parentCategoryNo=0&countPerPage=30";
            task["referer"] = "https://blog.naver.com/PostList.naver?blogId=" + blog;
        }
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// Opens a round. The tasks are kept in the record for check_results to compare against, and the
// reply is stored so that a repeated start or upload gets identical tasks. The record and
// current_round change together, so rounds.back() is the current round.
Json Alert::_round_reply(Run& run, int round)
{
    RoundRecord record;
    record.round = round;
    record.tasks = _tasks_of(round);
    Json reply;
    reply["runId"] = run.record.run_id;
    reply["round"] = round;
    reply["tasks"] = record.tasks;
    run.record.rounds.push_back(std::move(record));
    run.current_round = round;
    run.current_reply = reply;
    return reply;
}

Answer Alert::_next(PairedDevice& device, const Headers& headers, const Json& body, std::vector<std::string>& events)
{
    // The member present selects the kind of request, with abort ahead of results ahead of
    // startId. The chosen handler then demands its exact keys, so a body mixing two kinds is
    // refused there.
    if (body.contains("abort"))
        return _abort(device, body, events);
    if (body.contains("results"))
        return _upload(device, body, events);
    if (body.contains("startId"))
        return _start(device, headers, body, events);
    return refuse(400, "알 수 없는 요청입니다: 시작(startId), 올리기(runId, round, results), "
                       "멈춤(runId, abort, reason) 중 하나여야 합니다.");
}

Answer Alert::_start(PairedDevice& device, const Headers& headers, const Json& body, std::vector<std::string>& events)
{
    if (auto refusal = expect_keys(body, {"startId", "scheduleReady"}))
        return *refusal;
    const Json& start_id = body["startId"];
    // The string test must come first, as get_ref throws on any other type. Either 24 URL-safe
    // characters or 32 lowercase hex digits will do.
    bool id_ok = start_id.is_string() && [&] {
        const auto& text = start_id.get_ref<const std::string&>();
        return (text.size() == 24 && all_of_class(text, URL_SAFE)) ||
               (text.size() == 32 && all_of_class(text, LOWER_HEX));
    }();
    if (!id_ok)
        return refuse(400, "startId는 URL-safe base64 24자나 소문자 16진수 32자여야 합니다.");
    if (!body["scheduleReady"].is_boolean())
        return refuse(400, "scheduleReady는 true나 false여야 합니다.");
    const std::string& start = start_id.get_ref<const std::string&>();

    // The same start again: its reply was lost or the PC resumes; it gets the round it is on.
    if (Run* running = _running_run(device.id)) {
        if (running->record.start_id == start)
            return {200, running->current_reply};
        // A different startId closes the older run, which keeps one running run per device. Later
        // uploads for the old run are answered with "gone".
        running->record.outcome = "replaced";
    }

    Run run;
    run.record.start_id = start;
    run.record.device_id = device.id;
    run.record.schedule_ready = body["scheduleReady"].get<bool>();

    auto version = header_of(headers, "X-Collector-Version").value_or("");
    // Only a readable, lower version is refused. If either side is not dotted numbers, such as an
    // empty min_version, the comparison gives nullopt, counts as equal and lets the start through.
    if (compare_versions(version, options_.min_version).value_or(0) < 0) {
        // The refusal is a 200 reply marked done, and the run is recorded without a run_id, so no
        // upload can address it.
        run.record.outcome = "update";
        run.record.final_reply = Json{{"done", true},
                                      {"update", true},
                                      {"message", "이 버전(" + version + ")은 더 이상 쓸 수 없습니다. " +
                                                      options_.min_version + " 이상으로 업데이트해 주세요."}};
        runs_.push_back(run);
        events.push_back("수집 거절 — " + device.label + ": 오래된 버전 " + version);
        return {200, run.record.final_reply};
    }
    // When the collector is not "pc", a device still gets a run while it is pending. _finish
    // clears that flag, and starts after that are skipped.
    if (options_.collector != "pc" && !device.pending) {
        run.record.outcome = "skipped";
        run.record.final_reply =
            Json{{"done", true}, {"skipped", true}, {"message", "서버가 직접 수집하고 있어 이번 수집은 건너뜁니다."}};
        runs_.push_back(run);
        events.push_back("수집 건너뜀 — " + device.label);
        return {200, run.record.final_reply};
    }

    run.record.run_id = "run-" + random_hex(8);
    // The first round must be opened before the run is moved into runs_, so that its record and
    // stored reply move along. The event text below reads from `reply` because `run` is emptied by
    // the move.
    Json reply = _round_reply(run, 1);
    runs_.push_back(std::move(run));
    events.push_back("수집 시작 — " + device.label + ", 1회차 주소 " + std::to_string(reply["tasks"].size()) + "곳");
    return {200, reply};
}

namespace {

// Checks one round's results against its tasks: one per task, in the tasks' order, each in one of
// the two shapes, every page unpackable. Gives the refusal text, or nothing and the decoded results.
std::optional<std::string> check_results(const Json& tasks, const Json& results, std::vector<UploadedResult>& out)
{
    // Gives "" for a malformed item instead of throwing, so refusal texts can be built from any
    // input.
    auto url_of = [](const Json& item) {
        return item.is_object() && item.contains("url") && item["url"].is_string() ? item["url"].get<std::string>()
                                                                                   : std::string();
    };
    auto uploaded = [&](const std::string& url) {
        return std::any_of(results.begin(), results.end(), [&](const Json& r) { return url_of(r) == url; });
    };
    // Running to the larger count finds both kinds of mismatch: with 3 tasks and 2 results the
    // third step reports a missing one, with 2 tasks and 3 results it reports one too many.
    for (std::size_t i = 0; i < std::max(tasks.size(), results.size()); ++i) {
        std::string place = std::to_string(i + 1) + "번째 결과";
        if (i >= results.size())
            return "맡긴 주소의 결과가 빠졌습니다: " + url_of(tasks[i]);
        const Json& result = results[i];
        if (!result.is_object())
            return place + "가 객체가 아닙니다.";
        // The presence of gz decides which shape is expected. A result carrying both gz and error
        // has four members and fails either way.
        bool read_shape = result.contains("gz");
        if (key_problem(result, {"url", "status", read_shape ? "gz" : "error"}))
            return place +
                   "의 항목은 url, status, gz 또는 url, status, error 순서여야 합니다(받은 항목: " + key_list(result) +
                   ").";
        if (!result["url"].is_string())
            return place + "의 url이 글자가 아닙니다.";
        std::string url = result["url"].get<std::string>();
        if (i >= tasks.size())
            return "맡기지 않은 주소의 결과가 있습니다: " + url;
        std::string expected = url_of(tasks[i]);
        // For tasks A, B, C, sending B, A, C is reported as wrong order at the first place,
        // because A is present elsewhere. Sending A, C is reported as B missing.
        if (url != expected)
            return uploaded(expected) ? place + "가 맡긴 순서와 다릅니다: " + url
                                      : "맡긴 주소의 결과가 빠졌습니다: " + expected;
        const Json& status = result["status"];
        // An unsigned value too large for long long turns negative in the conversion and fails
        // here too. After this test the narrowing to int loses nothing.
        if (!is_whole(status) || status.get<long long>() < 0 || status.get<long long>() > 999)
            return place + "의 status가 0에서 999 사이의 정수가 아닙니다: " + url;
        UploadedResult decoded;
        decoded.url = url;
        decoded.status = status.get<int>();
        if (read_shape) {
            // Page text goes with status 200 and an error with any other status. The failure
            // counts in _upload and _finish look at the status alone and depend on this.
            if (decoded.status != 200)
                return place + "에 gz가 있는데 status가 200이 아닙니다: " + url;
            if (!result["gz"].is_string())
                return place + "의 gz가 글자가 아닙니다: " + url;
            Unpacked page = unpack_gz(result["gz"].get_ref<const std::string&>());
            if (!page.text)
                return page.problem + ": " + url;
            decoded.text = std::move(*page.text);
        } else {
            if (decoded.status == 200)
                return place + "가 status 200인데 gz 없이 error만 있습니다: " + url;
            if (!result["error"].is_string() || result["error"].get_ref<const std::string&>().empty())
                return place + "의 error가 비어 있거나 글자가 아닙니다: " + url;
            decoded.error = result["error"].get<std::string>();
        }
        out.push_back(std::move(decoded));
    }
    return std::nullopt;
}

} // namespace

Answer Alert::_upload(PairedDevice& device, const Json& body, std::vector<std::string>& events)
{
    if (auto refusal = expect_keys(body, {"runId", "round", "results"}))
        return *refusal;
    if (!body["runId"].is_string())
        return refuse(400, "runId가 글자가 아닙니다.");
    if (!is_whole(body["round"]))
        return refuse(400, "round가 정수가 아닙니다.");
    if (!body["results"].is_array())
        return refuse(400, "results가 배열이 아닙니다.");
    long long round = body["round"].get<long long>();

    Run* run = _find_run(body["runId"].get<std::string>(), device.id);
    // A run unknown to this device is answered with 200 and "gone", not as a malformed request.
    if (!run)
        return {200, Json{{"gone", true}, {"message", GONE_TEXT}}};
    // Must stand before the test for "running", which would answer "gone" for a finished run and
    // lose its receipt.
    if (run->record.outcome == "done" && round == run->current_round)
        return {200, run->record.final_reply}; // the end was answered, but the answer was lost
    if (run->record.outcome != "running")
        return {200, Json{{"gone", true}, {"message", GONE_TEXT}}};
    // With round 3 current, round 2 sent again gets round 3's tasks again and its results are not
    // read. The lower bound keeps round 0 from passing while round 1 is current.
    if (round == run->current_round - 1 && round >= 1)
        return {200, run->current_reply}; // accepted before; the next round again
    if (round != run->current_round)
        return refuse(400, "회차가 맞지 않습니다(보낸 회차 " + std::to_string(round) + ", 기다리는 회차 " +
                               std::to_string(run->current_round) + ").");

    // This reference must not be used after _round_reply below, whose push_back may move the
    // rounds.
    RoundRecord& record = run->record.rounds.back();
    // Results are decoded into a local list, so a refusal halfway leaves the record untouched and
    // the PC can send the round again.
    std::vector<UploadedResult> decoded;
    if (auto problem = check_results(record.tasks, body["results"], decoded))
        return refuse(400, *problem);
    record.results = std::move(decoded);

    auto failed = std::count_if(record.results.begin(), record.results.end(),
                                [](const UploadedResult& r) { return r.status != 200; });
    events.push_back(std::to_string(round) + "회차 받음 — 주소 " + std::to_string(record.results.size()) + "곳" +
                     (failed ? ", 못 읽음 " + std::to_string(failed) + "곳" : ""));
    if (round < _total_rounds()) {
        // The cast is harmless, as `round` equals current_round by now.
        Json reply = _round_reply(*run, static_cast<int>(round) + 1);
        events.push_back(std::to_string(round + 1) + "회차 — 주소 " + std::to_string(reply["tasks"].size()) + "곳");
        return {200, reply};
    }
    return {200, _finish(*run, device, events)};
}

Json Alert::_finish(Run& run, PairedDevice& device, std::vector<std::string>& events)
{
    int pages = 0;
    int read = 0;
    int new_posts = 0;
    // Totals cover every round: three rounds of 2 addresses with one 404 give 6 pages, 5 read, 1
    // failed, and ok is false.
    for (const RoundRecord& round : run.record.rounds)
        for (const UploadedResult& result : round.results) {
            ++pages;
            read += result.status == 200;
        }
    // New posts are counted in the last round alone, where the generated tasks fetch posts; a page
    // read but empty does not count.
    for (const UploadedResult& result : run.record.rounds.back().results)
        new_posts += result.status == 200 && !result.text.empty();
    int failed = pages - read;
    bool ok = failed == 0;
    std::string message = ok ? "수집을 마쳤습니다 — 주소 " + std::to_string(pages) + "곳"
                             : "수집을 마쳤지만 주소 " + std::to_string(failed) + "곳을 읽지 못했습니다.";
    // Read before it is cleared, so `handed` is true for the run that ended the pending state and
    // false for the device's later ones.
    bool handed = device.pending;
    device.pending = false;

    Json summary;
    summary["rounds"] = run.current_round;
    summary["pages"] = pages;
    summary["read"] = read;
    summary["failed"] = failed;
    summary["newPosts"] = new_posts;
    Json receipt;
    receipt["receiptId"] = "rcpt-" + random_hex(8);
    receipt["runId"] = run.record.run_id;
    receipt["startId"] = run.record.start_id;
    receipt["rounds"] = run.current_round;
    receipt["read"] = read;
    receipt["failed"] = failed;
    receipt["acceptedAt"] = utc_stamp();

    Json reply;
    reply["done"] = true;
    reply["ok"] = ok;
    reply["message"] = message;
    reply["summary"] = summary;
    reply["handed"] = handed;
    reply["receipt"] = receipt;
    run.record.outcome = "done";
    // Kept so that a repeated last upload gets the same receipt id and time instead of a fresh
    // receipt.
    run.record.final_reply = reply;
    // One note is shared by all devices and shown in their hello replies: local time for people,
    // UTC for programs.
    last_run_ = Json{{"atText", local_minute()}, {"at", utc_stamp()}, {"ok", ok}, {"note", message}};
    events.push_back("수집 끝 — " + device.label + ": " + message);
    return reply;
}

Answer Alert::_abort(const PairedDevice& device, const Json& body, std::vector<std::string>& events)
{
    if (auto refusal = expect_keys(body, {"runId", "abort", "reason"}))
        return *refusal;
    if (!body["runId"].is_string())
        return refuse(400, "runId가 글자가 아닙니다.");
    // Comparing with true also refuses 1 and "true", since neither is a JSON boolean.
    if (body["abort"] != true)
        return refuse(400, "abort는 true여야 합니다.");
    if (!body["reason"].is_string())
        return refuse(400, "reason이 글자가 아닙니다.");
    const std::string& reason = body["reason"].get_ref<const std::string&>();
    if (char_count(reason) > ABORT_REASON_LIMIT)
        return refuse(400, "reason은 80자까지입니다.");

    Run* run = _find_run(body["runId"].get<std::string>(), device.id);
    // An abort sent twice gets "gone" the second time, because the first one has already changed
    // the outcome.
    if (!run || run->record.outcome != "running")
        return {200, Json{{"gone", true}, {"message", GONE_TEXT}}};
    run->record.outcome = "aborted";
    run->record.abort_reason = reason;
    // An aborted run replaces the last-run note just as a finished one does, with ok set to false.
    last_run_ = Json{{"atText", local_minute()}, {"at", utc_stamp()}, {"ok", false}, {"note", "PC가 멈춤 — " + reason}};
    events.push_back("수집 멈춤 — " + device.label + ": " + reason);
    return {200, Json{{"ok", true}}};
}

void Alert::end_run_by_script(const Headers& headers, const std::string& outcome, const Json& reply)
{
    // Takes the lock itself, so a handler that already holds it must not call this. An unknown
    // token or a device without a running run changes nothing.
    std::lock_guard lock(mutex_);
    PairedDevice* device = _device_for(headers);
    if (!device)
        return;
    if (Run* run = _running_run(device->id)) {
        run->record.outcome = outcome;
        // The reply is kept for "done" alone, the one outcome for which _upload repeats
        // final_reply.
        if (outcome == "done")
            run->record.final_reply = reply;
    }
}

namespace {

std::optional<std::string> check_run_object(const Json& run)
{
    if (!run.is_object())
        return "run이 객체가 아닙니다.";
    // The presence of finishedAt marks an ended run; it decides the expected keys here and the
    // allowed status and phase below.
    bool final = run.contains("finishedAt");
    auto shape = final ? key_problem(run, {"id", "startedAt", "updatedAt", "finishedAt", "status", "phase", "counts"})
                       : key_problem(run, {"id", "startedAt", "updatedAt", "status", "phase", "counts"});
    if (shape)
        return "run의 " + *shape;
    const Json& id = run["id"];
    if (!id.is_string() || id.get_ref<const std::string&>().size() != 32 ||
        !all_of_class(id.get_ref<const std::string&>(), LOWER_HEX))
        return "run.id가 소문자 16진수 32자가 아닙니다.";
    for (const char* key : {"startedAt", "updatedAt", "finishedAt"})
        if (run.contains(key) && !is_utc_stamp(run[key]))
            return std::string("run.") + key + "가 UTC 시각(YYYY-MM-DDTHH:MM:SS.mmm+00:00)이 아닙니다.";
    if (final && run["finishedAt"] != run["updatedAt"])
        return "run.finishedAt과 updatedAt이 다릅니다.";
    const Json& status = run["status"];
    const Json& phase = run["phase"];
    bool running = status == "running" && (phase == "prepare" || phase == "collect" || phase == "upload");
    bool ended = (status == "cancelled" || status == "partial" || status == "failed") && phase == "complete";
    // Running goes without finishedAt and ended goes with it; "running" plus finishedAt is
    // refused, as is "failed" in phase "collect". A status or phase of another type matches none
    // of the names, so both are strings once this passes.
    if (!(running && !final) && !(ended && final))
        return "run의 status와 phase가 맞지 않습니다(" + json_text(status, collector::JsonForm::compact) + ", " +
               json_text(phase, collector::JsonForm::compact) + ").";
    const Json& counts = run["counts"];
    // The size test together with contains means that completed is the sole member. The type is
    // tested before the value is read, as get would throw on text.
    if (!counts.is_object() || counts.size() != 1 || !counts.contains("completed") || !is_whole(counts["completed"]) ||
        counts["completed"].get<long long>() < 0)
        return "run.counts는 {\"completed\": 0 이상의 정수}여야 합니다.";
    return std::nullopt;
}

} // namespace

Answer Alert::_report(const Json& body, std::vector<std::string>& events)
{
    std::optional<Answer> shape;
    // A body with both receipt and run is checked against the receipt shape and refused for its
    // extra member.
    if (body.contains("receipt"))
        shape = expect_keys(body, {"reportId", "reportedAt", "receipt"});
    else if (body.contains("run"))
        shape = expect_keys(body, {"reportId", "reportedAt", "run"});
    else
        shape = expect_keys(body, {"reportId", "reportedAt"});
    if (shape)
        return *shape;
    const Json& id = body["reportId"];
    if (!id.is_string() || id.get_ref<const std::string&>().size() != 32 ||
        !all_of_class(id.get_ref<const std::string&>(), LOWER_HEX))
        return refuse(400, "reportId가 소문자 16진수 32자가 아닙니다.");
    if (!is_utc_stamp(body["reportedAt"]))
        return refuse(400, "reportedAt이 UTC 시각(YYYY-MM-DDTHH:MM:SS.mmm+00:00)이 아닙니다.");
    if (body.contains("run"))
        if (auto problem = check_run_object(body["run"]))
            return refuse(400, *problem);

    reports_.push_back(body);
    // The status and phase can be read as strings without a test because check_run_object has
    // accepted them by now.
    std::string what = body.contains("receipt") ? "영수증"
                       : body.contains("run")
                           ? body["run"]["status"].get<std::string>() + "/" + body["run"]["phase"].get<std::string>()
                           : "빈 보고";
    events.push_back("보고 받음 — " + what);
    return {200, Json{{"accepted", true}, {"reportId", id}}};
}

} // namespace sandbox_server::detail
