#include "collector/notice.hpp"

#include <list>
#include <mutex>

#include "collector/activity_log.hpp"
#include "collector/collection_run.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/notification.hpp"

namespace collector {

namespace {

constexpr std::size_t NOTICE_CAP = 65536;
constexpr std::size_t MESSAGE_CUT = 300;

std::string text_member(const Json& object, std::string_view key)
{
    auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The window, started by a click: it outlives this process, so its Child is never destroyed.
void start_window(const std::optional<platform::Command>& window)
{
    static std::mutex mutex;
    static auto* started = new std::list<platform::Child>();
    platform::ChildOptions options;
    options.stdout_mode = platform::StreamMode::null_device;
    options.stderr_mode = platform::StreamMode::null_device;
    options.working_dir = settings().here;
    auto child = window ? platform::Child::start(window->program, window->args, options)
                        : platform::Child::start(platform::executable_path(), {}, options);
    std::lock_guard lock(mutex);
    started->push_back(std::move(child));
}

} // namespace

bool needs_operator(std::string_view status)
{
    return status == "unpaired" || status == "gone" || status == "error" || status == "timeout" || status == "problem";
}

std::string daily_failure_line(const Json& result)
{
    std::string status = text_member(result, "status");
    std::string word = run_status_word(status);
    std::string message = strip_white_space(one_line(text_member(result, "message")));
    if (message.empty())
        message = "창을 열어 활동 기록을 확인해 주세요.";
    return std::string(DAILY_RUN_FAILED) + "(" + text_member(result, "when") + ") · " + word + " — " +
           first_chars(message, MESSAGE_CUT);
}

std::filesystem::path notice_path()
{
    return settings().home / "notice.json";
}

Json read_notice()
{
    try {
        Json notice = read_json(notice_path(), nullptr, NOTICE_CAP);
        if (notice.is_object() && !text_member(notice, "status").empty())
            return notice;
    } catch (...) {
    }
    return nullptr;
}

void clear_notice_after(const Json& result)
{
    auto status = text_member(result, "status");
    if (status != "ok" && status != "skipped")
        return;
    std::error_code ignored;
    std::filesystem::remove(notice_path(), ignored);
}

void mark_notice_seen()
{
    try {
        Json notice = read_notice();
        if (notice.is_object() && notice.value("seen", false) != true) {
            notice["seen"] = true;
            write_json(notice_path(), notice);
        }
    } catch (...) {
    }
}

void notice_scheduled_outcome(const Json& result, const NoticeSeams& seams)
{
    try {
        std::string status = text_member(result, "status");
        if (!needs_operator(status))
            return;
        Json previous = read_notice();
        bool same_trouble = previous.is_object() && text_member(previous, "status") == status;
        try {
            write_json(notice_path(), Json{{"status", status}, {"when", text_member(result, "when")}, {"seen", false}});
        } catch (const std::exception&) {
            // Without the record the next failure is notified again: better twice than never.
        }
        if (same_trouble)
            return;

        platform::Notification notification;
        notification.title = std::string(APP_NAME);
        notification.text = daily_failure_line(result);
        notification.icon = settings().bundle / "icon.ico";
        notification.shown_for = seams.shown_for;
        std::string opening;
        auto outcome = platform::show_notification(notification, [&] {
            try {
                start_window(seams.window);
                opening = " — 눌러서 창을 열었습니다";
            } catch (const std::exception& error) {
                opening = " — 눌렀지만 창을 열지 못했습니다(" + one_line(error.what()) + ")";
            }
        });
        if (outcome.shown)
            logline("알림 — 매일 수집 실패를 알렸습니다" + opening);
        else
            logline("알림을 보이지 못했습니다: " + outcome.reason);
    } catch (...) {
        // A notification is never worth the run's exit code or records.
    }
}

} // namespace collector
