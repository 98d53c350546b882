// Restoring a checkpoint from whatever its files hold: never a crash, and only allowed addresses
// come back. An input whose first byte is odd is the journal's pages after a valid record and the
// journal's tie to it; any other input is the record itself, without a journal.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "collector/address_policy.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "operator_state/operator_state.hpp"
#include "platform/platform.hpp"

namespace {

const collector::Json DEVICE = {{"deviceId", "device-1"}, {"token", "x"}};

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Fixture fixture = [] {
        auto folder =
            std::filesystem::temp_directory_path() / ("zelvane-fuzz-" + std::to_string(platform::process_id()));
        collector::replace_settings_for_tests(collector::settings_for_home(folder));
        std::filesystem::create_directories(collector::settings().state_dir);
        operator_state::Checkpoint checkpoint(DEVICE);
        collector::Json state = {{"run_id", "r"}, {"round", 1}, {"fetched", 0}};
        checkpoint.save("body", state, collector::Json::object());
        checkpoint.record("https://blog.naver.com/a", {{"url", "https://blog.naver.com/a"}, {"status", 404}}, state);
        Fixture made;
        made.record = *collector::read_file_capped(checkpoint.path(), 1 << 20);
        std::string journal = *collector::read_file_capped(checkpoint.journal_path(), 1 << 20);
        made.tie = journal.substr(0, journal.find('\n') + 1);
        return made;
    }();
    const auto& state_dir = collector::settings().state_dir;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && (input[0] & 1) != 0) {
        put(state_dir / std::string(operator_state::CHECKPOINT_FILE), fixture.record);
        put(state_dir / std::string(operator_state::JOURNAL_FILE), fixture.tie + std::string(input.substr(1)));
    } else {
        put(state_dir / std::string(operator_state::CHECKPOINT_FILE), input);
        std::filesystem::remove(state_dir / std::string(operator_state::JOURNAL_FILE));
    }
    operator_state::Checkpoint checkpoint(DEVICE);
    collector::Json cache = checkpoint.cache();
    for (const auto& [url, result] : cache.items())
        if (!collector::naver_ok(url) || !result.is_object())
            __builtin_trap();
    checkpoint.resume();
    return 0;
}
