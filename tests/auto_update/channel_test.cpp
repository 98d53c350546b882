/*
 * Checks the rules an update must meet before it is used: the version grammar, the channel file,
 * the signed manifest and the installer file. The fixture's release channel owns a key pair and a
 * folder, and can sign whatever payload a test gives it. Most tests change one thing in a good
 * input and compare the error code, where "passed" means that nothing was thrown. Many rules share
 * one code, so a case proves something only if the rest of its input is valid.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "collector/base64.hpp"
#include "collector/json.hpp"
#include "release_fixture.hpp"
#include "support/temp_home.hpp"

namespace {

using auto_update::UpdateError;
using collector::Json;

using update_test::code_of;

TEST(Version, ReadsTheGrammarAndNothingElse)
{
    EXPECT_EQ(auto_update::version("0.0.0"), (auto_update::Version{0, 0, 0}));
    EXPECT_EQ(auto_update::version("999999.10.1"), (auto_update::Version{999999, 10, 1}));
    // Parts compare as numbers. As plain text 1.10.0 would sort before 1.9.9.
    EXPECT_GT(auto_update::version("1.10.0"), auto_update::version("1.9.9"));
    EXPECT_LT(auto_update::version("1.2.3"), auto_update::version("1.3.0"));
    // The seven digits of 1000000 are one more than the largest part accepted above. Leading
    // zeros, signs, white space and suffixes are refused too, so a version has a single spelling.
    for (const char* bad : {"01.2.3", "1.2", "1.2.3.4", "1.2.3\n", " 1.2.3", "1.2.x", "1000000.0.0", "1..3", "", "1.2.",
                            "+1.2.3", "1.2.3-beta", "\xd9\xa1.2.3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(code_of([&] { auto_update::version(bad); }), "INVALID_VERSION");
    }
    // The value can come straight from JSON, so a number or null must give the same code and not
    // some type error.
    EXPECT_EQ(code_of([] { auto_update::version(Json(123)); }), "INVALID_VERSION");
    EXPECT_EQ(code_of([] { auto_update::version(Json(nullptr)); }), "INVALID_VERSION");
}

class ChannelFile : public ::testing::Test
{
protected:
    update_test::ReleaseChannel release;
    // Built from the release's folder, so it must be declared after release.
    std::filesystem::path file = release.bundle() / "update-channel.json";

    // Overwrites the channel file and reads it back, so calls in one test do not build on each
    // other.
    std::string read_with(const std::string& text)
    {
        release.write_channel_text(text);
        return code_of([&] { auto_update::read_channel(file); });
    }
    std::string read_json_with(const Json& channel)
    {
        return read_with(collector::json_text(channel, collector::JsonForm::file));
    }
    // Changes a copy of the good channel, so one key differs and the fixture's own channel stays
    // as it was.
    Json with(const std::string& key, Json value)
    {
        Json channel = release.channel();
        channel[key] = std::move(value);
        return channel;
    }
};

TEST_F(ChannelFile, AGoodFileReadsWholeWithOrWithoutAByteOrderMark)
{
    // A key the reader does not know must come back in the result and not be dropped or refused.
    Json channel = with("comment", "kept");
    channel["enabled"] = true;
    release.write_channel_text("\xEF\xBB\xBF" + collector::json_text(channel, collector::JsonForm::file));
    Json read = auto_update::read_channel(file);
    EXPECT_EQ(read, channel);
    // A port in the address is allowed; the refused addresses in the next test fail for other
    // reasons.
    EXPECT_EQ(read_json_with(with("url", "https://127.0.0.1:8443/latest.json")), "passed");
    for (const Json& enabled : {Json("no"), Json(343e6), Json(0), Json(nullptr)})
        EXPECT_EQ(read_json_with(with("enabled", enabled)), "passed")
            << enabled.dump() << ": only exactly false switches it off";
}

TEST_F(ChannelFile, SwitchedOffIsNotReadyAndEveryBrokenRuleIsInvalid)
{
    EXPECT_EQ(read_json_with(with("enabled", false)), "CHANNEL_NOT_READY");
    std::string origin = release.origin();
    // A bare ? or # counts as a query or fragment although nothing follows it. A parser that drops
    // empty parts would let those two through. The others break one rule each, such as the scheme,
    // a user name, the missing host or the exact path.
    for (const std::string& url : std::vector<std::string>{
             origin + "/latest.json?x=1", origin + "/latest.json?", origin + "/latest.json#top",
             origin + "/latest.json#", "https://user@127.0.0.1/latest.json", "https://user:pw@127.0.0.1/latest.json",
             origin + "/latest.json/", "http://127.0.0.1/latest.json", "https:///latest.json", origin + "/other.json",
             origin + "/a/latest.json", origin, "HTTPS-not-a-url"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(read_json_with(with("url", url)), "INVALID_CHANNEL");
    }
    EXPECT_EQ(read_json_with(with("url", 5)), "INVALID_CHANNEL");
    EXPECT_EQ(read_json_with(with("publicKey", "not a key")), "INVALID_CHANNEL");
    EXPECT_EQ(read_json_with(with("publicKey", nullptr)), "INVALID_CHANNEL");
    EXPECT_EQ(read_with("[1, 2]"), "INVALID_CHANNEL");
    EXPECT_EQ(read_with("{\"url\": "), "INVALID_CHANNEL");
    // One byte order mark is skipped; a second is content, and then the text is not JSON.
    EXPECT_EQ(read_with("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "INVALID_CHANNEL");
    std::filesystem::remove(file);
    EXPECT_EQ(code_of([&] { auto_update::read_channel(file); }), "INVALID_CHANNEL");
}

TEST_F(ChannelFile, AValidKeyOfAnotherAlgorithmIsRefused)
{
    // A real P-256 key, written as proper PEM, so that it can be refused for its algorithm and not
    // because it fails to parse.
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(ec, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ec);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data gives a pointer into the BIO's own buffer, so the text is copied before the
    // BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(ec);
    EXPECT_EQ(read_json_with(with("publicKey", pem)), "INVALID_CHANNEL");
}

class Manifest : public ::testing::Test
{
protected:
    update_test::ReleaseChannel release;
    Json manifest = release.manifest("1.2.3", "installer bytes");

    std::string verify(const Json& envelope) const
    {
        return code_of([&] { auto_update::verify_manifest(envelope, release.channel()); });
    }
    // Signs the changed manifest again. The signature is therefore good, and a refusal must come
    // from the manifest's own rules.
    std::string verify_with(const std::string& key, Json value) const
    {
        Json changed = manifest;
        changed[key] = std::move(value);
        return verify(release.envelope_of(changed));
    }
};

TEST_F(Manifest, ASignedManifestOfTheChannelPasses)
{
    Json extra = manifest;
    extra["notes"] = "ignored";
    // The result is the signed payload as a whole, unknown keys included.
    EXPECT_EQ(auto_update::verify_manifest(release.envelope_of(extra), release.channel()), extra);
    // The name joins the version and the first 12 digits of the hash, so two builds of one version
    // get different names.
    EXPECT_EQ(auto_update::installer_name(manifest),
              "zelvane-1.2.3-" + manifest["sha256"].get<std::string>().substr(0, 12) + ".exe");
    // A bootstrap of 1.0 counts as 1, whereas the size, in the table further down, must be a true
    // integer.
    EXPECT_EQ(verify_with("bootstrap", 1.0), "passed");
}

TEST_F(Manifest, EnvelopeRulesComeBeforeTheSignature)
{
    Json good = release.envelope_of(manifest);
    // Changes one field of a signed envelope without signing again.
    auto edited = [&](const std::string& key, const std::string& value) {
        Json envelope = good;
        envelope[key] = value;
        return verify(envelope);
    };
    std::string payload = good["payload"];
    std::string signature = good["signature"];
    // Base64 is read strictly: neither a line break inside nor an extra padding sign is forgiven,
    // though many decoders skip both.
    EXPECT_EQ(edited("payload", payload.substr(0, 20) + "\n" + payload.substr(20)), "INVALID_SIGNATURE_OR_MANIFEST");
    EXPECT_EQ(edited("payload", payload + "="), "INVALID_SIGNATURE_OR_MANIFEST");
    EXPECT_EQ(edited("signature", collector::base64_encode(std::string(63, 'x'))), "INVALID_SIGNATURE_OR_MANIFEST");
    EXPECT_EQ(verify(Json::array()), "INVALID_SIGNATURE_OR_MANIFEST");
    EXPECT_EQ(verify(Json{{"payload", payload}}), "INVALID_SIGNATURE_OR_MANIFEST");

    // A forged signature: the right length, another key's.
    auto other = release_signer::generate_key_pair();
    Json forged = release_signer::envelope(collector::json_text(manifest, collector::JsonForm::compact),
                                           other.private_pem.view());
    EXPECT_EQ(verify(forged), "INVALID_SIGNATURE_OR_MANIFEST");
    Json flipped = good;
    std::string changed_payload = collector::json_text(manifest, collector::JsonForm::compact);
    // Flips a single bit after signing. The length and the encoding stay valid, so the signature
    // is what must catch it.
    changed_payload[2] ^= 1;
    flipped["payload"] = collector::base64_encode(changed_payload);
    EXPECT_EQ(verify(flipped), "INVALID_SIGNATURE_OR_MANIFEST");
}

TEST_F(Manifest, APayloadOfTwelveThousandBytesPassesTheSizeTestAndOneMoreFails)
{
    std::string compact = collector::json_text(manifest, collector::JsonForm::compact);
    // The size must not be below the compact length, or the unsigned subtraction would wrap. The
    // spaces are part of what gets signed, so the signature holds at both lengths.
    auto padded = [&](std::size_t size) {
        // Trailing white space keeps the JSON valid at any length.
        return compact + std::string(size - compact.size(), ' ');
    };
    EXPECT_EQ(verify(release.envelope(padded(12000))), "passed");
    EXPECT_EQ(verify(release.envelope(padded(12001))), "INVALID_SIGNATURE_OR_MANIFEST");
}

TEST_F(Manifest, EveryManifestRuleFailsOnItsOwn)
{
    struct Case
    {
        const char* key;
        Json value;
        const char* code;
    };
    std::string other_host_url = manifest["url"].get<std::string>();
    // Replaces the 9 characters of the host and leaves the path alone, so the address is well
    // formed but is not the channel's host.
    other_host_url.replace(other_host_url.find("127.0.0.1"), 9, "127.0.0.2");
    std::string upper = manifest["sha256"];
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The size "15" is the right number, as "installer bytes" has 15 characters, but it has the
    // wrong type. The upper-case hash likewise names the right digest in a refused spelling. A bad
    // version also stops the address from matching, so the expected INVALID_VERSION shows that the
    // grammar is tested before the address.
    const Case cases[] = {
        {"size", 1.0, "INVALID_SIGNATURE_OR_MANIFEST"},
        {"size", true, "INVALID_SIGNATURE_OR_MANIFEST"},
        {"size", 0, "INVALID_SIGNATURE_OR_MANIFEST"},
        {"size", -1, "INVALID_SIGNATURE_OR_MANIFEST"},
        {"size", auto_update::MAX_INSTALLER + 1, "INVALID_SIGNATURE_OR_MANIFEST"},
        {"size", "15", "INVALID_SIGNATURE_OR_MANIFEST"},
        {"sha256", upper, "INVALID_SIGNATURE_OR_MANIFEST"},
        {"sha256", upper.substr(0, 63), "INVALID_SIGNATURE_OR_MANIFEST"},
        {"product", "zelvane-other", "INVALID_SIGNATURE_OR_MANIFEST"},
        {"bootstrap", 2, "INVALID_SIGNATURE_OR_MANIFEST"},
        {"bootstrap", "1", "INVALID_SIGNATURE_OR_MANIFEST"},
        {"url", other_host_url, "INVALID_SIGNATURE_OR_MANIFEST"},
        {"url", manifest["url"].get<std::string>() + "?", "INVALID_SIGNATURE_OR_MANIFEST"},
        {"version", "01.2.3", "INVALID_VERSION"},
        {"version", "1.2", "INVALID_VERSION"},
        {"version", 123, "INVALID_VERSION"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        EXPECT_EQ(verify_with(c.key, c.value), c.code);
    }
    Json without_size = manifest;
    without_size.erase("size");
    EXPECT_EQ(verify(release.envelope_of(without_size)), "INVALID_SIGNATURE_OR_MANIFEST");
    // Correctly signed, so these two show that a good signature does not excuse a payload that is
    // no object or no JSON at all.
    EXPECT_EQ(verify(release.envelope("[1]")), "INVALID_SIGNATURE_OR_MANIFEST");
    EXPECT_EQ(verify(release.envelope("not json")), "INVALID_SIGNATURE_OR_MANIFEST");
    // Another version than the url names: the address no longer matches.
    EXPECT_EQ(verify_with("version", "1.2.4"), "INVALID_SIGNATURE_OR_MANIFEST");
}

TEST(InstallerFile, SizeFirstThenHash)
{
    update_test::ReleaseChannel release;
    Json manifest = release.manifest("1.2.3", "0123456789");
    auto path = release.folder() / "installer.exe";
    test_support::write_file(path, "0123456789");
    EXPECT_EQ(code_of([&] { auto_update::verify_file(path, manifest); }), "passed");
    // Nine bytes instead of ten. The hash is wrong as well, so the size code proves the order of
    // the two tests.
    test_support::write_file(path, "012345678");
    EXPECT_EQ(code_of([&] { auto_update::verify_file(path, manifest); }), "PACKAGE_SIZE_MISMATCH");
    // Same length with another last digit, which the hash alone can notice.
    test_support::write_file(path, "0123456780");
    EXPECT_EQ(code_of([&] { auto_update::verify_file(path, manifest); }), "PACKAGE_HASH_MISMATCH");
    EXPECT_EQ(code_of([&] { auto_update::verify_file(release.folder() / "missing.exe", manifest); }),
              "PACKAGE_UNAVAILABLE");
}

} // namespace
