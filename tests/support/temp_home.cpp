/*
 * Points the process-wide collector settings at a temporary home and puts the saved copy back on
 * destruction, so nested objects must end in reverse order.
 */
#include "support/temp_home.hpp"

#include <fstream>
#include <sstream>

#include "collector/settings.hpp"

namespace test_support {

TempHome::TempHome() : home_(dir_.path() / "home"), previous_(collector::settings())
{
    auto replacement = collector::settings_for_home(home_);
    // Carried over from the settings in force, because settings_for_home is given nothing but the
    // home.
    replacement.here = previous_.here;
    replacement.bundle = previous_.bundle;
    replacement.installed_build = previous_.installed_build;
    collector::replace_settings_for_tests(replacement);
}

TempHome::~TempHome()
{
    collector::replace_settings_for_tests(previous_);
}

void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace test_support
