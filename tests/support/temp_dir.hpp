#pragma once

#include <filesystem>

namespace test_support {

// A fresh, empty folder under the system's temporary folder, removed with everything in it at the end.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// A name unique to this process and call, for mutexes and other session-wide objects.
std::string unique_name(std::string_view stem);

} // namespace test_support
