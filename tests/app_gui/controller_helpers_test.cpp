// The controller's two helpers: the version order and the site's address.

#include <gtest/gtest.h>

#include "app_gui/controller.hpp"
#include "collector/json.hpp"
#include "collector/settings.hpp"
#include "support/page_server.hpp"

namespace {

using collector::Json;

TEST(VerLt, ComparesTheFirstThreeFieldsAsNumbers)
{
    struct Case
    {
        Json a, b;
        bool lower;
    };
    // Missing or non-numeric fields count as zero without ending the comparison: "1.x.5" reads as
    // 1.0.5 and is not below 1.0.4. Fields compare as numbers, so 9 is below 10. The 20-digit pair
    // exceeds 64 bits; clamping both would make them equal and let 0 against 9 decide, giving
    // true.
    for (const Case& each : {
             Case{"1.2", "1.2.0", false},
             Case{"1.2.0", "1.2", false},
             Case{"1.2.3.9", "1.2.3", false},
             Case{"1.2.3", "1.2.4", true},
             Case{"1.9.0", "1.10.0", true},
             Case{"2.0.0", "10.0.0", true},
             Case{"", "0.0.0", false},
             Case{nullptr, "0.0.1", true},
             Case{"3-beta.1", "0.1", false},
             Case{"1.x.5", "1.0.4", false},
             Case{"1. 2", "1.0", false},
             Case{"007.1", "7.0.9", false},
             Case{"99999999999999999999.0", "99999999999999999998.9", false},
             Case{"1.2.3", "1.2.3", false},
         }) {
        SCOPED_TRACE(each.a.dump() + " < " + each.b.dump());
        EXPECT_EQ(app_gui::ver_lt(each.a, each.b), each.lower);
    }
}

TEST(SiteUrl, IsTheRecordsServerElseTheConfiguredOneElseTheDefault)
{
    test_support::ScopedEnvironment env(test_support::Environment{{"ZELVANE_PROMO_SERVER", "http://127.0.0.1:8787"}});
    // The record's address comes back in lower case and wins over the configured one.
    EXPECT_EQ(app_gui::site_url(Json{{"server", "HTTP://LOCALHOST:9000"}}), "http://localhost:9000");
    EXPECT_EQ(app_gui::site_url(std::nullopt), "http://127.0.0.1:8787");
    EXPECT_EQ(app_gui::site_url(Json{{"server", ""}}), "http://127.0.0.1:8787");
    // An unacceptable address in the record leads to the default, not to the configured server;
    // only a missing or empty one does that.
    EXPECT_EQ(app_gui::site_url(Json{{"server", "http://example.com"}}), collector::DEFAULT_SERVER);

    // Overrides the first environment until the end of the test.
    test_support::ScopedEnvironment refused(test_support::Environment{{"ZELVANE_PROMO_SERVER", "ftp://example.com"}});
    EXPECT_EQ(app_gui::site_url(std::nullopt), collector::DEFAULT_SERVER);
}

} // namespace
