#include <mutex>

#include "app_main/app_main.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"

namespace app_main {

namespace {

// Never closed: the OS closes them when the process ends, which is what keeps each name alive.
std::mutex held_mutex;
std::vector<platform::NamedMutex>& held_handles()
{
    static auto* handles = new std::vector<platform::NamedMutex>();
    return *handles;
}

} // namespace

bool hold_mutex(std::string_view name) noexcept
{
    try {
        auto created = platform::NamedMutex::create(name);
        bool valid = created.handle.valid();
        if (valid) {
            std::lock_guard lock(held_mutex);
            held_handles().push_back(std::move(created.handle));
        }
        return valid && !created.already_existed;
    } catch (...) {
        return false;
    }
}

bool viewer_is_open() noexcept
{
    return platform::named_mutex_exists(collector::WINDOW_MUTEX);
}

} // namespace app_main
