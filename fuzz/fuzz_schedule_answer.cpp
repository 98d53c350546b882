// The schedule's PowerShell answers built line by line as the scripts print them (STATE, NEXT, LAST,
// RESULT and MINE; NOTASK; NONE, MINE and OTHER=), with the line breaks, byte-order mark and white
// space a console may add, or with lines that no script prints. A well-formed answer reads back as
// exactly what it says; anything else keeps the record's shape and the owner verdict's words.
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>

#include "collector/json.hpp"
#include "collector/schedule.hpp"
#include "collector/text.hpp"
#include "fuzz_support.hpp"

namespace {

using collector::Json;

// Text made of a few pieces (no line break in any), so that an answer made of it has one right
// reading.
template <std::size_t N>
std::string word(FuzzedDataProvider& input, const std::string_view (&pieces)[N], std::size_t longest)
{
    std::string text;
    std::size_t length = input.ConsumeIntegralInRange<std::size_t>(1, longest);
    for (std::size_t i = 0; i < length && input.remaining_bytes() > 0; ++i)
        text += pieces[input.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
    return text;
}

std::string stamp(FuzzedDataProvider& input)
{
    if (input.ConsumeBool())
        return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", input.ConsumeIntegralInRange(2000, 2099),
                  input.ConsumeIntegralInRange(1, 12), input.ConsumeIntegralInRange(1, 28),
                  input.ConsumeIntegralInRange(0, 23), input.ConsumeIntegralInRange(0, 59));
    return text;
}

// As run_ps hands the answer over: decoded, then stripped.
collector::PsResult answered(const std::string& out, int exit_code = 0)
{
    return {exit_code, collector::strip_white_space(collector::dec(out)), ""};
}

struct Framing
{
    std::string bom;
    std::string line_break;
    std::string before; // white space that a console may put around a line
    std::string after;
};

Framing framing(FuzzedDataProvider& input)
{
    static constexpr std::string_view BREAKS[] = {"\r\n", "\n", "\r"};
    static constexpr std::string_view PADS[] = {"", " ", "\t", "  "};
    Framing frame;
    frame.bom = input.ConsumeBool() ? "\xEF\xBB\xBF" : "";
    frame.line_break = BREAKS[input.ConsumeIntegralInRange<std::size_t>(0, 2)];
    frame.before = PADS[input.ConsumeIntegralInRange<std::size_t>(0, 3)];
    frame.after = PADS[input.ConsumeIntegralInRange<std::size_t>(0, 3)];
    return frame;
}

std::string joined(const Framing& frame, const std::vector<std::string>& lines)
{
    std::string out = frame.bom;
    for (const auto& line : lines)
        out += frame.before + line + frame.after + frame.line_break;
    return out;
}

void well_formed_state(FuzzedDataProvider& input)
{
    static constexpr std::string_view STATES[] = {"Ready", "Running", "Disabled", "Queued", "Unknown"};
    static constexpr std::string_view LETTERS[] = {"A", "b", "Z", "q", "x", "R", "e"};
    Framing frame = framing(input);
    std::string state = input.ConsumeBool() ? std::string(STATES[input.ConsumeIntegralInRange<std::size_t>(0, 4)])
                                            : word(input, LETTERS, 12);
    std::string next = stamp(input);
    std::string last = stamp(input);
    std::string result = input.ConsumeBool() ? std::to_string(input.ConsumeIntegral<std::uint32_t>())
                                             : std::to_string(input.ConsumeIntegral<std::int32_t>());
    bool mine = input.ConsumeBool();
    std::string mine_text = mine ? (input.ConsumeBool() ? "True" : "true") : (input.ConsumeBool() ? "False" : "");
    Json record = collector::task_record(answered(
        joined(frame, {"STATE=" + state, "NEXT=" + next, "LAST=" + last, "RESULT=" + result, "MINE=" + mine_text})));
    fuzz_support::check_task_record(record, 0);
    if (record["exists"] != true || record["state"] != state || record["next"] != next || record["last"] != last ||
        record["result"] != result || record["mine"] != mine)
        __builtin_trap();
}

void well_formed_owner(FuzzedDataProvider& input)
{
    static constexpr std::string_view PIECES[] = {"C:", "\\", "/",    " ",    "Program Files", "Zelvane (2)",
                                                  "-",  "_",  ".exe", "한글", "수집기",        "="};
    Framing frame = framing(input);
    int kind = input.ConsumeIntegralInRange(0, 3);
    std::string path = word(input, PIECES, 12);
    path = collector::strip_white_space(path);
    if (path.empty())
        path = "C:\\x.exe";
    std::string line = kind == 0 ? "NONE" : kind == 1 ? "MINE" : "OTHER=" + path;
    std::string verdict = collector::owner_verdict(answered(joined(frame, {line})));
    std::string expected = kind == 0 ? "none" : kind == 1 ? "mine" : "other:" + path;
    if (verdict != expected)
        __builtin_trap();
    Json none = collector::task_record(answered(joined(frame, {"NOTASK"})));
    if (none != Json{{"exists", false}})
        __builtin_trap();
}

// Lines of any kind in any order, values of any bytes: the shapes hold.
void free_form(FuzzedDataProvider& input)
{
    static constexpr std::string_view KEYS[] = {
        "STATE=", "NEXT=", "LAST=", "RESULT=", "MINE=", "OTHER=", "EXISTS=", "ERROR=", "NOTASK", "NONE", "MINE", ""};
    Framing frame = framing(input);
    int exit_code = input.ConsumeBool() ? 0 : input.ConsumeIntegral<int>();
    std::vector<std::string> lines;
    while (input.remaining_bytes() > 0 && lines.size() < 16)
        lines.push_back(std::string(KEYS[input.ConsumeIntegralInRange<std::size_t>(0, std::size(KEYS) - 1)]) +
                        input.ConsumeRandomLengthString(40));
    auto result = answered(joined(frame, lines), exit_code);
    fuzz_support::check_task_record(collector::task_record(result), exit_code);
    std::string verdict = collector::owner_verdict(result);
    if (!(verdict == "none" || verdict == "mine" || verdict == "unknown" ||
          (verdict.starts_with("other:") && !fuzz_support::has_line_break(verdict))))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
        well_formed_state(input);
        break;
    case 1:
        well_formed_owner(input);
        break;
    default:
        free_form(input);
        break;
    }
    return 0;
}
