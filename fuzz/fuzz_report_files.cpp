// The report queue's files as a Monitor meets them on disk: status.json and two queued report files
// of any content, then the end of a run whose result carries whatever the server sent (its receipt
// and summary). Never a crash; only report objects are sent, in the sending order; the history gets
// exactly one line that reads back; a queued receipt is sent exactly as the run result held it.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <fuzzer/FuzzedDataProvider.h>

#include "collector/clock.hpp"
#include "collector/device.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "fuzz_support.hpp"
#include "operator_state/operator_state.hpp"
#include "platform/platform.hpp"

namespace {

using collector::Json;

const std::string RUN_ID = "0123456789abcdef0123456789abcdef";
const std::string STARTED = "2025-03-04T00:00:05.123+00:00";

// Time moves only by sleeping, so the spacing of sends costs nothing.
class SteppingClock final : public collector::Clock
{
public:
    std::chrono::steady_clock::time_point monotonic_now() override
    {
        return std::chrono::steady_clock::time_point(elapsed_);
    }
    void sleep(std::chrono::steady_clock::duration span) override { elapsed_ += span; }
    std::chrono::system_clock::time_point utc_now() override
    {
        return std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
    }
    platform::CivilTime local_now() override { return platform::local_civil_time(utc_now()); }

private:
    std::chrono::steady_clock::duration elapsed_{std::chrono::hours(1)};
};

void write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sending order: set receipts first, then reportedAt as text.
std::pair<bool, std::string> order_key(const Json& report)
{
    auto receipt = report.find("receipt");
    auto at = report.find("reportedAt");
    return {!(receipt != report.end() && collector::is_set(*receipt)),
            at != report.end() && at->is_string() ? at->get<std::string>() : std::string()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path home = [] {
        auto folder =
            std::filesystem::temp_directory_path() / ("zelvane-fuzz-reports-" + std::to_string(platform::process_id()));
        collector::replace_settings_for_tests(collector::settings_for_home(folder));
        static SteppingClock clock;
        collector::set_clock_for_tests(&clock);
        collector::write_json(collector::settings().device_path, Json{{"server", "https://agent.norvell.example"},
                                                                      {"deviceId", "device-1"},
                                                                      {"label", "fuzz"},
                                                                      {"token", "AAAA"},
                                                                      {"pairedAt", "2025-03-04 09:00:00"}});
        return folder;
    }();
    const auto monitor_folder = home / "monitor";
    std::filesystem::remove_all(monitor_folder);

    // Input: status.json, the first and the second queued file (libFuzzer's escaped string form
    // each), then the run result as JSON text.
    FuzzedDataProvider input(data, size);
    std::string status_bytes = input.ConsumeRandomLengthString();
    std::string first = input.ConsumeRandomLengthString();
    std::string second = input.ConsumeRandomLengthString();
    std::string result_text = input.ConsumeRemainingBytesAsString();

    std::vector<Json> sent;
    auto send = [&sent](std::string_view, const Json& body, std::chrono::milliseconds) {
        sent.push_back(body);
        auto id = body.find("reportId");
        return Json{{"accepted", true}, {"reportId", id != body.end() ? *id : Json(nullptr)}};
    };
    operator_state::Monitor monitor(send);
    std::filesystem::create_directories(monitor.queue());
    write_bytes(monitor.status_path(), status_bytes);
    write_bytes(monitor.queue() / "a.json", first);
    write_bytes(monitor.queue() / "b.json", second);
    write_bytes(monitor.runs_path(), status_bytes);

    Json status = monitor.status();
    if (!status.is_object() || status["pending"] != 2)
        __builtin_trap();

    // A forced flush sends report objects only, in the sending order, and deletes what was confirmed.
    Json flushed = monitor.flush(3, true);
    std::size_t confirmed = 0;
    for (const auto& body : sent)
        confirmed += body.is_object() && body.contains("reportId") ? 1 : 0;
    if (sent.size() > 2 || !flushed.is_object() || flushed["pending"] != 2 - confirmed)
        __builtin_trap();
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (!sent[i].is_object() || (i > 0 && order_key(sent[i]) < order_key(sent[i - 1])))
            __builtin_trap();

    // The end of a run: one history line after what was there, and its report queued alone.
    std::filesystem::remove_all(monitor.queue());
    Json result = collector::parse_json(result_text).value_or(Json());
    monitor.finished(RUN_ID, STARTED, result);
    std::string history = read_bytes(monitor.runs_path());
    std::string line_break(platform::line_break());
    if (!history.starts_with(status_bytes) || !history.ends_with(line_break))
        __builtin_trap();
    std::string line = history.substr(status_bytes.size(), history.size() - status_bytes.size() - line_break.size());
    auto entry = collector::parse_json(line);
    if (line.find_first_of("\r\n") != std::string::npos || !entry || !entry->is_object() || entry->size() != 7)
        __builtin_trap();

    sent.clear();
    monitor.flush(1, true);
    if (sent.size() != 1)
        __builtin_trap();
    const Json* receipt = result.is_object() && result.contains("receipt") ? &result["receipt"] : nullptr;
    if (receipt && collector::is_set(*receipt)) {
        if (!sent[0].contains("receipt") || sent[0]["receipt"] != fuzz_support::as_written(*receipt))
            __builtin_trap();
    } else if (!sent[0].contains("run") || !sent[0]["run"].is_object()) {
        __builtin_trap();
    }
    return 0;
}
