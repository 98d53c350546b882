#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// The whole content of a file as bytes ("" when missing).
std::string read_file(const std::filesystem::path& path);

} // namespace test_support
