/*
 * Runs the updater's download against loopback servers and checks the body, the limits and the
 * error codes. Time limits are measured on a virtual clock that the server's handlers or a helper
 * thread push forward, so waits of many seconds pass in a moment of real time. A download can end
 * by three separate limits: bytes received, one silent wait, and the transfer as a whole. A test
 * of one limit keeps well inside the others, so the code it gets has a single cause.
 */
#include <atomic>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "release_fixture.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using auto_update::DownloadOptions;
using auto_update::UpdateError;

class Download : public ::testing::Test
{
protected:
    test_support::VirtualTime time;
    update_test::ReleaseChannel release;
    // Set by the test's thread and read by the server's handlers, hence atomic.
    std::atomic<bool> released{false};

    // Lets a handler still looping for a client that has given up leave its loop; without this it
    // would go on for ever and use the clock after the test.
    void TearDown() override { released = true; }

    std::string url(const std::string& path) { return release.origin() + path; }

    // Turns the outcome into one string, the error's code or "passed", so success and failure are
    // compared in the same way.
    std::string code_of(const std::string& address, std::uint64_t limit, const DownloadOptions& options = {})
    {
        try {
            auto_update::download(address, limit, options);
        } catch (const UpdateError& error) {
            return error.code();
        }
        return "passed";
    }

    // Sends the headers, then nothing, while the program's clock runs on.
    void stall_at(const std::string& path)
    {
        release.server().get(path, [this](const httplib::Request&, httplib::Response& response) {
            // Promises 100 bytes and sends none. Each turn takes 10 ms of real time but adds a
            // second to the clock, so twenty seconds of silence pass in about a fifth of a second.
            // The false at the end breaks the answer off.
            response.set_content_provider(100, "application/octet-stream",
                                          [this](std::size_t, std::size_t, httplib::DataSink&) {
                                              while (!released) {
                                                  time.clock.advance(1s);
                                                  std::this_thread::sleep_for(10ms);
                                              }
                                              return false;
                                          });
        });
    }
};

TEST_F(Download, GivesTheBodyWithTheUpdatersHeadersAndReportsProgress)
{
    std::string body(600000, 'z');
    release.server().page("/zelvane.exe", body, "application/octet-stream");
    std::vector<std::uint64_t> reports;
    DownloadOptions options;
    options.progress = [&](std::uint64_t received) { reports.push_back(received); };
    // The limit is exactly the body's length, which must be enough.
    auto got = auto_update::download(url("/zelvane.exe"), body.size(), options);
    EXPECT_EQ(got.bytes, body);
    EXPECT_EQ(got.total, body.size());
    ASSERT_GE(reports.size(), 2u);
    // Progress starts with a report of 0, before anything has arrived, and ends with the full
    // length.
    EXPECT_EQ(reports.front(), 0u);
    EXPECT_EQ(reports.back(), body.size());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

    auto request = release.server().requests().at(0);
    EXPECT_EQ(request.headers.find("User-Agent")->second, "ZelvanePromoCollector-Updater/1");
    EXPECT_EQ(request.headers.find("Accept-Encoding")->second, "identity");
    EXPECT_EQ(request.headers.count("Accept"), 0u) << "no header beyond the updater's two";

    std::ostringstream file;
    // With a stream set, the bytes go there and the returned body stays empty, while the total is
    // still counted.
    options.file = &file;
    auto written = auto_update::download(url("/zelvane.exe"), body.size(), options);
    EXPECT_EQ(written.total, body.size());
    EXPECT_TRUE(written.bytes.empty());
    EXPECT_EQ(file.str(), body);
}

TEST_F(Download, TheLimitHoldsOnBytesReceivedWhateverTheServerAnnounces)
{
    release.server().page("/ten", "0123456789");
    EXPECT_EQ(code_of(url("/ten"), 10), "passed");
    EXPECT_EQ(code_of(url("/ten"), 9), "DOWNLOAD_TOO_LARGE");
    release.server().get("/understated", [](const httplib::Request&, httplib::Response& response) {
        // Announces 3 bytes and sends 10. Trusting the header would pass the limit of 9, so the
        // second check shows that the count is taken from what arrives.
        response.set_header("Content-Length", "3");
        response.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            sink.write("0123456789", 10);
            sink.done();
            return true;
        });
    });
    EXPECT_EQ(code_of(url("/understated"), 10), "passed");
    EXPECT_EQ(code_of(url("/understated"), 9), "DOWNLOAD_TOO_LARGE");
}

TEST_F(Download, StatusesAndAddressesHaveTheirCodes)
{
    // The redirect leads to a page that exists, so following it would end in "passed" and a
    // further request.
    release.server().get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "/ten");
    });
    release.server().page("/ten", "0123456789");
    EXPECT_EQ(code_of(url("/moved"), 100), "REDIRECT_REJECTED");
    EXPECT_EQ(code_of(url("/missing"), 100), "DOWNLOAD_HTTP_ERROR");
    auto seen = release.server().requests();
    EXPECT_EQ(seen.size(), 2u) << "the redirect is never followed";

    // Host, port and path are those of the live server, and just the scheme is wrong. The
    // unchanged request count below shows that the refusal comes before any connection.
    EXPECT_EQ(code_of("http://127.0.0.1:" + std::to_string(release.server().port()) + "/ten", 100), "INVALID_URL");
    EXPECT_EQ(code_of("https://user:pw@127.0.0.1:" + std::to_string(release.server().port()) + "/ten", 100),
              "INVALID_URL");
    EXPECT_EQ(code_of("ftp://127.0.0.1/ten", 100), "INVALID_URL");
    EXPECT_EQ(release.server().requests().size(), 2u) << "a refused address never connects";
}

