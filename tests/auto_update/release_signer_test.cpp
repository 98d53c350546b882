/*
 * Walks one release through making keys, making a channel, signing and verifying, in one temporary
 * folder where later steps read the files earlier ones wrote. The good path comes first: the
 * channel must survive the agent's own reader, and the manifest verified from disk must equal the
 * one signing returned. Then the installer, the key and the version are spoiled in turn, and the
 * step that reads the spoiled input must throw.
 */
#include <regex>

#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/json.hpp"
#include "release_fixture.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;

TEST(ReleaseSigner, KeyPairChannelSignAndVerifyAsTheAgentDoes)
{
    test_support::TempDir dir;
    release_signer::write_key_pair(release_signer::generate_key_pair(), dir / "key.pem", dir / "public.pem");
    // Windows keeps no POSIX permission bits (a file shows 0666 or 0444 whatever was set): there the
    // key is as private as the folder it is written to.
    test_support::write_file(dir / "probe", "");
    // With 0600 set, a system that keeps the bits shows no group read, and the key must then show
    // exactly 0600. If group read still shows, the bits say nothing and the check is skipped.
    std::filesystem::permissions(dir / "probe",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if ((std::filesystem::status(dir / "probe").permissions() & std::filesystem::perms::group_read) ==
        std::filesystem::perms::none)
        EXPECT_EQ(std::filesystem::status(dir / "key.pem").permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    else
        std::cout << "[  SKIPPED ] the private key's permission bits: Windows has no POSIX permissions\n";
    // key.pem exists and p2.pem does not, so the private key's path alone causes the refusal. The
    // signing below needs key.pem to match public.pem still, so it would fail had this call
    // replaced it.
    EXPECT_THROW(release_signer::write_key_pair(release_signer::generate_key_pair(), dir / "key.pem", dir / "p2.pem"),
                 std::filesystem::filesystem_error);

    Json channel = release_signer::channel_for("https://updates.example:8443/latest.json", dir / "public.pem", true);
    auto_update::atomic_json(dir / "update-channel.json", channel);
    EXPECT_EQ(auto_update::read_channel(dir / "update-channel.json"), channel);

    test_support::write_file(dir / "setup.exe", "the installer");
    auto release = release_signer::sign_release(dir / "key.pem", dir / "update-channel.json", "1.4.0",
                                                dir / "setup.exe", dir / "out");
    EXPECT_EQ(release.envelope, dir / "out" / "latest.json");
    // std::regex: GoogleTest's own regex has no classes or counts on Windows.
    EXPECT_TRUE(
        std::regex_match(release.installer.filename().string(), std::regex("zelvane-1\\.4\\.0-[0-9a-f]{12}\\.exe")))
        << release.installer.filename().string();
    EXPECT_EQ(release.manifest["url"], "https://updates.example:8443/" + release.installer.filename().string());
    Json manifest = release_signer::verify_release(dir / "update-channel.json", release.envelope, release.installer);
    EXPECT_EQ(manifest, release.manifest);

    // Both texts are 13 bytes long and differ in the last letter, so the size cannot give the
    // change away and the digest has to.
    test_support::write_file(release.installer, "the installeR");
    EXPECT_THROW(release_signer::verify_release(dir / "update-channel.json", release.envelope, release.installer),
                 auto_update::UpdateError);

    // A key that is not the channel's never produces a release.
    release_signer::write_key_pair(release_signer::generate_key_pair(), dir / "other.pem", dir / "other-public.pem");
    EXPECT_THROW(release_signer::sign_release(dir / "other.pem", dir / "update-channel.json", "1.4.1",
                                              dir / "setup.exe", dir / "out2"),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "out2" / "latest.json"));
    // The key and channel are the right ones here, which leaves the two-part version as the reason
    // to refuse.
    EXPECT_THROW(release_signer::sign_release(dir / "key.pem", dir / "update-channel.json", "1.4", dir / "setup.exe",
                                              dir / "out3"),
                 auto_update::UpdateError);
}

} // namespace
