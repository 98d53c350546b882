#pragma once

// The program's identity, the settings of the build, and the folders and files fixed at start.
//
// Unless an operation says otherwise it may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

inline constexpr std::string_view APP_ID = "ZelvanePromoCollector";
inline constexpr std::string_view APP_NAME = "Zelvane 프로모션 수집기";
inline constexpr std::string_view TASK_NAME = "ZelvanePromoCollector-Daily";
inline constexpr std::string_view RUN_AT = "09:00";
inline constexpr std::string_view APP_MUTEX = "Local\\ZelvanePromoCollector";
inline constexpr std::string_view WINDOW_MUTEX = "Local\\ZelvanePromoCollector.Window";

// Settings of the build (CMake cache variables of a release build).
extern const std::string_view DEFAULT_SERVER;
extern const std::string_view SERVER_DOMAIN;
extern const std::vector<std::string> NAVER_HOSTS;

// Size above which the activity log starts a new file.
inline constexpr std::uintmax_t LOG_CAP = 524288;
// The lock file in settings().log_dir that one rotation of the log holds (byte 0, only tried).
inline constexpr std::string_view LOG_ROTATION_LOCK = "rotate.lock";

// The installed layout names its data folder in this file beside the executable; its presence is
// what tells an installed build from a development run.
inline constexpr std::string_view PACKAGE_FILE = "ZelvanePromoCollector.package.json";

// Folders and files, fixed when the program starts.
struct Settings
{
    std::filesystem::path home;        // all state, logs and downloads
    std::filesystem::path state_dir;   // home/state
    std::filesystem::path log_dir;     // home/logs
    std::filesystem::path log_path;    // home/logs/collector.log
    std::filesystem::path device_path; // home/device.json
    std::filesystem::path last_path;   // home/last-run.json
    std::filesystem::path run_lock;    // home/state/run.lock
    std::filesystem::path here;        // the program folder
    std::filesystem::path bundle;      // read-only data files
    bool installed_build = false;
};

// Where settings are read from; the default sources are the process's environment and executable.
struct SettingsSources
{
    std::function<std::optional<std::string>(std::string_view)> env;
    std::function<std::filesystem::path()> executable;
    std::function<std::filesystem::path()> user_home;
};

SettingsSources process_sources();

// Resolves every setting from the given sources. Creates nothing. Throws platform::OsError when
// neither an override, LOCALAPPDATA nor a user home folder exists, or the executable is unknown,
// and RelativeHome (home_check.hpp) when the home folder so found is not an absolute path.
Settings resolve_settings(const SettingsSources& sources);

// The settings of this process, resolved from the environment on first use and then fixed.
const Settings& settings();

// Test seam: replaces the process's settings (call only while no other thread reads them).
void replace_settings_for_tests(const Settings& replacement);

// The paths derived from a home folder, with `here`, `bundle` and `installed_build` left empty.
Settings settings_for_home(const std::filesystem::path& home);

} // namespace collector
