/*
 * These tests drive a real SandboxServer over the network through AgentClient and check its
 * transport layer: TLS, the addresses it may bind, the request log and the refusal of malformed
 * requests. Each test builds its own servers, so no state passes from one test to another. Option
 * errors show up as exceptions from the constructor, connection errors in the reply's error field,
 * and protocol errors as an HTTP status with a message.
 */
#include <thread>

#include <gtest/gtest.h>

#include "agent_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using sandbox_server::Json;
using sandbox_server::Options;
using sandbox_server::SandboxServer;
using sandbox_test::AgentClient;

TEST(Transport, ServesHttpsWithTheGivenCertificate)
{
    // Declared first so that it is destroyed last: the certificate files below live in this
    // directory.
    test_support::TempDir dir;
    test_support::TestCa ca(dir.path());
    auto leaf = ca.issue({"127.0.0.1", "localhost"}, "sandbox");
    Options options;
    options.tls_cert = leaf.cert;
    options.tls_key = leaf.key;
    options.code = "12345678";
    SandboxServer server(options);
    // Fatal on mismatch, because the connections that follow depend on the server speaking https.
    ASSERT_EQ(server.origin(), "https://127.0.0.1:" + std::to_string(server.port()));

    AgentClient trusting(server);
    trusting.http().set_ca_cert_path(ca.ca_file().string());
    trusting.http().enable_server_certificate_verification(true);
    // The code equals options.code, so a 200 shows that both the handshake and the pairing behind
    // it worked.
    auto paired = trusting.post("/agent/v1/pair", sandbox_test::pair_body("12345678", "PC"));
    EXPECT_EQ(paired.status, 200) << paired.body;

    // Someone else's CA gets no connection at all.
    test_support::TestCa other(dir / "other", test_support::CaKind::conforming, "other-ca");
    AgentClient doubting(server);
    doubting.http().set_ca_cert_path(other.ca_file().string());
    doubting.http().enable_server_certificate_verification(true);
    // The handshake fails before any HTTP is exchanged, so the check is on the transport error and
    // not on a status.
    EXPECT_EQ(doubting.post("/agent/v1/pair", sandbox_test::pair_body("12345678", "PC")).error,
              httplib::Error::SSLServerVerification);

    // A key path that names no file is a runtime_error, while a certificate with no key path at
    // all is an invalid_argument.
    Options missing = options;
    missing.tls_key = dir / "no-such-key.pem";
    EXPECT_THROW(SandboxServer{missing}, std::runtime_error);
    Options half = options;
    half.tls_key.clear();
    EXPECT_THROW(SandboxServer{half}, std::invalid_argument);
}

