#include "collector/settings.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "collector/home_check.hpp"
#include "collector/json.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

bool set_and_not_empty(const std::optional<std::string>& value)
{
    return value && !value->empty();
}

// The data folder that an installed package names, relative to the program folder; nullopt in a
// development run. A name that leaves the program folder is not honoured.
std::optional<std::filesystem::path> package_bundle(const std::filesystem::path& here)
{
    // The presence of the package file is what marks a package. Once it opens, unusable content
    // falls back to the program folder, not to nullopt.
    std::ifstream in(here / platform::path_from_utf8(PACKAGE_FILE), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto manifest = parse_json(text.str());
    if (!manifest || !manifest->is_object())
        return here;
    auto bundle = manifest->find("bundle");
    if (bundle == manifest->end() || !bundle->is_string())
        return here;
    // Normalising first moves any escaping \"..\" to the front: \"a/../../b\" becomes \"../b\", so
    // testing the first part is enough.
    auto relative = platform::path_from_utf8(bundle->get<std::string>()).lexically_normal();
    // On Windows "/etc" is not absolute (no drive) yet still leaves the folder: a root is refused too.
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory() ||
        *relative.begin() == "..")
        return here;
    return here / relative;
}

std::mutex settings_mutex;
std::optional<Settings> current_settings;

} // namespace

SettingsSources process_sources()
{
    return {
        [](std::string_view name) { return platform::env(name); },
        [] { return platform::executable_path(); },
        [] { return platform::user_home(); },
    };
}

// Only builds paths and creates no folders; here, bundle and installed_build are left for
// resolve_settings() to fill.
Settings settings_for_home(const std::filesystem::path& home)
{
    Settings result;
    result.home = home;
    result.state_dir = home / "state";
    result.log_dir = home / "logs";
    result.log_path = result.log_dir / "collector.log";
    result.device_path = home / "device.json";
    result.last_path = home / "last-run.json";
    result.run_lock = result.state_dir / "run.lock";
    return result;
}

Settings resolve_settings(const SettingsSources& sources)
{
    std::filesystem::path home;
    std::string_view source;
    if (auto override_home = sources.env("ZELVANE_PROMO_HOME"); set_and_not_empty(override_home)) {
        home = platform::path_from_utf8(*override_home);
        source = "ZELVANE_PROMO_HOME";
    } else if (auto local = sources.env("LOCALAPPDATA"); set_and_not_empty(local)) {
        home = platform::path_from_utf8(*local) / platform::path_from_utf8(APP_ID);
        source = "LOCALAPPDATA";
    } else {
        home = sources.user_home() / platform::path_from_utf8(APP_ID);
        source = "HOME";
    }
    // The window, a command and the scheduled task start in different folders: a relative home
    // would be a different folder for each.
    if (!home.is_absolute())
        throw RelativeHome("기록 폴더가 절대 경로가 아닙니다: " + std::string(source) + "=" +
                           platform::path_to_utf8(source == "ZELVANE_PROMO_HOME" ? home : home.parent_path()) +
                           " — 드라이브나 / 부터 쓴 전체 경로로 정해 주세요.");

    Settings result = settings_for_home(home);
    auto executable = sources.executable();
    result.here = executable.parent_path();
    auto bundle = package_bundle(result.here);
    result.installed_build = bundle.has_value() && platform::path_to_utf8(executable.stem()) == APP_ID;
    result.bundle = result.installed_build ? *bundle : result.here;
    return result;
}

const Settings& settings()
{
    std::lock_guard lock(settings_mutex);
    // If resolving throws, nothing is stored and the next call tries again.
    if (!current_settings)
        current_settings = resolve_settings(process_sources());
    return *current_settings;
}

// Overwrites the stored object in place, so references handed out earlier see the new values. No
// other thread may be reading through one meanwhile.
void replace_settings_for_tests(const Settings& replacement)
{
    std::lock_guard lock(settings_mutex);
    current_settings = replacement;
}

} // namespace collector
