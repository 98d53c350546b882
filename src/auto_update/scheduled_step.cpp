#include "auto_update/auto_update.hpp"
#include "collector/activity_log.hpp"
#include "collector/failure.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"

namespace auto_update {

namespace {

bool hand_off(const std::function<bool()>& viewer_is_open, const StepSeams& seams)
{
    const auto& settings = collector::settings();
    UpdateService service(settings.home, settings.bundle, std::string(release_info::VERSION), seams.service);
    Json status = service.check();
    bool ready = status.is_object() && status.contains("status") && status["status"] == "ready";
    if (!ready || (viewer_is_open && viewer_is_open()))
        return false;
    LaunchOptions options;
    options.restart_viewer = false;
    options.scheduled_after = true;
    options.show_progress = false;
    service.launch_install(seams.executable ? seams.executable() : platform::executable_path(), options);
    return true;
}

} // namespace

bool scheduled_update_step(const std::function<bool()>& viewer_is_open, const StepSeams& seams)
{
    try {
        return hand_off(viewer_is_open, seams);
    } catch (const UpdateError&) {
    } catch (const std::system_error&) {
    } catch (const platform::OsError&) {
    } catch (const collector::Error&) {
        // A data failure outside the service's own handling: it costs the update, not the run.
    }
    collector::logline(STEP_FAILED_LINE);
    return false;
}

} // namespace auto_update
