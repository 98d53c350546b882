#pragma once

#include "collector/settings.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// A home folder (not yet created) in a fresh temporary folder, which the process's settings point at for the life of
// the object; the settings before it come back afterwards.
class TempHome
{
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return home_; }
    const collector::Settings& settings() const { return collector::settings(); }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return home_ / child; }

private:
    TempDir dir_;
    std::filesystem::path home_;
    collector::Settings previous_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace test_support
