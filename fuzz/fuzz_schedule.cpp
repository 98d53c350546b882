// What the schedule makes of PowerShell's output: the decoder of its bytes, the owner verdict and the
// task's state record, on whatever a PowerShell (or something posing as one) may print.
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>

#include "collector/json.hpp"
#include "collector/schedule.hpp"
#include "collector/text.hpp"
#include "fuzz_support.hpp"

namespace {

// dec always gives valid UTF-8, and UTF-8 (after a byte-order mark) unchanged.
std::string decoded(std::string_view bytes)
{
    std::string text = collector::dec(bytes);
    if (collector::valid_utf8(text) != text)
        __builtin_trap();
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    if (collector::valid_utf8(bytes) == bytes && text != bytes)
        __builtin_trap();
    return text;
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

    std::string verdict = collector::owner_verdict(result);
    if (verdict.starts_with("other:")) {
        if (exit_code != 0 || fuzz_support::has_line_break(verdict))
            __builtin_trap();
    } else if (verdict != "none" && verdict != "mine" && verdict != "unknown") {
        __builtin_trap();
    } else if (exit_code != 0 && verdict != "unknown") {
        __builtin_trap();
    }

    fuzz_support::check_task_record(collector::task_record(result), exit_code);
    return 0;
}
