#include "collector/home_check.hpp"

#include <mutex>

#include "collector/settings.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

std::mutex trial_mutex;
HomeTrial trial_for_tests;

std::error_code real_trial(const std::filesystem::path& file)
{
    try {
        platform::append_to_file(file, "0");
    } catch (const std::filesystem::filesystem_error& error) {
        return error.code();
    }
    return {};
}

std::error_code make_trial_file(const std::filesystem::path& file)
{
    // The function is copied under the lock and called after it is released, so slow file work
    // never holds the mutex and the function may itself call set_home_trial_for_tests.
    HomeTrial trial;
    {
        std::lock_guard lock(trial_mutex);
        trial = trial_for_tests;
    }
    return trial ? trial(file) : real_trial(file);
}

// A folder that exists or can be made; the reason why not otherwise.
std::optional<std::string> folder_problem(const std::filesystem::path& folder)
{
    std::error_code error;
    auto status = std::filesystem::status(folder, error);
    // The error from status is not looked at: when the path does not exist, create_directories
    // below sets it afresh, and that result picks the message.
    if (std::filesystem::exists(status))
        return std::filesystem::is_directory(status) ? std::nullopt
                                                     : std::optional<std::string>("폴더가 아니라 파일입니다");
    std::filesystem::create_directories(folder, error);
    if (!error)
        return std::nullopt;
    if (error == std::errc::not_a_directory || error == std::errc::file_exists)
        return "경로 중간에 폴더가 아닌 파일이 있습니다";
    if (error == std::errc::no_such_file_or_directory)
        return "위 폴더를 만들 수 없습니다";
    return error_code_text(error);
}

} // namespace

std::string error_code_text(const std::error_code& code)
{
    using std::errc;
    struct Text
    {
        errc condition;
        const char* text;
    };
    static constexpr Text TEXTS[] = {
        {errc::permission_denied, "권한이 없습니다"},
        {errc::operation_not_permitted, "권한이 없습니다"},
        {errc::read_only_file_system, "읽기 전용입니다"},
        {errc::no_space_on_device, DISK_FULL.data()},
        {errc::not_a_directory, "폴더가 아닌 파일이 경로에 있습니다"},
        {errc::is_a_directory, "파일이 아니라 폴더입니다"},
        {errc::no_such_file_or_directory, "없습니다"},
        {errc::file_exists, "이미 있습니다"},
        {errc::filename_too_long, "경로가 너무 깁니다"},
        {errc::device_or_resource_busy, "다른 프로그램이 쓰고 있습니다"},
        {errc::text_file_busy, "다른 프로그램이 쓰고 있습니다"},
        {errc::too_many_files_open, "열린 파일이 너무 많습니다"},
        {errc::executable_format_error, "실행할 수 없는 파일입니다"},
        {errc::io_error, "입출력 오류가 났습니다"},
        {errc::not_enough_memory, "메모리가 모자랍니다"},
    };
    if (platform::is_disk_full(code))
        return std::string(DISK_FULL);
    for (const auto& entry : TEXTS)
        if (code == entry.condition)
            return entry.text;
    return "알 수 없는 오류(코드 " + std::to_string(code.value()) + ")";
}

std::optional<std::string> home_problem(bool with_state) noexcept
{
    try {
        const Settings& paths = settings();
        if (auto problem = folder_problem(paths.home))
            return problem;
        auto trial = paths.home / platform::path_from_utf8(".write-check." + std::to_string(platform::process_id()));
        if (auto error = make_trial_file(trial)) {
            // A full disk makes the file but not its byte: it must not stay behind.
            std::error_code ignored;
            std::filesystem::remove(trial, ignored);
            return error_code_text(error);
        }
        std::error_code removed;
        std::filesystem::remove(trial, removed);
        if (removed)
            return "시험 파일을 지우지 못했습니다: " + error_code_text(removed);
        if (with_state) {
            if (auto problem = folder_problem(paths.state_dir))
                return "그 안의 state: " + *problem;
        }
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return "메모리가 모자랍니다";
    } catch (...) {
        return "확인하지 못했습니다";
    }
}

void check_home(bool with_state)
{
    if (auto problem = home_problem(with_state))
        throw HomeUnwritable("기록 폴더에 쓸 수 없습니다: " + platform::path_to_utf8(settings().home) + " (" +
                             *problem + ")");
}

void set_home_trial_for_tests(HomeTrial trial)
{
    std::lock_guard lock(trial_mutex);
    trial_for_tests = std::move(trial);
}

} // namespace collector
