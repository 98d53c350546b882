// One reply body of /agent/v1/next as the collection run reads it: the API client's reading of the
// bytes, then the run's decision. Every decision stays within its stated bounds and shapes.
#include <cstddef>
#include <cstdint>

#include "collector/api.hpp"
#include "collector/collection_run_p.hpp"
#include "collector/json.hpp"
#include "collector/text.hpp"
#include "fuzz_support.hpp"

namespace {

using collector::Json;
using Kind = collector::detail::NextStep::Kind;

// True only if the object has exactly these keys in this order: iteration order is compared, so a
// reordered outcome fails even with the right members.
bool keys_are(const Json& object, std::initializer_list<std::string_view> names)
{
    // Equal sizes are settled first, so the iterator over the names can't run past its end in the
    // loop below.
    if (object.size() != names.size())
        return false;
    auto name = names.begin();
    for (const auto& [key, value] : object.items())
        if (key != *name++)
            return false;
    return true;
}

// Traps when a step breaks the rules of its kind; run_known must be the value the step was decided
// with, since it limits which kinds may appear.
void check(const collector::detail::NextStep& step, bool run_known)
{
    switch (step.kind) {
    case Kind::wait:
        if (step.seconds < 1 || step.seconds > 30)
            __builtin_trap();
        break;
    case Kind::retry:
        // A retry is allowed only while no run is known, and its text must name the same wait: 5
        // seconds has to end in " — 5초 뒤 다시 시작합니다".
        if (run_known || step.seconds < 5 || step.seconds > 120 ||
            !step.text.ends_with(" — " + std::to_string(step.seconds) + "초 뒤 다시 시작합니다"))
            __builtin_trap();
        break;
    case Kind::end: {
        const Json& outcome = step.outcome;
        // Presence and type come before the typed reads below, which would otherwise throw out of
        // the fuzz target or look up a missing key.
        if (!outcome.is_object() || !outcome.contains("status") || !outcome["status"].is_string() ||
            !outcome.contains("ok") || !outcome["ok"].is_boolean() || !outcome.contains("message") ||
            !outcome["message"].is_string())
            __builtin_trap();
        std::string status = outcome["status"];
        bool ok = outcome["ok"];
        if (step.done) {
            bool known = (status == "ok" && ok) || (status == "skipped" && ok) || (status == "update" && !ok) ||
                         (status == "problem" && !ok);
            // The key check also guards the lookups of summary and handed after it. The receipt
            // must be present but may hold any type.
            if (!known || !keys_are(outcome, {"status", "ok", "message", "summary", "handed", "receipt"}) ||
                !(outcome["summary"].is_object() || outcome["summary"].is_null()) || !outcome["handed"].is_boolean())
                __builtin_trap();
        } else if (!((status == "busy" && ok) || (status == "gone" && !ok)) ||
                   !keys_are(outcome, {"status", "ok", "message"}) || outcome["message"].get<std::string>().empty()) {
            __builtin_trap();
        }
        // The ending step logs and stores the outcome: it must write as JSON and read back the same.
        if (collector::parse_json(collector::json_text(outcome, collector::JsonForm::file)) !=
            fuzz_support::as_written(outcome))
            __builtin_trap();
        break;
    }
    case Kind::round:
        // Both ends, 0 and 10000, are allowed, and an empty task list passes.
        if (step.round < 0 || step.round > 10000 || collector::valid_utf8(step.run_id) != step.run_id)
            __builtin_trap();
        for (const auto& task : step.tasks)
            if (!task.is_object())
                __builtin_trap();
        break;
    case Kind::unknown:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto reply = collector::as_dict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reply)
        return 0; // the API client's own failure: "서버 응답을 읽지 못했습니다(...)"
    // Each reply is decided twice, because the same body may lead to a retry without a known run
    // but never with one.
    for (bool run_known : {false, true})
        check(collector::detail::next_step(*reply, run_known), run_known);
    return 0;
}
