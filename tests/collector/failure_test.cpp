/*
 * Checks how a failure held as a std::exception_ptr becomes text: its kind name, its message with
 * the place it arose, and a one-line form cut to a length limit. raised() throws and catches a
 * value to make such a pointer, which then goes to the collector's text functions.
 */
#include <gtest/gtest.h>

#include "collector/failure.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"

namespace {

template <class Failure> std::exception_ptr raised(Failure failure)
{
    try {
        // Failure is deduced as the argument's own type, so the thrown copy keeps it; a
        // std::exception parameter would slice the derived part off.
        throw failure;
    } catch (...) {
        return std::current_exception();
    }
}

TEST(Failure, KindsAreNamed)
{
    struct Case
    {
        std::exception_ptr failure;
        std::string kind;
    } cases[] = {
        {raised(collector::Error("x")), "Error"},
        {raised(collector::BadValue("주소가 올바르지 않습니다.")), "BadValue"},
        {raised(std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::permission_denied))),
         "FileSystemError"},
        {raised(platform::OsError("CreateMutexW", 5)), "OsError"},
        {raised(std::bad_alloc()), "MemoryError"},
        {raised(std::out_of_range("index")), "Error"},
        {raised(42), "UnknownFailure"},
        {nullptr, "UnknownFailure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(collector::failure_kind(c.failure), c.kind);
        EXPECT_TRUE(collector::failure_text(c.failure).starts_with(c.kind));
    }
}

TEST(Failure, OwnKindsSayWhereTheyArose)
{
    auto text = collector::failure_text(raised(collector::BadValue("나쁜 값")));
    EXPECT_TRUE(text.starts_with("BadValue: 나쁜 값\n  at ")) << text;
    EXPECT_NE(text.find("failure_test.cpp:"), std::string::npos) << text;
}

TEST(Failure, FlattenPutsEveryBreakOnOneLineAndCutsAt2000Characters)
{
    EXPECT_EQ(collector::flatten("a\nb\r\nc\rd"), "a | b | c | d");
    EXPECT_EQ(collector::flatten("\n\n"), " |  | ");

    std::string long_korean;
    for (int i = 0; i < 3000; ++i)
        long_korean += "가";
    auto cut = collector::flatten(long_korean);
    // The limit counts characters, not bytes: 가 takes three bytes in UTF-8, so 2000 of them make
    // 6000.
    EXPECT_EQ(cut.size(), 2000u * 3);
    EXPECT_EQ(collector::first_chars(long_korean, 2000), cut);

    auto flattened = collector::flattened_failure(raised(collector::Error(std::string(5000, 'x') + "\nend")));
    EXPECT_EQ(flattened.find('\n'), std::string::npos);
    // The limit covers the whole line, kind name included, not just the message.
    EXPECT_EQ(flattened.size(), 2000u);
}

} // namespace
