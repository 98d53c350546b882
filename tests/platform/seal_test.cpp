/*
 * Tests sealing and unsealing of a secret, and separately that command line arguments reach a
 * child unchanged. Both run in child roles that print what they found, and the parent compares the
 * whole output, so a missing, extra or reordered line fails the test.
 */
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::string TOKEN = "Abc_def-0123456789abcdefghijklmnopqrstuvwxy";
// This is 23 bytes long, as is the wrong entropy used below, so a refusal cannot rest on a
// difference in length.
const std::string ENTROPY = "twenty-three bytes 23b!";

// Seals, checks and unseals in a child with its own user key folder (POSIX) and prints the verdicts.
int seal_round_trip(const std::vector<std::string>&)
{
    std::string sealed = platform::seal(TOKEN, ENTROPY, "ZelvanePromoCollector");
    platform::write_stdout(sealed.find(TOKEN) == std::string::npos ? "hidden\n" : "clear\n");
    platform::write_stdout(platform::unseal(sealed, ENTROPY) == TOKEN ? "round-trip\n" : "mismatch\n");
    try {
        platform::unseal(sealed, "another entropy of 23 b");
        platform::write_stdout("opened-with-wrong-entropy\n");
    } catch (const platform::OsError& error) {
        // An OsError with another opening text prints odd-error, so the parent's comparison also
        // pins how the message starts.
        platform::write_stdout(std::string(error.what()).starts_with("윈도우 DPAPI 실패") ? "refused\n"
                                                                                          : "odd-error\n");
    }
    try {
        platform::unseal("not a sealed blob at all, not at all", ENTROPY);
        platform::write_stdout("opened-garbage\n");
    } catch (const platform::OsError&) {
        platform::write_stdout("garbage-refused\n");
    }
    return 0;
}
ZELVANE_CHILD_ROLE("seal-round-trip", seal_round_trip);

TEST(Seal, RoundTripsAndRefusesTheWrongEntropy)
{
    test_support::TempDir keys;
    platform::ChildOptions options;
    // The child gets a temporary configuration folder, which keeps the test away from the user's
    // own keys.
    options.env = {{"XDG_CONFIG_HOME", platform::path_to_utf8(keys.path())}};
    auto result = test_support::start_self("seal-round-trip", {}, options).wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "hidden\nround-trip\nrefused\ngarbage-refused\n");
}

int print_arguments(const std::vector<std::string>& args)
{
    // The brackets make an empty argument and spaces at the edges visible: an empty one prints as
    // [].
    for (const auto& arg : args)
        platform::write_stdout("[" + arg + "]\n");
    return 0;
}
ZELVANE_CHILD_ROLE("print-arguments", print_arguments);

TEST(Child, ArgumentsArriveExactlyAsGiven)
{
    // These are the cases that quoting on a command line can spoil: an empty argument, spaces, a
    // tab, quotes, backslashes at the end or before a quote, and text outside ASCII.
    const std::vector<std::string> args = {
        "plain",       "with space",        "", "\"quoted\"", "trailing\\", "back\\\\slashes\\\"", "a\tb",
        "연결 코드 ✓", "--label=사무실 PC",
    };
    auto result = test_support::start_self("print-arguments", args).wait();
    std::string expected;
    for (const auto& arg : args)
        expected += "[" + arg + "]\n";
    EXPECT_EQ(result.out, expected);
}

} // namespace
