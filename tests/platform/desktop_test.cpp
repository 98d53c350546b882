#include <fstream>

#include <gtest/gtest.h>

#include "platform/desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(TrustStore, TheStoreTheHttpsClientTrustsHoldsCertificateAuthorities)
{
    auto counts = platform::trust_store_counts();
    EXPECT_FALSE(counts.library.empty());
    EXPECT_GT(counts.ca_certificates, 0);
    EXPECT_GE(counts.certificates, counts.ca_certificates);
    EXPECT_GE(counts.revocation_lists, 0);
}

TEST(PrivateFonts, AFileThatIsNoFontAddsNothing)
{
    test_support::TempDir dir;
    std::ofstream(dir / "not-a-font.otf") << "plain text";
    // Windows counts what GDI added (none here); elsewhere there is no such registration.
    auto added = platform::add_private_font(dir / "not-a-font.otf");
    EXPECT_TRUE(!added || *added == 0);
    EXPECT_TRUE(!platform::add_private_font(dir / "missing.otf").value_or(0));
    // Without a window there is nothing to style, and that is no failure.
    platform::set_frame_attributes(0, {{20, 1}});
}

} // namespace
