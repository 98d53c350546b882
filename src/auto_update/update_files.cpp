/*
 * Writes JSON by way of a temporary file that then replaces the target, and hands out two holds on
 * files: an update lock that is refused at once when taken, and a lease for running copies of the
 * program. Both holds last as long as the returned object.
 */
#include <fstream>

#include "auto_update/auto_update.hpp"
#include "collector/clock.hpp"
#include "collector/json.hpp"
#include "platform/platform.hpp"

namespace auto_update {

void atomic_json(const std::filesystem::path& path, const Json& value)
{
    auto folder = path.parent_path();
    platform::create_private_folders(folder);
    // Placed in the target's own folder so that the replacement stays on one volume; the random
    // name keeps two writers apart.
    auto temporary = folder / platform::path_from_utf8(".update-" + collector::random_uuid_hex() + ".tmp");
    try {
        {
            platform::DurableFile file(temporary);
            file.write(collector::json_text(value, collector::JsonForm::file));
            file.commit();
        }
        platform::replace_file(temporary, path);
    } catch (...) {
        // With an error_code a failed removal cannot throw in place of the exception being passed
        // on.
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
// Defaulted here, below File, because unique_ptr needs the complete type to delete it.
ApplicationLease::ApplicationLease(ApplicationLease&&) noexcept = default;
ApplicationLease& ApplicationLease::operator=(ApplicationLease&&) noexcept = default;
ApplicationLease::~ApplicationLease() = default;

ApplicationLease application_lease(const std::filesystem::path& state_dir)
{
    std::error_code ignored;
    // A folder that cannot be made shows up as the failed open below.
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
