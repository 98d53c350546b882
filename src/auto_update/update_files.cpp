#include <fstream>

#include "auto_update/auto_update.hpp"
#include "collector/clock.hpp"
#include "collector/json.hpp"
#include "platform/platform.hpp"

namespace auto_update {

namespace {

void write_all(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::filesystem::filesystem_error("open for writing", path, std::make_error_code(std::errc::io_error));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out)
        throw std::filesystem::filesystem_error("write", path, std::make_error_code(std::errc::io_error));
}

} // namespace

void atomic_json(const std::filesystem::path& path, const Json& value)
{
    auto folder = path.parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder);
    auto temporary = folder / platform::path_from_utf8(".update-" + collector::random_uuid_hex() + ".tmp");
    try {
        write_all(temporary, collector::json_text(value, collector::JsonForm::file));
        platform::flush_to_disk(temporary);
        platform::replace_file(temporary, path);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

UpdateLock update_lock(const std::filesystem::path& lock_file)
{
    auto folder = lock_file.parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder);
    auto lock = platform::ByteLock::try_acquire(lock_file);
    if (!lock.held())
        throw UpdateError(code::UPDATE_BUSY);
    return UpdateLock(std::move(lock));
}

struct ApplicationLease::File
{
    std::fstream stream;
};

ApplicationLease::ApplicationLease(std::unique_ptr<File> file) noexcept : file_(std::move(file)) {}
ApplicationLease::ApplicationLease(ApplicationLease&&) noexcept = default;
ApplicationLease& ApplicationLease::operator=(ApplicationLease&&) noexcept = default;
ApplicationLease::~ApplicationLease() = default;

ApplicationLease application_lease(const std::filesystem::path& state_dir)
{
    std::error_code ignored;
    std::filesystem::create_directories(state_dir, ignored);
    auto file = std::make_unique<ApplicationLease::File>();
    // Appending and reading, shared as the system shares by default: any number of running copies
    // hold it together, while the installer's unshared open excludes them all.
    file->stream.open(state_dir / "update-gate.lock", std::ios::in | std::ios::out | std::ios::app | std::ios::binary);
    if (!file->stream.is_open())
        throw UpdateError(code::INSTALL_IN_PROGRESS);
    return ApplicationLease(std::move(file));
}

} // namespace auto_update
