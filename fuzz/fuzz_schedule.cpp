// What the schedule makes of PowerShell's output: the decoder of its bytes, the owner verdict and the
// task's state record, on whatever a PowerShell (or something posing as one) may print.
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>

#include "collector/collector.hpp"

namespace {

// _dec always gives valid UTF-8, and UTF-8 (after a byte-order mark) unchanged.
std::string decoded(std::string_view bytes)
{
    std::string text = collector::_dec(bytes);
    if (collector::valid_utf8(text) != text)
        __builtin_trap();
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    if (collector::valid_utf8(bytes) == bytes && text != bytes)
        __builtin_trap();
    return text;
}

bool has_line_break(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Input: standard output (libFuzzer's escaped string form), then standard error; the last byte
    // picks exit code 0 when odd, else further bytes from the end give it.
    FuzzedDataProvider input(data, size);
    int exit_code = input.ConsumeBool() ? 0 : input.ConsumeIntegral<int>();
    std::string out = input.ConsumeRandomLengthString();
    std::string err = input.ConsumeRemainingBytesAsString();

    // As run_ps hands them over: decoded, then stripped.
    collector::PsResult result{exit_code, collector::strip_white_space(decoded(out)),
                               collector::strip_white_space(decoded(err))};

    std::string verdict = collector::_owner_verdict(result);
    if (verdict.starts_with("other:")) {
        if (exit_code != 0 || has_line_break(verdict))
            __builtin_trap();
    } else if (verdict != "none" && verdict != "mine" && verdict != "unknown") {
        __builtin_trap();
    } else if (exit_code != 0 && verdict != "unknown") {
        __builtin_trap();
    }

    collector::Json record = collector::_task_record(result);
    if (!record.is_object())
        __builtin_trap();
    if (exit_code != 0) {
        // The failure shape: one non-empty error text.
        auto error = record.find("error");
        if (record.size() != 1 || error == record.end() || !error->is_string() || error->get<std::string>().empty())
            __builtin_trap();
        return 0;
    }
    auto exists = record.find("exists");
    if (exists != record.end() && exists->is_boolean() && !exists->get<bool>()) {
        if (record.size() != 1)
            __builtin_trap();
        return 0;
    }
    // The task present: exists true and mine a boolean; every other field a text of one line.
    if (record["exists"] != true || !record.contains("mine") || !record["mine"].is_boolean() ||
        record.contains("error"))
        __builtin_trap();
    for (const auto& [key, value] : record.items()) {
        if (key == "exists" || key == "mine")
            continue;
        if (!value.is_string() || has_line_break(key) || has_line_break(value.get<std::string>()) ||
            key.find('=') != std::string::npos)
            __builtin_trap();
        for (char c : key)
            if (c >= 'A' && c <= 'Z')
                __builtin_trap();
    }
    return 0;
}
