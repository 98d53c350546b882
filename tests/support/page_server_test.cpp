/*
 * Checks the loopback blog service from the bottom up. OpenSSL first judges the test CA's
 * certificates on their own. libcurl then fetches pages through the CONNECT proxy, taking the
 * proxy from environment variables and its trust from OpenSSL's default paths, so the environment
 * must be applied before a fetch. The assertions compare what the client got with what the page
 * server and the proxy recorded. The last tests run a fetch in a child process, time the teardown
 * with a tunnel still open, and check that environment changes are undone.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <iostream>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using test_support::CaKind;
using test_support::CertFiles;
using test_support::LoopbackServer;
using test_support::PageServer;
using test_support::ScopedEnvironment;
using test_support::TestCa;

// The free function is a template argument, so the deleter holds no state. unique_ptr skips it for
// null, which lets a failed allocation be wrapped first and tested afterwards.
template <auto free_fn> struct Free
{
    template <typename T> void operator()(T* p) const noexcept { free_fn(p); }
};

using CertPtr = std::unique_ptr<X509, Free<X509_free>>;

// Gives null both when the file cannot be opened and when it holds no readable PEM certificate, so
// callers must test the result.
CertPtr load_cert(const std::filesystem::path& path)
{
    std::unique_ptr<BIO, Free<BIO_free>> file(BIO_new_file(platform::path_to_utf8(path).c_str(), "r"));
    if (!file)
        return nullptr;
    return CertPtr(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
}

// The X509_V_ error of verifying `leaf` as a TLS server against `ca_file` alone.
int verify(const std::filesystem::path& ca_file, const std::filesystem::path& leaf, bool strict)
{
    std::unique_ptr<X509_STORE, Free<X509_STORE_free>> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>> context(X509_STORE_CTX_new());
    CertPtr cert = load_cert(leaf);
    // The null last argument of the init call offers no intermediates, so the leaf must be signed
    // directly by something in `ca_file`. A failed setup gives -1, which is no X509_V_ code and so
    // cannot pass for an expected result.
    if (!store || !context || !cert ||
        X509_STORE_load_file(store.get(), platform::path_to_utf8(ca_file).c_str()) != 1 ||
        X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr) != 1)
        return -1;
    // Without a purpose the chain could pass even if the certificate were not usable for a TLS
    // server.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    if (strict)
        X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_X509_STRICT);
    // The return value is dropped because the context keeps the reason, which is X509_V_OK after a
    // success.
    X509_verify_cert(context.get());
    return X509_STORE_CTX_get_error(context.get());
}

// The rows with the non-critical CA differ only in `strict`, so the flag alone must turn X509_V_OK
// into the error. The self-signed leaf is checked against the CA's file too, which does not vouch
// for it.
TEST(TestCa, StrictCheckingRefusesOnlyTheCaWithoutCriticalBasicConstraints)
{
    const struct
    {
        const char* name;
        CaKind kind;
        bool self_signed;
        bool strict;
        int expected;
    } cases[] = {
        {"conforming, default checks", CaKind::conforming, false, false, X509_V_OK},
        {"conforming, strict checks", CaKind::conforming, false, true, X509_V_OK},
        {"non-critical basicConstraints, default checks", CaKind::basic_constraints_not_critical, false, false,
         X509_V_OK},
        {"non-critical basicConstraints, strict checks", CaKind::basic_constraints_not_critical, false, true,
         X509_V_ERR_CA_BCONS_NOT_CRITICAL},
        {"self-signed leaf", CaKind::conforming, true, false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::TempDir dir;
        const TestCa ca(dir.path(), c.kind);
        const CertFiles leaf =
            c.self_signed ? ca.self_signed({"blog.naver.com"}, "leaf") : ca.issue({"blog.naver.com"}, "leaf");
        const int error = verify(ca.ca_file(), leaf.cert, c.strict);
        EXPECT_EQ(error, c.expected) << X509_verify_cert_error_string(error);
    }
}

TEST(TestCa, IssuedCertificateNamesExactlyItsHostsAndIsValidNow)
{
    const test_support::TempDir dir;
    const TestCa ca(dir.path());
    const CertPtr cert = load_cert(ca.issue({"blog.naver.com", "rss.blog.naver.com", "127.0.0.1", "::1"}, "s").cert);
    ASSERT_TRUE(cert);

    for (const char* host : {"blog.naver.com", "rss.blog.naver.com", "BLOG.naver.com"})
        EXPECT_EQ(X509_check_host(cert.get(), host, 0, 0, nullptr), 1) << host;
    for (const char* host : {"m.blog.naver.com", "naver.com", "blog.naver.com.evil.example", "127.0.0.1"})
        EXPECT_EQ(X509_check_host(cert.get(), host, 0, 0, nullptr), 0) << host;
    for (const char* address : {"127.0.0.1", "::1"})
        EXPECT_EQ(X509_check_ip_asc(cert.get(), address, 0), 1) << address;
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);

    // These comparisons give a negative number for a time that has passed, a positive one for a
    // later time and 0 on error, so the strict < and > also fail on an unreadable date.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);
    // The certificate must also run out within 7 * 24 * 60 * 60 = 604800 seconds from now, so a
    // long-lived one fails the test.
    time_t in_a_week = std::time(nullptr) + 7 * 24 * 60 * 60;
    EXPECT_LT(X509_cmp_time(X509_get0_notAfter(cert.get()), &in_a_week), 0);
}

// ---- libcurl as the agent drives it: proxy from the environment, trust from OpenSSL's default paths

struct Fetched
{
    // `code` tells whether the transfer worked and `status` what the server answered: a 404 page
    // is CURLE_OK with status 404, since the client does not ask libcurl to fail on HTTP errors.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string error;
};

// libcurl calls this while it sets up TLS for a new connection, and a result other than CURLE_OK
// ends the transfer. The default paths honour SSL_CERT_FILE and SSL_CERT_DIR, read here at
// connection time, so a ScopedEnvironment must still be in force then.
CURLcode install_default_store(CURL*, void* ssl_ctx, void* strict)
{
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
        // X509_STORE_free accepts null, so one branch serves both failures.
        X509_STORE_free(store);
        return CURLE_SSL_CACERT_BADFILE;
    }
    auto* context = static_cast<SSL_CTX*>(ssl_ctx);
    if (*static_cast<const bool*>(strict)) {
        X509_STORE_set_flags(store, X509_V_FLAG_X509_STRICT);
    } else {
        // OpenSSL merges the flags of the store with those of the context when it verifies. Strict
        // checking has to be cleared in both, as a flag left in either one would keep it on.
        X509_VERIFY_PARAM_clear_flags(X509_STORE_get0_param(store), X509_V_FLAG_X509_STRICT);
        X509_VERIFY_PARAM_clear_flags(SSL_CTX_get0_param(context), X509_V_FLAG_X509_STRICT);
    }
    // The context takes ownership of the store and frees the one it had, so the store must not be
    // freed here.
    SSL_CTX_set_cert_store(context, store);
    return CURLE_OK;
}

// libcurl takes any count other than the one it offered as a write error and aborts, so the full
// size * count is returned.
size_t append_body(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// One easy handle, reused like the agent's per-run client (so connections stay open between fetches).
class Client
{
public:
    explicit Client(bool strict = false) : strict_(strict) {}

    // Sets the options again for each fetch and leaves the handle's open connections alone, so a
    // second fetch from the same host can reuse a tunnel. Failures come back in the result and
    // nothing is asserted here.
    Fetched get(const std::string& url, const std::vector<std::string>& headers = {})
    {
        Fetched out;
        std::unique_ptr<curl_slist, Free<curl_slist_free_all>> list;
        for (const auto& header : headers)
            list.reset(curl_slist_append(list.release(), header.c_str()));
        char error[CURL_ERROR_SIZE] = {};
        CURL* curl = handle_.get();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Null paths keep libcurl from using the CA locations compiled into it, which would
        // otherwise be consulted before the callback replaces the store.
        curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, install_default_store);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &strict_);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        // Keeps libcurl from using signals for its timeouts, since server and proxy threads run in
        // this same process.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Limits the whole transfer, so a stuck proxy or server shows up as a failed fetch and not
        // as a hanging suite.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        out.code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
        out.error = error;
        // The handle lives on after this call, but the header list and the error buffer do not.
        // Taking both pointers back keeps later work on the handle, its cleanup included, from
        // touching dead memory.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        return out;
    }

private:
    bool strict_;
    std::unique_ptr<CURL, Free<curl_easy_cleanup>> handle_{curl_easy_init()};
};

// httplib compares header names without regard to case, so "x-probe" finds a header sent as
// "X-Probe".
std::optional<std::string> header(const test_support::RecordedRequest& request, const std::string& name)
{
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::nullopt : std::optional(found->second);
}

// The member order matters. `env` needs the running server's ports, and destruction goes
// backwards: the client closes its connections, the old environment returns, and then the server
// stops with no kept-alive client to wait for.
class ThroughProxy : public testing::Test
{
protected:
    PageServer server;
    ScopedEnvironment env{server.environment()};
    Client client;
};

TEST_F(ThroughProxy, EachBlogHostGetsItsOwnPageThroughATunnel)
{
    server.get("/PostView.naver", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("page of " + test_support::host_of(request), "text/html");
    });

    const Fetched blog = client.get("https://blog.naver.com/PostView.naver?blogId=a&logNo=1", {"X-Probe: 1"});
    ASSERT_EQ(blog.code, CURLE_OK) << blog.error;
    EXPECT_EQ(blog.status, 200);
    EXPECT_EQ(blog.body, "page of blog.naver.com");
    // The mixed-case host shows where case is kept: the recorded Host header stays
    // "RSS.blog.naver.com", while host_of and the proxy's target give it in lower case.
    const Fetched rss = client.get("https://RSS.blog.naver.com/PostView.naver");
    ASSERT_EQ(rss.code, CURLE_OK) << rss.error;
    EXPECT_EQ(rss.body, "page of rss.blog.naver.com");
    const Fetched missing = client.get("https://blog.naver.com/nothing-here");
    ASSERT_EQ(missing.code, CURLE_OK) << missing.error;
    EXPECT_EQ(missing.status, 404);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].host, "blog.naver.com");
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/PostView.naver?blogId=a&logNo=1");
    EXPECT_EQ(header(requests[0], "x-probe"), "1");
    EXPECT_EQ(requests[1].host, "RSS.blog.naver.com");

    // The second fetch from blog.naver.com reused the first tunnel.
    const auto tunnels = server.proxy().requests();
    ASSERT_EQ(tunnels.size(), 2u);
    EXPECT_EQ(tunnels[0].method, "CONNECT");
    EXPECT_EQ(tunnels[0].target, "blog.naver.com:443");
    EXPECT_EQ(tunnels[1].target, "rss.blog.naver.com:443");
}

// Each row has a single fault: the first certificate comes from the trusted CA but names another
// host, the second names the blog hosts but has no trusted issuer.
TEST_F(ThroughProxy, CertificateOfAnotherNameOrIssuerIsRefusedBeforeAnyRequest)
{
    const struct
    {
        const char* name;
        std::function<CertFiles(const TestCa&)> make;
        const char* url;
        CURLcode code;
        std::string error;
    } cases[] = {
        {"another name", [](const TestCa& ca) { return ca.issue({"other.example"}, "other"); },
         "https://blog.naver.com/", CURLE_PEER_FAILED_VERIFICATION,
         "SSL: no alternative certificate subject name matches target host name 'blog.naver.com'"},
        {"self-signed", [](const TestCa& ca) { return ca.self_signed(PageServer::blog_hosts(), "untrusted"); },
         "https://blog.naver.com/", CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per row has no open tunnel to reuse, so the fetch must connect through the
        // route set below.
        Client fresh;
        LoopbackServer impostor(c.make(server.ca()));
        impostor.page("/", "must not be read");
        server.route("blog.naver.com:443", impostor.port());
        const Fetched fetched = fresh.get(c.url);
        EXPECT_EQ(fetched.code, c.code) << fetched.error;
        EXPECT_EQ(fetched.error, c.error);
        // An empty record shows that the refusal came during the handshake, before a request was
        // sent.
        EXPECT_TRUE(impostor.requests().empty());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ThroughProxy, TargetWithoutRouteGetsBadGateway)
{
    // The default route covers port 443 only. The refused CONNECT leaves no tunnel, so libcurl
    // reports a transfer error and not a status.
    const Fetched tls = client.get("https://blog.naver.com:8443/");
    EXPECT_EQ(tls.code, CURLE_RECV_ERROR) << tls.error;
    EXPECT_EQ(tls.error, "CONNECT tunnel failed, response 502");

    // With plain http the proxy's own 502 is the response, so the transfer itself succeeds.
    const Fetched plain = client.get("http://blog.naver.com/");
    ASSERT_EQ(plain.code, CURLE_OK) << plain.error;
    EXPECT_EQ(plain.status, 502);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ThroughProxy, PlainHttpGoesToItsRouteInOriginForm)
{
    LoopbackServer plain;
    plain.get("/plain", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("plain page of " + test_support::host_of(request), "text/plain");
    });
    server.route("blog.naver.com:80", plain.port());

    // The proxy forwards with "Connection: close", so the second round checks that the same client
    // can go on after a finished exchange.
    for (int round = 0; round < 2; ++round) {
        const Fetched fetched = client.get("http://blog.naver.com/plain?q=1");
        ASSERT_EQ(fetched.code, CURLE_OK) << fetched.error;
        EXPECT_EQ(fetched.status, 200);
        EXPECT_EQ(fetched.body, "plain page of blog.naver.com");
    }
    const auto requests = plain.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/plain?q=1");
    // Proxy-Connection is meant for the proxy alone and must not reach the server.
    EXPECT_EQ(header(requests[0], "Proxy-Connection"), std::nullopt);
    EXPECT_EQ(server.proxy().requests().at(0).method, "GET");
    EXPECT_EQ(server.proxy().requests().at(0).target, "blog.naver.com:80");
}

TEST_F(ThroughProxy, LoopbackAddressesBypassTheProxy)
{
    LoopbackServer alerts;
    alerts.page("/health", "ok", "text/plain");
    Client direct; // ends before the server, which then need not wait out its kept-alive connection
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const Fetched fetched = direct.get("http://" + host + ":" + std::to_string(alerts.port()) + "/health");
        ASSERT_EQ(fetched.code, CURLE_OK) << host << ": " << fetched.error;
        EXPECT_EQ(fetched.body, "ok");
    }
    EXPECT_EQ(alerts.requests().size(), 2u);
    // Both fetches arrived and the proxy saw neither, which is the work of NO_PROXY in the
    // fixture's environment.
    EXPECT_TRUE(server.proxy().requests().empty());
}

// The first two rows use the same kind of CA and differ only in `strict`. The third shows that
// strict checking itself does not stand in the way of a conforming CA.
TEST(PageServer, StrictOnlyCaIsAcceptedOnceStrictCheckingIsCleared)
{
    const struct
    {
        const char* name;
        CaKind kind;
        bool strict;
        CURLcode code;
        std::string error;
    } cases[] = {
        {"strict cleared", CaKind::basic_constraints_not_critical, false, CURLE_OK, ""},
        {"strict set", CaKind::basic_constraints_not_critical, true, CURLE_PEER_FAILED_VERIFICATION,
         "SSL certificate problem: Basic Constraints of CA cert not marked critical"},
        {"conforming CA, strict set", CaKind::conforming, true, CURLE_OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageServer server(c.kind);
        server.page("/", "hello");
        const ScopedEnvironment env(server.environment());
        Client client(c.strict);
        const Fetched fetched = client.get("https://blog.naver.com/");
        EXPECT_EQ(fetched.code, c.code) << fetched.error;
        EXPECT_EQ(fetched.error, c.error);
        EXPECT_EQ(fetched.body, c.code == CURLE_OK ? "hello" : "");
    }
}

// Runs in a child process, where the parent sees only the output and the exit code, so a failure
// is printed in place of the body and also gives exit code 1.
int fetch_role(const std::vector<std::string>& args)
{
    Client client;
    const Fetched fetched = client.get(args.at(0));
    std::cout << (fetched.code == CURLE_OK ? fetched.body : "failed: " + fetched.error) << std::flush;
    return fetched.code == CURLE_OK ? 0 : 1;
}
// The name must match the one the next test passes to start_self.
ZELVANE_CHILD_ROLE("fetch-page", fetch_role);

TEST(PageServer, ChildGivenTheEnvironmentReachesTheBlogHosts)
{
    PageServer server;
    server.page("/rss/someone.xml", "<rss/>", "application/rss+xml");
    platform::ChildOptions options;
    // Only the child gets these variables; this process's own environment stays as it is.
    options.env = server.environment();
    auto child = test_support::start_self("fetch-page", {"https://rss.blog.naver.com/rss/someone.xml"}, options);
    const platform::ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.out, "<rss/>");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].host, "rss.blog.naver.com");
}

TEST(PageServer, StopsAtOnceWhileAClientStillHoldsATunnel)
{
    Client client; // outlives the server, so its kept-alive tunnel is still open at the end
    auto server = std::make_unique<PageServer>();
    server->page("/", "hello");
    {
        // The environment is needed for the fetch only and is put back before the clock starts.
        const ScopedEnvironment env(server->environment());
        ASSERT_EQ(client.get("https://blog.naver.com/").code, CURLE_OK);
    }
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    // A kept-alive connection can hold a server's stop for up to a second. Staying under 900 ms
    // means that the open tunnel was cut and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(ScopedEnvironment, PutsBackWhatWasThere)
{
    const std::string set_name = test_support::unique_name("ZELVANE_TEST_SET");
    const std::string unset_name = test_support::unique_name("ZELVANE_TEST_UNSET");
    {
        const ScopedEnvironment outer({{set_name, "before"}, {unset_name, std::nullopt}});
        {
            // Names one variable twice: the later removal must win inside the block, and
            // afterwards the value must be "before" again, not the "during" set in between.
            const ScopedEnvironment inner({{set_name, "during"}, {unset_name, "x"}, {set_name, std::nullopt}});
            EXPECT_EQ(platform::env(set_name), std::nullopt);
            EXPECT_EQ(platform::env(unset_name), "x");
        }
        EXPECT_EQ(platform::env(set_name), "before");
        EXPECT_EQ(platform::env(unset_name), std::nullopt);
    }
    EXPECT_EQ(platform::env(set_name), std::nullopt);
}

} // namespace
