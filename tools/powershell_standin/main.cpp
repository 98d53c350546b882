// powershell: the POSIX stand-in for Windows PowerShell's task cmdlets (README.md beside this file).
//
//   powershell -NoProfile -NonInteractive -EncodedCommand <base64 of UTF-16LE script>
//   powershell --record-start <store> <task name>     (the timer's service, before the task runs)
//   powershell --record-end <store> <task name>       (after it, with systemd's EXIT_CODE/EXIT_STATUS)

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "powershell_standin/standin.hpp"

namespace {

bool same_option(std::string_view given, std::string_view option)
{
    return standin::equal_ignoring_case(given, option);
}

// UTF-16LE as UTF-8; nullopt for an odd length or an unpaired surrogate.
std::optional<std::string> from_utf16le(std::string_view bytes)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    auto unit = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xDC00 && c <= 0xDFFF)
            return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 2 >= bytes.size())
                return std::nullopt;
            char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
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
    auto text = from_utf16le(*bytes);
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
