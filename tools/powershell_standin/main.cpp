// powershell: the POSIX stand-in for Windows PowerShell's task cmdlets (README.md beside this file).
//
//   powershell -NoProfile -NonInteractive -EncodedCommand <base64 of UTF-16LE script>
//   powershell --record-start <store> <task name>     (the timer's service, before the task runs)
//   powershell --record-end <store> <task name>       (after it, with systemd's EXIT_CODE/EXIT_STATUS)

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "collector/base64.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"
#include "powershell_standin/standin.hpp"

namespace {

bool same_option(std::string_view given, std::string_view option)
{
    return standin::equal_ignoring_case(given, option);
}

int refuse(const std::string& why)
{
    platform::write_stderr("powershell (stand-in): " + why + "\n");
    return 1;
}

int run(const std::vector<std::string>& args)
{
    if (args.size() == 3 && (args[0] == "--record-start" || args[0] == "--record-end")) {
        auto store = platform::path_from_utf8(args[1]);
        return args[0] == "--record-start" ? standin::record_start(store, args[2])
                                           : standin::record_end(store, args[2]);
    }
    if (args.size() != 4 || !same_option(args[0], "-NoProfile") || !same_option(args[1], "-NonInteractive") ||
        !same_option(args[2], "-EncodedCommand"))
        return refuse("only -NoProfile -NonInteractive -EncodedCommand <script> is understood");
    auto bytes = collector::base64_decode(args[3]);
    if (!bytes)
        return refuse("the encoded command is not base64");
    auto text = collector::utf8_of_utf16le(*bytes);
    if (!text)
        return refuse("the encoded command is not UTF-16LE text");
    auto script = standin::recognise(*text);
    if (!script)
        return refuse("not one of the scheduled-task scripts this stand-in knows; nothing was run");
    return standin::run_script(*script);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        auto args = platform::arguments(argc, argv);
        args.erase(args.begin());
        return run(args);
    } catch (const standin::CommandFailed& failure) {
        platform::write_stderr(std::string(failure.what()) + "\n");
    } catch (const std::exception& failure) {
        platform::write_stderr(std::string("powershell (stand-in): ") + failure.what() + "\n");
    }
    return 1;
}
