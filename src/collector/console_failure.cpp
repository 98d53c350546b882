/*
 * Turns a caught exception into one Korean sentence for the user. The exception is rethrown and
 * sorted by type; file errors take a path of their own, which tells trouble in the home folder
 * from trouble with other files. Nothing is logged here.
 */
#include <algorithm>
#include <new>

#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/http.hpp"
#include "collector/schedule.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

// Compares whole path elements by text alone, without touching the disk: "/a/b/c" lies under
// "/a/b", "/a/bc" does not, and a folder lies under itself. Links are not resolved, and a relative
// path never matches an absolute folder.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    auto inner = path.lexically_normal();
    auto outer = folder.lexically_normal();
    if (outer.empty() || inner.empty())
        return false;
    auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    // A trailing separator leaves an empty last element in the folder's path.
    return end == outer.end() || (std::next(end) == outer.end() && end->empty());
}

bool has_non_ascii(std::string_view text)
{
    // Where char is signed, a UTF-8 byte such as 0xEC is negative, so without the cast the test
    // would miss it.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string file_failure(const std::filesystem::filesystem_error& error)
{
    const Settings& paths = settings();
    const auto& path = error.path1();
    if (!path.empty() && lies_under(path, paths.home)) {
        // Name what is wrong with the folder itself when it is the folder that fails.
        if (auto problem = home_problem(lies_under(path, paths.state_dir)))
            return "기록 폴더에 쓸 수 없습니다: " + platform::path_to_utf8(paths.home) + " (" + *problem + ")";
        return "기록 폴더에 쓸 수 없습니다: " + platform::path_to_utf8(path) + " (" + error_code_text(error.code()) +
               ")";
    }
    if (path.empty())
        return "파일을 다루지 못했습니다(" + error_code_text(error.code()) + ")";
    return "파일을 다루지 못했습니다: " + platform::path_to_utf8(path) + " (" + error_code_text(error.code()) + ")";
}

} // namespace

std::string console_failure(const std::exception_ptr& failure) noexcept
{
    try {
        // Building a sentence can itself throw, and an exception leaving this noexcept function
        // would end the process; the outer try catches that. Handlers are tried in order, so a
        // derived kind must stand before its base.
        try {
            // `failure` must hold an exception; rethrowing a null pointer is undefined.
            std::rethrow_exception(failure);
        } catch (const PowerShellUnavailable& error) {
            return error.what();
        } catch (const ConnectionError&) {
            return "서버에 연결하지 못했습니다(" + reason(failure) + ")";
        } catch (const HttpError& error) {
            return "서버가 요청을 받지 않았습니다(HTTP " + std::to_string(error.status()) + ")";
        } catch (const Error& error) {
            // The program's own kinds carry a Korean sentence for the user.
            return error.message();
        } catch (const std::filesystem::filesystem_error& error) {
            return file_failure(error);
        } catch (const platform::OsError& error) {
            // Non-ASCII text is taken as a sentence ready to show, as with "윈도우 DPAPI 실패"; plain
            // ASCII text is replaced by the system's error code.
            if (has_non_ascii(error.what()))
                return error.what();
            return "운영체제 작업이 실패했습니다(" +
                   error_code_text(std::error_code(error.code(), std::system_category())) + ")";
        } catch (const std::bad_alloc&) {
            return "메모리가 모자랍니다";
        } catch (...) {
            return "프로그램 오류가 났습니다(" + failure_kind(failure) +
                   "). 자세한 내용은 기록 폴더의 logs/collector.log에 "
                   "남습니다.";
        }
    } catch (...) {
        return "프로그램 오류가 났습니다";
    }
}

} // namespace collector