TEST_F(Download, NoServerOrAnUntrustedOneIsNetworkUnavailable)
{
    int port = 0;
    {
        // Opened and closed again at the end of this block to get a port that was free a moment
        // ago and has no listener now.
        test_support::LoopbackServer closed;
        port = closed.port();
    }
    EXPECT_EQ(code_of("https://127.0.0.1:" + std::to_string(port) + "/latest.json", 100), "NETWORK_UNAVAILABLE");

    // The certificate is issued for the right address but by an authority the updater was not
    // given, so the issuer is the sole reason to refuse it.
    test_support::TestCa other(release.folder() / "other-ca", test_support::CaKind::conforming, "other");
    test_support::LoopbackServer untrusted(other.issue({"127.0.0.1"}, "untrusted"));
    untrusted.page("/latest.json", "{}");
    EXPECT_EQ(code_of("https://127.0.0.1:" + std::to_string(untrusted.port()) + "/latest.json", 100),
              "NETWORK_UNAVAILABLE");
}

TEST_F(Download, AStallOfTwentySecondsIsNetworkUnavailableWellBeforeTheOverallLimit)
{
    stall_at("/stall");
    auto start = time.clock.elapsed();
    EXPECT_EQ(code_of(url("/stall"), 1000), "NETWORK_UNAVAILABLE");
    auto waited = time.clock.elapsed() - start;
    EXPECT_GE(waited, 20s);
    // The stall must end by the wait's own limit. Reaching 60 seconds would mean that some longer
    // limit had stopped it.
    EXPECT_LT(waited, 60s);
}

// Every byte of the answer ends a wait, those of its head too: a head whose lines each take longer
// than the per-wait limit, but whose bytes come within it, still gives the body.
TEST_F(Download, AHeadDrippedWithinThePerWaitLimitStillCompletes)
{
    if (platform::test_hooks::under_wine())
        GTEST_SKIP() << "Wine's WinHTTP says nothing while a head comes in: a head dripped past one wait times out";
    sandbox_server::Reply dripped;
    dripped.kind = sandbox_server::ReplyKind::raw;
    dripped.body = "0123456789";
    // Padding makes this header line over 1000 bytes long. At 4 bytes every 10 ms it needs more
    // than 250 pieces, or over 2.5 s of real time. That is some 30 s on the clock, longer than the
    // 20 s one wait may last.
    dripped.content_type = "application/octet-stream; padding=" + std::string(1000, 'p');
    dripped.drip_bytes = 4;
    dripped.drip_interval = 10ms;
    sandbox_server::Options server_options;
    auto cert = release.ca().issue(update_test::release_names(), "dripping");
    server_options.tls_cert = cert.cert;
    server_options.tls_key = cert.key;
    server_options.require_headers = false;
    server_options.rules = {sandbox_server::Rule{"*", {}, dripped}};
    sandbox_server::SandboxServer server(server_options);

    // The program's clock runs about twelve times as fast as real time: some 0.15 s between two
    // pieces, half a minute for the longest header line; only a real pause of 1.6 s would stall.
    std::jthread ticking([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            time.clock.advance(250ms);
            std::this_thread::sleep_for(20ms);
        }
    });
    DownloadOptions options;
    // Raised far above what the transfer needs, so that if something ends it, it is the limit for
    // one wait.
    options.overall = 1h;
    auto start = time.clock.elapsed();
    std::string body;
    try {
        body = auto_update::download(server.origin() + "/zelvane.exe", 100, options).bytes;
    } catch (const UpdateError& error) {
        // Puts the code where the body would be, so a failed download shows its reason in the
        // comparison below.
        body = error.code();
    }
    auto took = time.clock.elapsed() - start;
    ticking.request_stop();
    EXPECT_EQ(body, "0123456789");
    // Guards the test itself: had the whole answer come within one limit, success would prove
    // nothing.
    EXPECT_GT(took, auto_update::PER_WAIT_LIMIT) << "longer than one limit as a whole";
}

TEST_F(Download, TheOverallLimitEndsASlowSteadyTransfer)
{
    // A byte every 5 seconds: never a stalled wait, but over 40 seconds in all.
    release.server().get("/slow", [this](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [this](std::size_t offset, httplib::DataSink& sink) {
                                                  // Stops after 100 bytes, so a download that ignored
                                                  // the overall limit would end in "passed" and fail
                                                  // the test instead of hanging it.
                                                  if (offset >= 100 || released) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  // Five seconds a byte stays under the 20 of one
                                                  // wait, while eight bytes already use up the 40
                                                  // allowed in all.
                                                  time.clock.advance(5s);
                                                  sink.write("x", 1);
                                                  std::this_thread::sleep_for(2ms);
                                                  return true;
                                              });
    });
    DownloadOptions options;
    options.overall = 40s;
    EXPECT_EQ(code_of(url("/slow"), 1000, options), "DOWNLOAD_TIMEOUT");
}

} // namespace