TEST(Transport, ListensOnLoopbackOnly)
{
    // Accepted are four-part addresses starting with 127, localhost in any letter case, and ::1
    // with or without brackets.
    for (const char* host : {"127.0.0.1", "127.255.255.254", "127.0.0.2", "localhost", "LocalHost", "::1", "[::1]"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(sandbox_server::is_loopback_host(host));
    }
    // Near misses matter here: an octet above 255, the short form 127.1, a leading zero, a
    // trailing dot and a leading space must all be refused, as must the wildcard addresses.
    for (const char* host : {"", "0.0.0.0", "10.0.0.1", "128.0.0.1", "127.0.0.256", "127.1", "127.0.0.01", "127.0.0.1.",
                             " 127.0.0.1", "::", "::2", "0:0:0:0:0:0:0:1x", "localhost.", "example.com"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(sandbox_server::is_loopback_host(host));
        Options options;
        options.host = host;
        // The constructor has to enforce the same rule as is_loopback_host, not leave it to its
        // caller.
        EXPECT_THROW(SandboxServer{options}, std::invalid_argument);
    }

    Options v6;
    v6.host = "::1";
    std::unique_ptr<SandboxServer> server;
    try {
        server = std::make_unique<SandboxServer>(v6);
    } catch (const std::runtime_error& error) {
        // Only runtime_error leads to a skip. An invalid_argument is a logic_error, so a server
        // that wrongly rejects ::1 still fails the test.
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    EXPECT_EQ(server->origin(), "http://[::1]:" + std::to_string(server->port()));
    AgentClient agent(*server);
    // No token is sent, so 401 is the expected answer; getting any status proves that the IPv6
    // address is reachable.
    EXPECT_EQ(agent.post("/agent/v1/hello", Json::object()).status, 401);
}

TEST(Transport, RecordsEveryRequestAsItCame)
{
    SandboxServer server;
    AgentClient agent(server);
    // The Hangul takes three bytes a syllable, so this body is 43 bytes for 35 characters; the
    // Content-Length check below counts bytes.
    std::string body = R"({"code":"00000000","label":"한글 이름"})";
    agent.post_bytes(
        "/agent/v1/pair?via=test", body,
        {{"X-Collector-Version", "1.1.0"}, {"X-Extra", "  spaced  "}, {"User-Agent", "ZelvanePromoCollector/1.1.0"}});

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/agent/v1/pair?via=test");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.status, 403);
    EXPECT_EQ(request.header("x-collector-version"), "1.1.0");
    EXPECT_EQ(request.header("CONTENT-TYPE"), "application/json");
    // Whitespace around a header value is not part of the value, so the record holds it trimmed.
    EXPECT_EQ(request.header("X-Extra"), "spaced");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
    // An absent header reads as nullopt, which keeps it distinct from one sent empty.
    EXPECT_EQ(request.header("Authorization"), std::nullopt);

    // Many clients at once: every request is recorded once.
    std::vector<std::thread> clients;
    // t * 10 + i gives 0-4, 10-14 and so on up to 70-74: 40 different bodies, which with the
    // pairing request above make 41.
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&server, t] {
            AgentClient client(server);
            for (int i = 0; i < 5; ++i)
                client.post("/agent/v1/hello", Json{{"n", t * 10 + i}});
        });
    // The log is complete only once every client has finished, so the joins come before the
    // counts.
    for (auto& client : clients)
        client.join();
    std::set<std::string> bodies;
    for (const auto& seen : server.requests())
        bodies.insert(seen.body);
    EXPECT_EQ(server.requests().size(), 41u);
    EXPECT_EQ(bodies.size(), 41u);
}

TEST(Transport, RefusesWhatIsNotTheProtocol)
{
    Options options;
    // Small enough that the 65 spaces in the last case exceed it by one byte.
    options.body_cap = 64;
    SandboxServer server(options);
    AgentClient agent(server);
    auto with_version = httplib::Headers{{"X-Collector-Version", "1.1.0"}};
    struct Case
    {
        const char* name;
        sandbox_test::Exchange reply;
        int status;
        const char* error;
    };
    // The requests are sent while this array is initialised, in order; the loop below only
    // compares the stored replies. The oversized body is not JSON either, so its 413 shows that
    // the size is judged before the content.
    const Case cases[] = {
        {"GET", sandbox_test::exchange_of(agent.http().Get("/agent/v1/pair", with_version)), 405,
         "이 주소는 POST만 받습니다."},
        {"unknown path", agent.post_bytes("/agent/v2/pair", "{}", with_version), 404,
         "없는 주소입니다: /agent/v2/pair"},
        {"no version header", agent.post_bytes("/agent/v1/pair", "{}", {}), 400,
         "X-Collector-Version 헤더가 없습니다."},
        {"form content type",
         agent.post_bytes("/agent/v1/pair", "{}", with_version, "application/x-www-form-urlencoded"), 415,
         "Content-Type이 application/json이 아닙니다."},
        {"JSON array", agent.post_bytes("/agent/v1/pair", "[1]", with_version), 400,
         "요청 본문이 JSON 객체가 아닙니다."},
        {"byte-order mark", agent.post_bytes("/agent/v1/pair", "\xEF\xBB\xBF{}", with_version), 400,
         "요청 본문이 JSON 객체가 아닙니다."},
        {"body over the cap", agent.post_bytes("/agent/v1/pair", std::string(65, ' '), with_version), 413,
         "올린 내용이 너무 큽니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
        EXPECT_EQ(c.reply.error_text(), c.error);
    }

    // With require_headers off, a request without the version header and with a text/plain body is
    // accepted, though it still carries the device's token.
    Options lenient;
    lenient.require_headers = false;
    SandboxServer relaxed(lenient);
    auto device = relaxed.pair_device();
    AgentClient plain(relaxed);
    auto hello = plain.post_bytes("/agent/v1/hello", "{}", {{"Authorization", "Bearer " + device.token}}, "text/plain");
    EXPECT_EQ(hello.status, 200) << hello.body;
}

} // namespace
