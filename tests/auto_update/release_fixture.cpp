#include "release_fixture.hpp"

#include "support/temp_home.hpp"

namespace update_test {

using test_support::read_file;

std::string code_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const auto_update::UpdateError& error) {
        return error.code();
    }
    return "passed";
}

std::vector<std::string> release_names()
{
    if (platform::test_hooks::under_wine())
        return {"127.0.0.1", "DNS:127.0.0.1"};
    return {"127.0.0.1"};
}

test_support::Environment release_environment(const test_support::TestCa& ca, const std::filesystem::path& empty_dir)
{
    std::filesystem::create_directories(empty_dir);
    test_support::Environment changes;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        changes.emplace_back(name, std::nullopt);
    changes.emplace_back("NO_PROXY", "127.0.0.1,localhost");
    changes.emplace_back("no_proxy", "127.0.0.1,localhost");
    changes.emplace_back("SSL_CERT_FILE", platform::path_to_utf8(ca.ca_file()));
    changes.emplace_back("SSL_CERT_DIR", platform::path_to_utf8(empty_dir));
    return changes;
}

ReleaseChannel::ReleaseChannel()
    : key(release_signer::generate_key_pair()), ca_(dir_ / "ca"), trust_(read_file(ca_.ca_file())),
      server_(std::make_unique<test_support::LoopbackServer>(ca_.issue(release_names(), "release"))),
      environment_(release_environment(ca_, dir_ / "no-certs")),
      scoped_(std::make_unique<test_support::ScopedEnvironment>(environment_)), bundle_(dir_ / "bundle")
{
    std::filesystem::create_directories(bundle_);
    channel_ = Json{{"url", origin() + "/latest.json"}, {"publicKey", key.public_pem}};
    write_channel_text(collector::json_text(channel_, collector::JsonForm::file));
    test_support::write_file(bundle_ / "apply-update.ps1", "# the stand-in helper does not read this\n");
}

std::string ReleaseChannel::origin() const
{
    return "https://127.0.0.1:" + std::to_string(server_->port());
}

void ReleaseChannel::write_channel_text(const std::string& text) const
{
    test_support::write_file(bundle_ / "update-channel.json", text);
}

Json ReleaseChannel::manifest(const std::string& version, const std::string& installer) const
{
    auto path = dir_ / "digest.bin";
    test_support::write_file(path, installer);
    auto [sha256, size] = release_signer::file_digest(path);
    return release_signer::manifest_for(channel_, version, sha256, size);
}

Json ReleaseChannel::envelope(const std::string& payload) const
{
    return release_signer::envelope(payload, key.private_pem.view());
}

Json ReleaseChannel::envelope_of(const Json& manifest) const
{
    return envelope(collector::json_text(manifest, collector::JsonForm::compact));
}

Json ReleaseChannel::publish(const std::string& version, const std::string& installer)
{
    Json published = manifest(version, installer);
    server_->page("/latest.json", collector::json_text(envelope_of(published), collector::JsonForm::compact),
                  "application/json");
    server_->page("/" + auto_update::installer_name(published), installer, "application/octet-stream");
    return published;
}

} // namespace update_test
