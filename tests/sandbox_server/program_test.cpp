/*
 * Runs the built server program as a child process and checks it from outside, through its output,
 * its exit code and one HTTP request. The first test reads the address and code the child prints,
 * pairs a device with them, then interrupts the child and expects an orderly end. The second
 * starts the program with settings it must refuse.
 */
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "agent_client.hpp"
#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using sandbox_server::Json;

const std::filesystem::path PROGRAM = ZELVANE_SANDBOX_PROGRAM;

TEST(Program, PrintsItsAddressAndAFreshCodeThenRunsUntilInterrupted)
{
    // Port 0 lets the system pick a free port, so the real address can only be learned from the
    // child's output.
    auto child = platform::Child::start(PROGRAM, {"--port", "0"});
    ASSERT_TRUE(test_support::wait_for_output(child, "연결 코드: ")) << child.output_so_far();
    std::string out = child.output_so_far();
    std::smatch address;
    std::smatch code;
    ASSERT_TRUE(std::regex_search(out, address, std::regex("주소: (http://127\\.0\\.0\\.1:[0-9]+)\r?\n"))) << out;
    ASSERT_TRUE(std::regex_search(out, code, std::regex("연결 코드: ([0-9]{4})-([0-9]{4})\r?\n"))) << out;

    httplib::Client client(address[1].str());
    // The code is printed in two groups but sent as eight digits: 1234-5678 goes out as
    // "12345678".
    auto paired =
        client.Post("/agent/v1/pair", sandbox_test::agent_headers(""),
                    R"({"code":")" + code[1].str() + code[2].str() + R"(","label":"데모 PC"})", "application/json");
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200) << paired->body;
    EXPECT_TRUE(test_support::wait_for_output(child, "연결됨 — 데모 PC"));

    // GTEST_SKIP leaves the test at once, so the child has to be killed before it.
    if (!child.interrupt()) {
        child.kill();
        GTEST_SKIP()
            << "Windows gives a child without a console no Ctrl+C: the stop on an interrupt shows on POSIX only";
    }
    auto result = child.wait_for(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_NE(result->out.find("멈춥니다."), std::string::npos);
}

TEST(Program, RefusesWhatItCannotServe)
{
    test_support::TempDir dir;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child reads it.
    std::ofstream(dir / "bad.json") << R"({"rules": [{"path": "/agent/v1/next", "reply": {"kind": "nope"}}]})";
    struct Case
    {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--host", "0.0.0.0"}, "루프백 주소(127.0.0.0/8, ::1, localhost)만 쓸 수 있습니다: 0.0.0.0"},
        {{"--host", "192.168.0.10"}, "루프백 주소(127.0.0.0/8, ::1, localhost)만 쓸 수 있습니다: 192.168.0.10"},
        {{"--port", "70000"}, "--port에는 0에서 65535 사이의 수를 주세요: 70000"},
        {{"--tls-cert", "cert.pem"}, "--tls-cert와 --tls-key는 함께 주어야 합니다."},
        {{"--code", "1234"}, "--code에는 숫자 8자리를 주세요."},
        {{"--scenario", (dir / "bad.json").string()}, "scenario.rules[0].reply.kind: 모르는 값입니다: nope"},
        {{"--serve-everyone"}, "모르는 옵션입니다: --serve-everyone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto result = platform::Child::start(PROGRAM, c.args).wait();
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        // An empty standard output shows that the refusal came before any address or code was
        // printed.
        EXPECT_EQ(result.out, "");
    }
}

} // namespace
