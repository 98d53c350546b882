#pragma once

// The failure kinds every unit raises, and the texts of a failure for the log and for the user.
//
// Unless an operation says otherwise it may be called from any thread.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace collector {

// Where a failure was raised. std::source_location needs compiler support that clang 14 (the
// fuzzing compiler here) lacks; the builtins behind it work in gcc, clang and MSVC alike.
class SourceLocation
{
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept
    {
        return SourceLocation(file, line, function);
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr int line() const noexcept { return line_; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    constexpr SourceLocation(const char* file, int line, const char* function) noexcept
        : file_(file), line_(line), function_(function)
    {
    }
    const char* file_;
    int line_;
    const char* function_;
};

// Base of the program's own failure kinds. Records where it was raised for the diagnostic text.
class Error : public std::runtime_error
{
public:
    explicit Error(const std::string& message, SourceLocation where = SourceLocation::current());
    virtual std::string_view kind() const noexcept { return "Error"; }
    const SourceLocation& where() const noexcept { return where_; }
    // The whole message; what() ends at a NUL byte, which a quoted address may hold.
    const std::string& message() const noexcept { return message_; }

private:
    SourceLocation where_;
    std::string message_;
};

// The message of a failure: the whole of it for the program's own kinds, what() for others.
std::string message_of(const std::exception& failure);

// An unusable value: an address, a token form, an argument.
class BadValue : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "BadValue"; }
};

// A request, raised below the entry, to end the process: with `code` when given, else with 1
// after printing `text`.
class ExitRequest : public std::exception
{
public:
    explicit ExitRequest(int code) : code_(code) {}
    explicit ExitRequest(std::string text) : text_(std::move(text)) {}
    const std::optional<int>& code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::optional<int> code_;
    std::string text_;
};

// The kind name of a failure: the program's own kinds by name, "FileSystemError", "OsError",
// "MemoryError", "Error" for other standard exceptions, "UnknownFailure" for anything else.
std::string failure_kind(const std::exception_ptr& failure);

// The multi-line diagnostic text of a failure: kind, message and, where known, where it arose.
std::string failure_text(const std::exception_ptr& failure);

// A text that takes exactly one line of the log: every line break (CR LF, CR, LF, VT, FF, U+001C to
// U+001E, U+0085, U+2028, U+2029) becomes " | ", every other control character (C0, DEL, C1) a space.
std::string one_line(std::string_view text);

// one_line(text), cut to its first 2000 characters.
std::string flatten(std::string_view text);

// Prints a console line that holds outside text (server messages, labels, reasons, file contents)
// by the activity log's rule, one_line: an escape sequence, a carriage return or a line break in
// it can neither drive the terminal nor forge a line. Never raises.
void print_one_line(std::string_view text) noexcept;

// flatten(failure_text(failure)).
std::string flattened_failure(const std::exception_ptr& failure);

// A short Korean text for a failure, for messages, log lines and task results.
std::string reason(const std::exception_ptr& failure);

} // namespace collector
