// Restoring a checkpoint from whatever the file holds: never a crash, and only allowed addresses
// come back.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "collector/address_policy.hpp"
#include "collector/json.hpp"
#include "collector/settings.hpp"
#include "operator_state/operator_state.hpp"
#include "platform/platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path home = [] {
        auto folder =
            std::filesystem::temp_directory_path() / ("zelvane-fuzz-" + std::to_string(platform::process_id()));
        collector::replace_settings_for_tests(collector::settings_for_home(folder));
        std::filesystem::create_directories(collector::settings().state_dir);
        return folder;
    }();
    {
        std::ofstream out(collector::settings().state_dir / "pending-collection.json",
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    operator_state::Checkpoint checkpoint(collector::Json{{"deviceId", "device-1"}, {"token", "x"}});
    collector::Json cache = checkpoint.cache();
    for (const auto& [url, result] : cache.items())
        if (!collector::naver_ok(url) || !result.is_object())
            __builtin_trap();
    checkpoint.resume();
    return 0;
}
