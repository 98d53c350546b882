/*
 * Turns a scenario, read from a JSON file or handed over as a parsed value, into settings and
 * rules in Options. Objects are checked for unknown keys first, then the known keys are read one
 * by one through small typed readers; an optional key left out keeps the default or the earlier
 * value. The place of the value being read, such as "scenario.rules[2].reply.status", is handed
 * down as text, so the ScenarioError raised at the bottom names the exact spot. All of it is
 * collected in a copy that replaces the caller's options after the last check, so a refused
 * scenario changes nothing.
 */
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>

#include "collector/json.hpp"
#include "sandbox_server/sandbox_server.hpp"

namespace sandbox_server {

namespace {

// Never returns, so callers can go on to use a pointer, an iterator or a typed value right after
// the check that calls it.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ScenarioError(where + ": " + what);
}

// Makes a misspelt key an error instead of a setting that silently keeps its default. A new key
// therefore has to be added to the caller's list as well as read there, or scenarios that use it
// are refused.
void allow_only(const Json& object, const std::string& where, std::initializer_list<std::string_view> keys)
{
    for (const auto& item : object.items())
        if (std::find(keys.begin(), keys.end(), item.key()) == keys.end())
            fail(where + "." + item.key(), "모르는 항목입니다");
}

// Gives a pointer into `object`, valid only while that object lives unchanged. A key present with
// the value null still gives a pointer, so null counts as given: the typed readers refuse it,
// while keys stored unchecked, such as "lastRun", take it.
const Json* member(const Json& object, const char* key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string text_of(const Json& value, const std::string& where)
{
    if (!value.is_string())
        fail(where, "글자여야 합니다");
    return value.get<std::string>();
}

// Strict about the type: 0, 1 and the text "true" are refused.
bool flag_of(const Json& value, const std::string& where)
{
    if (!value.is_boolean())
        fail(where, "true나 false여야 합니다");
    return value.get<bool>();
}

// Both bounds are allowed values. The type is tested first, so a text or a fraction, even 2.0, is
// refused before any conversion. Callers narrow the result with a cast, so the bounds they pass
// must fit the target type.
long long whole_of(const Json& value, const std::string& where, long long low, long long high)
{
    if (!(value.is_number_integer() || value.is_number_unsigned()) || value.get<long long>() < low ||
        value.get<long long>() > high)
        fail(where, std::to_string(low) + "에서 " + std::to_string(high) + " 사이의 정수여야 합니다");
    return value.get<long long>();
}

// Built once, on the first call. A new ReplyKind can be used in scenarios only after its name is
// added here.
const std::map<std::string, ReplyKind>& kinds()
{
    static const std::map<std::string, ReplyKind> table = {
        {"normal", ReplyKind::normal},     {"status", ReplyKind::status}, {"json", ReplyKind::json},
        {"raw", ReplyKind::raw},           {"wait", ReplyKind::wait},     {"busy", ReplyKind::busy},
        {"gone", ReplyKind::gone},         {"done", ReplyKind::done},     {"redirect", ReplyKind::redirect},
        {"oversize", ReplyKind::oversize}, {"drop", ReplyKind::drop},
    };
    return table;
}

Reply parse_reply(const Json& value, const std::string& where)
{
    if (!value.is_object())
        fail(where, "객체여야 합니다");
    allow_only(value, where, {"kind",      "status", "error",    "unpaired", "json",   "body",    "contentType",
                              "seconds",   "retry",  "message",  "location", "bytes",  "fill",    "members",
                              "ok",        "update", "skipped",  "summary",  "handed", "receipt", "delayMs",
                              "dripBytes", "dripMs", "cutAfter", "reset"});
    // "kind" is read before the rest because the default status and the members allowed for "done"
    // depend on it. Other keys are accepted with any kind, even one that makes no use of them.
    Reply reply;
    if (const Json* kind = member(value, "kind")) {
        auto found = kinds().find(text_of(*kind, where + ".kind"));
        if (found == kinds().end())
            fail(where + ".kind", "모르는 값입니다: " + kind->get<std::string>());
        reply.kind = found->second;
    }
    // Must come before "status" is read, so that a given status such as 307 still replaces the
    // 302.
    if (reply.kind == ReplyKind::redirect)
        reply.status = 302;
    if (const Json* v = member(value, "status"))
        reply.status = static_cast<int>(whole_of(*v, where + ".status", 100, 999));
    if (const Json* v = member(value, "error"))
        reply.error = text_of(*v, where + ".error");
    if (const Json* v = member(value, "unpaired"))
        reply.unpaired = flag_of(*v, where + ".unpaired");
    if (const Json* v = member(value, "json"))
        reply.json = *v;
    if (const Json* v = member(value, "body"))
        reply.body = text_of(*v, where + ".body");
    if (const Json* v = member(value, "contentType"))
        reply.content_type = text_of(*v, where + ".contentType");
    if (const Json* v = member(value, "seconds"))
        reply.seconds = *v;
    if (const Json* v = member(value, "retry"))
        reply.retry = static_cast<int>(whole_of(*v, where + ".retry", -1000000, 1000000));
    if (const Json* v = member(value, "message"))
        reply.message = text_of(*v, where + ".message");
    if (const Json* v = member(value, "location"))
        reply.location = text_of(*v, where + ".location");
    if (const Json* v = member(value, "bytes"))
        reply.bytes = static_cast<std::size_t>(whole_of(*v, where + ".bytes", 0, 256ll * 1024 * 1024));
    if (const Json* v = member(value, "fill")) {
        std::string fill = text_of(*v, where + ".fill");
        if (fill != "json" && fill != "junk")
            fail(where + ".fill", "\"json\"이나 \"junk\"여야 합니다");
        reply.fill = fill == "json" ? Fill::json : Fill::junk;
    }
    // Members of a protocol reply, given whole or, for "done", one by one.
    if (const Json* v = member(value, "members")) {
        // Shares the field that "json" fills and is read later, so "members" wins when both are
        // given.
        if (!v->is_object())
            fail(where + ".members", "객체여야 합니다");
        reply.json = *v;
    }
    // Laid over "members" one at a time, so the single key wins: kind "done" with members {"ok":
    // true, "handed": 1} and "handed": 3 ends as {"ok": true, "handed": 3}.
    for (const char* key : {"ok", "update", "skipped", "summary", "handed", "receipt"})
        if (const Json* v = member(value, key)) {
            if (reply.kind != ReplyKind::done)
                fail(where + "." + key, "kind가 \"done\"일 때만 씁니다");
            // Without "members" the field may still be unset, or hold an array or a number from
            // "json"; such a value is dropped here, since named members need an object to go into.
            if (!reply.json.is_object())
                reply.json = Json::object();
            reply.json[key] = *v;
        }
    if (const Json* v = member(value, "delayMs"))
        reply.delay = std::chrono::milliseconds(whole_of(*v, where + ".delayMs", 0, 3600000));
    if (const Json* v = member(value, "dripBytes"))
        reply.drip_bytes = static_cast<std::size_t>(whole_of(*v, where + ".dripBytes", 1, 1 << 30));
    if (const Json* v = member(value, "dripMs"))
        reply.drip_interval = std::chrono::milliseconds(whole_of(*v, where + ".dripMs", 0, 3600000));
    // A drip size of 0 means no dripping, so a pause given alone would have no effect; the reply
    // then goes out byte by byte. "dripBytes" itself must be at least 1, so 0 here means that the
    // key was left out.
    if (reply.drip_interval.count() > 0 && reply.drip_bytes == 0)
        reply.drip_bytes = 1;
    // 0 is a value of its own, the head and no body bytes; only a missing key leaves the reply
    // uncut.
    if (const Json* v = member(value, "cutAfter"))
        reply.cut_after = static_cast<std::size_t>(whole_of(*v, where + ".cutAfter", 0, 1ll << 40));
    if (const Json* v = member(value, "reset"))
        reply.reset = flag_of(*v, where + ".reset");
    return reply;
}

// Serves both single rules and those inside a scenario; `where` is the only difference, and it
// shows in the error messages. "path" and "reply" are required.
Rule parse_rule_at(const Json& value, const std::string& where)
{
    if (!value.is_object())
        fail(where, "객체여야 합니다");
    // "note" is accepted but not read, which leaves room for a remark in a format that has no
    // comments.
    allow_only(value, where, {"path", "at", "reply", "note"});
    Rule rule;
    const Json* path = member(value, "path");
    if (!path)
        fail(where + ".path", "없습니다");
    rule.path = text_of(*path, where + ".path");
    if (rule.path != "*" && (rule.path.empty() || rule.path.front() != '/'))
        fail(where + ".path", "\"/\"로 시작하거나 \"*\"여야 합니다");
    // "at": 2 and "at": [2] mean the same. A missing key and an empty array both leave the list
    // empty, which stands for every request. Counting starts at 1, so 0 is refused.
    if (const Json* at = member(value, "at")) {
        if (at->is_array()) {
            for (std::size_t i = 0; i < at->size(); ++i)
                rule.at.push_back(
                    static_cast<int>(whole_of((*at)[i], where + ".at[" + std::to_string(i) + "]", 1, 1000000000)));
        } else {
            rule.at.push_back(static_cast<int>(whole_of(*at, where + ".at", 1, 1000000000)));
        }
    }
    const Json* reply = member(value, "reply");
    if (!reply)
        fail(where + ".reply", "없습니다");
    rule.reply = parse_reply(*reply, where + ".reply");
    return rule;
}

} // namespace

Rule parse_rule(const Json& rule)
{
    return parse_rule_at(rule, "rule");
}

void apply_scenario(const Json& scenario, Options& options)
{
    const std::string root = "scenario";
    if (!scenario.is_object())
        fail(root, "JSON 객체여야 합니다");
    allow_only(scenario, root,
               {"description", "code", "reusableCode", "rounds", "tasksPerRound", "blogs", "collector", "pending",
                "minVersion", "latestVersion", "lastRun", "requireHeaders", "bodyCap", "rules"});
    // Starting from the present options lets scenarios be applied in turn: later settings win, but
    // rules are appended, and as the first match answers, those of an earlier scenario go first.
    Options next = options;
    if (const Json* v = member(scenario, "code")) {
        next.code = text_of(*v, root + ".code");
        // An empty code is refused too, although it means a random one in Options; a scenario
        // leaves the key out instead.
        if (next.code.size() != 8 || next.code.find_first_not_of("0123456789") != std::string::npos)
            fail(root + ".code", "숫자 8자리여야 합니다");
    }
    if (const Json* v = member(scenario, "reusableCode"))
        next.reusable_code = flag_of(*v, root + ".reusableCode");
    if (const Json* v = member(scenario, "rounds")) {
        // An array lists the tasks of each round, a number asks for that many generated rounds.
        // [[a, b], []] gives two rounds, the second without tasks. Only the array around each
        // round's tasks is checked, not the tasks.
        if (v->is_array()) {
            if (v->empty())
                fail(root + ".rounds", "회차가 하나는 있어야 합니다");
            next.round_tasks.clear();
            for (std::size_t i = 0; i < v->size(); ++i) {
                const Json& tasks = (*v)[i];
                if (!tasks.is_array())
                    fail(root + ".rounds[" + std::to_string(i) + "]", "작업의 배열이어야 합니다");
                next.round_tasks.push_back(tasks);
            }
            next.rounds = static_cast<int>(v->size());
        } else {
            next.rounds = static_cast<int>(whole_of(*v, root + ".rounds", 1, 10000));
            // Listed tasks take precedence over generated ones, so a list left from earlier
            // options would otherwise override this number.
            next.round_tasks.clear();
        }
    }
    if (const Json* v = member(scenario, "tasksPerRound"))
        next.tasks_per_round = static_cast<int>(whole_of(*v, root + ".tasksPerRound", 0, 10000));
    if (const Json* v = member(scenario, "blogs")) {
        if (!v->is_array())
            fail(root + ".blogs", "글자의 배열이어야 합니다");
        // The given names replace the earlier ones; an empty array leaves none.
        next.blogs.clear();
        for (std::size_t i = 0; i < v->size(); ++i)
            next.blogs.push_back(text_of((*v)[i], root + ".blogs[" + std::to_string(i) + "]"));
    }
    if (const Json* v = member(scenario, "collector"))
        next.collector = text_of(*v, root + ".collector");
    if (const Json* v = member(scenario, "pending"))
        next.pending = flag_of(*v, root + ".pending");
    if (const Json* v = member(scenario, "minVersion"))
        next.min_version = text_of(*v, root + ".minVersion");
    if (const Json* v = member(scenario, "latestVersion"))
        next.latest_version = text_of(*v, root + ".latestVersion");
    if (const Json* v = member(scenario, "lastRun"))
        next.last_run = *v;
    if (const Json* v = member(scenario, "requireHeaders"))
        next.require_headers = flag_of(*v, root + ".requireHeaders");
    if (const Json* v = member(scenario, "bodyCap"))
        next.body_cap = static_cast<std::size_t>(whole_of(*v, root + ".bodyCap", 0, 1ll << 32));
    if (const Json* v = member(scenario, "rules")) {
        if (!v->is_array())
            fail(root + ".rules", "배열이어야 합니다");
        for (std::size_t i = 0; i < v->size(); ++i)
            next.rules.push_back(parse_rule_at((*v)[i], root + ".rules[" + std::to_string(i) + "]"));
    }
    options = std::move(next);
}

void load_scenario(const std::filesystem::path& file, Options& options)
{
    // Binary mode hands the parser the bytes as they are in the file, without line ending
    // translation.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ScenarioError("시나리오 파일을 열지 못했습니다: " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    auto scenario = collector::parse_json(content.str());
    if (!scenario)
        throw ScenarioError("시나리오 파일이 올바른 JSON이 아닙니다: " + file.string());
    // Errors from here on name the place inside the scenario but not the file.
    apply_scenario(*scenario, options);
}

} // namespace sandbox_server
