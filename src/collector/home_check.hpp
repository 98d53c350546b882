#pragma once

// Whether the home folder can take the program's files, and the Korean text the console shows for
// a failure that ended a command.
//
// Unless an operation says otherwise it may be called from any thread.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "collector/failure.hpp"

namespace collector {

// The home folder cannot take the program's files. what() is
// "기록 폴더에 쓸 수 없습니다: <home> (<reason>)", the reason a short Korean text.
class HomeUnwritable : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "HomeUnwritable"; }
};

// The home folder would be a relative path (ZELVANE_PROMO_HOME, LOCALAPPDATA or the user's home).
class RelativeHome : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "RelativeHome"; }
};

// What the user is told when a file cannot be written for want of space (with the path).
inline constexpr std::string_view DISK_FULL = "디스크 공간이 모자랍니다";

// A short Korean text for an operating-system error (the errno or Windows code behind a file or
// process failure), so that no English system text reaches the console.
std::string error_code_text(const std::error_code& code);

// Why the home folder cannot take the program's files, or nullopt when it can: the folder and its
// parents exist or can be made, a trial file can be created and removed in it, and with
// `with_state` its "state" is a folder or can be made. Makes the folders it checks. Never raises.
std::optional<std::string> home_problem(bool with_state) noexcept;

// Raises HomeUnwritable when home_problem(with_state) finds one.
void check_home(bool with_state);

// Test seam: replaces the creation of the trial file (an empty std::function restores the real
// one); the replacement gives the error of creating `file`, or none. Call only while no other
// thread checks the home folder.
using HomeTrial = std::function<std::error_code(const std::filesystem::path& file)>;
void set_home_trial_for_tests(HomeTrial trial);

// The Korean text the console shows (after "[X] ") for a failure that ended a command: the
// program's own kinds by their message, a file-system failure under the home folder as what is
// wrong with that folder, other system failures by a Korean reason. Never raises.
std::string console_failure(const std::exception_ptr& failure) noexcept;

} // namespace collector
