#include "collector/failure.hpp"

#include <new>

#include "collector/text.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

constexpr std::size_t FLATTENED_LIMIT = 2000;

struct Described
{
    std::string kind;
    std::string message;
    std::string where;
};

// Handlers are tried in order, so std::exception must stay below the standard types derived from
// it, or they would all be reported as "Error".
Described describe(const std::exception_ptr& failure)
{
    // std::rethrow_exception must not be given a null pointer, so this case is answered first.
    if (!failure)
        return {"UnknownFailure", "", ""};
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        // Only Error carries a source location, which gives a text such as "file.cpp:12 (name)";
        // the other kinds leave where empty.
        const auto& at = error.where();
        std::string where = std::string(at.file_name()) + ":" + std::to_string(at.line());
        if (*at.function_name() != '\0')
            where += " (" + std::string(at.function_name()) + ")";
        return {std::string(error.kind()), error.message(), where};
    } catch (const std::filesystem::filesystem_error& error) {
        return {"FileSystemError", error.what(), ""};
    } catch (const platform::OsError& error) {
        return {"OsError", error.what(), ""};
    } catch (const std::bad_alloc& error) {
        return {"MemoryError", error.what(), ""};
    } catch (const ExitRequest& request) {
        return {"ExitRequest", request.code() ? std::to_string(*request.code()) : request.text(), ""};
    } catch (const std::exception& error) {
        return {"Error", error.what(), ""};
    } catch (...) {
        return {"UnknownFailure", "", ""};
    }
}

} // namespace

Error::Error(const std::string& message, SourceLocation where)
    : std::runtime_error(message), where_(where), message_(message)
{
}

std::string message_of(const std::exception& failure)
{
    const auto* own = dynamic_cast<const Error*>(&failure);
    return own != nullptr ? own->message() : std::string(failure.what());
}

std::string failure_kind(const std::exception_ptr& failure)
{
    return describe(failure).kind;
}

// Gives "Kind: message" and, on a second line, "  at place"; an empty message or place is left out
// together with its separator.
std::string failure_text(const std::exception_ptr& failure)
{
    auto described = describe(failure);
    std::string text = described.kind;
    if (!described.message.empty())
        text += ": " + described.message;
    if (!described.where.empty())
        text += "\n  at " + described.where;
    return text;
}

// Line breaks become " | " and other control characters a space, so "a\r\nb" gives "a | b" and a
// tab gives " ". The remaining bytes are copied as they are, which keeps Korean UTF-8 text whole.
std::string one_line(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // The breaks that a reader splitting lines may honour: CR LF, CR, LF, VT, FF, FS, GS, RS,
        // and NEL, LS and PS in UTF-8.
        if (c == '\r' || c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
            line += " | ";
            // Skips the LF of a CR LF pair, which would otherwise give two separators for one
            // break.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c < 0x20 || c == 0x7F) {
            line += ' ';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // These two-byte sequences are the control characters U+0080 to U+009F. Both bytes are
            // consumed, since a second byte left alone would be invalid UTF-8.
            line += static_cast<unsigned char>(text[i + 1]) == 0x85 ? " | " : " ";
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            line += " | ";
            i += 2;
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

// The limit applies after the breaks are replaced, so each " | " counts towards it.
std::string flatten(std::string_view text)
{
    return first_chars(one_line(text), FLATTENED_LIMIT);
}

void print_one_line(std::string_view text) noexcept
{
    try {
        print_line(one_line(text));
    } catch (...) {
    }
}

std::string flattened_failure(const std::exception_ptr& failure)
{
    return flatten(failure_text(failure));
}

} // namespace collector
