/*
 * Names and manages throw-away folders for tests that may run in parallel processes.
 */
#include "support/temp_dir.hpp"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/platform.hpp"

namespace test_support {

namespace {

std::atomic<unsigned> counter{0};

} // namespace

std::string unique_name(std::string_view stem)
{
    static const unsigned salt = std::random_device{}();
    // The salt tells apart processes that get the same id one after another, the counter the calls
    // within one process: "x-4711-90210-0", then "x-4711-90210-1".
    return std::string(stem) + "-" + std::to_string(platform::process_id()) + "-" + std::to_string(salt) + "-" +
           std::to_string(counter++);
}

TempDir::TempDir()
{
    path_ = std::filesystem::temp_directory_path() / unique_name("zelvane-test");
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace test_support
