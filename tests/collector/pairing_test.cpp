#include <gtest/gtest.h>

#include "collector/collector.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/page_server.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;

// Codes as people type them reach the server as eight ASCII digits; the window and the command
// line both pass what was typed to pair().
TEST(Pairing, CodesAsTypedGoOutAsAsciiDigits)
{
    struct Typed
    {
        const char* typed;
        const char* sent;
    };
    const Typed cases[] = {
        {"０３６９１５１７", "03691517"},             // a Korean input method in full-width mode
        {"０３６９－１５１７", nullptr},              // a full-width hyphen is not a hyphen
        {"０３６９-１５１７", "03691517"},            // full-width digits, ASCII hyphen
        {"0369 １５１７", "03691517"},                // halves typed in two modes
        {"\u3000０３６９１５１７\u3000", "03691517"}, // ideographic spaces around
        {"٠٣٦٩١٥١٧", "٠٣٦٩١٥١٧"},                     // other scripts' digits go as they are
        {"０３６９１５１", nullptr},                  // seven
        {"０３６９１５１７８", nullptr},              // nine
    };
    test_support::TempHome home;
    sandbox_server::Options options;
    options.code = "03691517";
    options.reusable_code = true;
    sandbox_server::SandboxServer server(options);
    test_support::ScopedEnvironment env({{"ZELVANE_PROMO_SERVER", server.origin()}});
    auto pair_bodies = [&] {
        std::vector<std::string> bodies;
        for (const auto& request : server.requests())
            if (request.path == "/agent/v1/pair")
                bodies.push_back(request.body);
        return bodies;
    };
    std::size_t sent = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.typed);
        std::string message;
        try {
            collector::pair(Json(each.typed), "사무실");
        } catch (const collector::ApiError& error) {
            message = error.message();
        }
        auto bodies = pair_bodies();
        if (each.sent == nullptr) {
            EXPECT_EQ(message, "연결 코드는 숫자 8자리입니다.");
            EXPECT_EQ(bodies.size(), sent) << "no request for a bad code";
            continue;
        }
        ASSERT_EQ(bodies.size(), ++sent);
        EXPECT_EQ(bodies.back(), R"({"code":")" + std::string(each.sent) + R"(","label":"사무실"})");
        // The sandbox server takes ASCII digits only, as the real one does.
        EXPECT_EQ(message.empty(), std::string(each.sent) == "03691517") << message;
    }
}

} // namespace
