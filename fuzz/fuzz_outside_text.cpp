// Outside text on its way to the activity log and the console: one_line leaves no line break and no
// control character, also once the console has made it valid UTF-8; flatten keeps the first 2000
// characters of that line; a server message raised as a failure is one line in the log and on the
// console; and logline adds exactly one line to the log.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "collector/activity_log.hpp"
#include "collector/api.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"

namespace {

// No byte or character that a line splitter or a terminal acts on: C0, DEL, C1 (NEL among them),
// LS and PS.
void check_one_line(std::string_view line)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
            (c == 0xE2 && next == 0x80 && i + 2 < line.size() && (line[i + 2] == '\xA8' || line[i + 2] == '\xA9')))
            __builtin_trap();
    }
}

std::size_t characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        i += collector::first_chars(text.substr(i), 1).size();
    return count;
}

std::string read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path home = [] {
        auto folder =
            std::filesystem::temp_directory_path() / ("zelvane-fuzz-text-" + std::to_string(platform::process_id()));
        collector::replace_settings_for_tests(collector::settings_for_home(folder));
        return folder;
    }();
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string line = collector::one_line(text);
    check_one_line(line);
    check_one_line(collector::valid_utf8(line));
    if (collector::one_line(line) != line)
        __builtin_trap();
    // Text without breaks or controls passes unchanged: only what must go is replaced.
    bool plain = true;
    for (unsigned char c : text)
        plain = plain && c >= 0x20 && c != 0x7F && c != 0xC2 && c != 0xE2;
    if (plain && line != text)
        __builtin_trap();

    std::string flat = collector::flatten(text);
    std::size_t count = characters(line);
    if (!line.starts_with(flat) || characters(flat) != std::min<std::size_t>(count, 2000))
        __builtin_trap();
    if (collector::valid_utf8(text) == text && collector::valid_utf8(flat) != flat)
        __builtin_trap();

    // A server's message as the failure of an exchange: the log's text and the console's line.
    auto failure = std::make_exception_ptr(collector::ApiError(std::string(text), 500, false));
    check_one_line(collector::flattened_failure(failure));
    check_one_line(collector::flatten(collector::console_failure(failure)));

    const auto& log = collector::settings().log_path;
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    collector::logline(text);
    std::string written = read_bytes(log);
    // "<yyyy-mm-dd hh:mm:ss> <line><line break>"
    std::string tail = " " + line + std::string(platform::line_break());
    if (written.size() != 19 + tail.size() || !written.ends_with(tail))
        __builtin_trap();
    return 0;
}
