// Restoring a checkpoint from whatever its files hold: never a crash, and only allowed addresses
// come back. The first byte picks the input's role: the record itself, without a journal (even);
// the journal's pages after a valid record and the journal's tie to it (odd); or, when its two low
// bits are set, page lines as the program writes them with a torn or bad line anywhere, which must
// come back exactly up to the first line that is not a whole page line, with the last such line's
// state, and which the next save folds into the record, dropping the journal.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

#include "collector/address_policy.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "operator_state/operator_state.hpp"
#include "platform/platform.hpp"

namespace {

using collector::Json;

const Json DEVICE = {{"deviceId", "device-1"}, {"token", "x"}};
const Json STATE = {{"run_id", "r"}, {"round", 1}, {"fetched", 0}};

void put(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Fixture
{
    std::string record; // a saved record
    std::string tie;    // the journal's first line for it
};

Json page(const std::string& url, bool read)
{
    return read ? Json{{"url", url}, {"status", 200}, {"gz", "H4sIAAAAAAAAAwMAAAAAAAAAAAA="}}
                : Json{{"url", url}, {"status", 404}, {"error", "찾을 수 없음"}};
}

// Page lines with the break the input asks for; what a correct reader gives back goes beside.
std::string page_lines(FuzzedDataProvider& input, Json& cache, Json& state)
{
    static const std::string URLS[] = {"https://blog.naver.com/a", "https://rss.blog.naver.com/b.xml",
                                       "https://blog.naver.com/c", "https://evil.example/x", "http://blog.naver.com/d"};
    std::string journal;
    while (input.remaining_bytes() > 0) {
        // The writer makes any text valid UTF-8 first.
        std::string url = input.ConsumeBool() ? URLS[input.ConsumeIntegralInRange<std::size_t>(0, std::size(URLS) - 1)]
                                              : collector::valid_utf8(input.ConsumeRandomLengthString(80));
        Json result = page(url, input.ConsumeBool());
        Json line_state = {{"run_id", "r"},
                           {"round", input.ConsumeIntegralInRange(1, 3)},
                           {"fetched", input.ConsumeIntegral<std::uint8_t>()}};
        Json line = {{"url", url}, {"result", result}, {"state", line_state}};
        std::string text = collector::json_text(line, collector::JsonForm::compact);
        switch (input.ConsumeIntegralInRange(0, 7)) {
        case 0: // torn: the process ended in the middle of the line
            return journal + text.substr(0, input.ConsumeIntegralInRange<std::size_t>(0, text.size()));
        case 1: // a line that is no JSON, then anything
            return journal + "#" + input.ConsumeRemainingBytesAsString() + "\n";
        case 2: // a result that is no object
            line["result"] = "x";
            return journal + collector::json_text(line, collector::JsonForm::compact) + "\n";
        default:
            break;
        }
        journal += text + "\n";
        if (collector::naver_ok(url))
            cache[url] = result;
        state = line_state;
    }
    return journal;
}

void check_lines(std::string_view input, const Fixture& fixture)
{
    FuzzedDataProvider provider(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    Json cache = Json::object();
    Json state = STATE;
    const auto& state_dir = collector::settings().state_dir;
    auto journal_path = state_dir / std::string(operator_state::JOURNAL_FILE);
    put(state_dir / std::string(operator_state::CHECKPOINT_FILE), fixture.record);
    put(journal_path, fixture.tie + page_lines(provider, cache, state));

    operator_state::Checkpoint again(DEVICE);
    auto resumed = again.resume();
    if (again.cache() != cache || !resumed || resumed->body != "body" || resumed->state != state)
        __builtin_trap();
    again.save("body", resumed->state, again.cache());
    if (std::filesystem::exists(journal_path))
        __builtin_trap();
    operator_state::Checkpoint folded(DEVICE);
    auto refolded = folded.resume();
    if (folded.cache() != cache || !refolded || refolded->state != state)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Fixture fixture = [] {
        auto folder =
            std::filesystem::temp_directory_path() / ("zelvane-fuzz-" + std::to_string(platform::process_id()));
        collector::replace_settings_for_tests(collector::settings_for_home(folder));
        std::filesystem::create_directories(collector::settings().state_dir);
        operator_state::Checkpoint checkpoint(DEVICE);
        checkpoint.save("body", STATE, Json::object());
        checkpoint.record("https://blog.naver.com/a", {{"url", "https://blog.naver.com/a"}, {"status", 404}}, STATE);
        Fixture made;
        made.record = *collector::read_file_capped(checkpoint.path(), 1 << 20);
        std::string journal = *collector::read_file_capped(checkpoint.journal_path(), 1 << 20);
        made.tie = journal.substr(0, journal.find('\n') + 1);
        return made;
    }();
    const auto& state_dir = collector::settings().state_dir;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && (input[0] & 3) == 3) {
        check_lines(input.substr(1), fixture);
        return 0;
    }
    if (!input.empty() && (input[0] & 1) != 0) {
        put(state_dir / std::string(operator_state::CHECKPOINT_FILE), fixture.record);
        put(state_dir / std::string(operator_state::JOURNAL_FILE), fixture.tie + std::string(input.substr(1)));
    } else {
        put(state_dir / std::string(operator_state::CHECKPOINT_FILE), input);
        std::filesystem::remove(state_dir / std::string(operator_state::JOURNAL_FILE));
    }
    operator_state::Checkpoint checkpoint(DEVICE);
    Json cache = checkpoint.cache();
    for (const auto& [url, result] : cache.items())
        if (!collector::naver_ok(url) || !result.is_object())
            __builtin_trap();
    checkpoint.resume();
    return 0;
}
