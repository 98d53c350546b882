#include <fstream>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"

namespace {

// Prints, per name, the folder and file name find_on_path gives, or "none"; PATH comes from the parent.
int find_names(const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        auto found = platform::find_on_path(name);
        platform::write_stdout(name + "=" +
                               (found ? platform::path_to_utf8(found->parent_path().filename()) + "/" +
                                            platform::path_to_utf8(found->filename())
                                      : std::string("none")) +
                               "\n");
    }
    return 0;
}
ZELVANE_CHILD_ROLE("find-names", find_names);

void make_program(const std::filesystem::path& path)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(FindOnPath, TakesTheFirstFolderThatHoldsAProgramOfThatName)
{
    test_support::TempDir dir;
    // POSIX finds the bare name, Windows the name with an extension of PATHEXT: each folder has both.
    for (const char* folder : {"first", "second"})
        for (const char* suffix : {"", ".exe"})
            make_program(dir / folder / (std::string("both") + suffix));
    for (const char* suffix : {"", ".exe"})
        make_program(dir / "second" / (std::string("later") + suffix));
    // Neither a folder of that name nor (POSIX) a file that may not be run counts.
    std::filesystem::create_directories(dir / "first" / "later.exe");
    std::ofstream(dir / "first" / "later", std::ios::binary) << "not a program";
    std::filesystem::permissions(dir / "first" / "later", std::filesystem::perms::owner_read);

    const char separator = std::filesystem::path::preferred_separator == '\\' ? ';' : ':';
    std::string search = platform::path_to_utf8(dir / "missing") + separator + separator +
                         platform::path_to_utf8(dir / "first") + separator + platform::path_to_utf8(dir / "second");
    platform::ChildOptions options;
    options.env = {{"PATH", search}, {"PATHEXT", ".COM;.EXE"}};
    auto result = test_support::start_self("find-names", {"both", "later", "nowhere", "first/both"}, options).wait();
    ASSERT_EQ(result.exit_code, 0) << result.err;

    bool windows = separator == ';';
    std::string expected =
        windows ? "both=first/both.exe\nlater=second/later.exe\n" : "both=first/both\nlater=second/later\n";
    expected += "nowhere=none\nfirst/both=none\n";
    EXPECT_EQ(result.out, expected);
}

} // namespace
