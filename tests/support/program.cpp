#include "support/program.hpp"

namespace test_support {

std::filesystem::path built_program()
{
    return ZELVANE_TEST_BUILD_PROGRAM;
}

std::filesystem::path installed_program()
{
    return std::filesystem::path(ZELVANE_TEST_INSTALL_PREFIX) / std::filesystem::path(built_program()).filename();
}

platform::Child start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const ProgramOptions& options)
{
    platform::ChildOptions child;
    for (const char* name : {"ZELVANE_PROMO_HOME", "ZELVANE_PROMO_SERVER", "ZELVANE_TEST_MODE", "ZLV_OUT",
                             "LOCALAPPDATA", "SHOT_SIZE", "SHOT_POS", "SHOT_DELAY_MS"})
        child.env.emplace_back(name, std::nullopt);
    child.env.emplace_back("ZELVANE_PROMO_HOME", platform::path_to_utf8(options.home));
    child.env.insert(child.env.end(), options.env.begin(), options.env.end());
    child.stdout_mode = options.stdout_mode;
    child.stderr_mode = options.stderr_mode;
    return platform::Child::start(program, args, child);
}

platform::ChildResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProgramOptions& options)
{
    return start_program(program, args, options).wait();
}

} // namespace test_support
