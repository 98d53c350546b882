#pragma once

// A release channel on loopback: a signing key, a bundle folder holding the channel file, and an
// HTTPS release server whose certificate comes from a test CA that this process alone trusts
// (Windows: the user's ROOT store, which WinHTTP reads, holds it while the object lives).

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auto_update/auto_update.hpp"
#include "collector/json.hpp"
#include "platform/test_hooks.hpp"
#include "release_signer/release_signer.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace update_test {

using collector::Json;

// The code of the UpdateError that the action raised, or "passed" when it raised none.
std::string code_of(const std::function<void()>& action);

// The names of a release server's certificate: 127.0.0.1, also as a DNS name under Wine, whose
// certificate policy matches a host against DNS names alone.
std::vector<std::string> release_names();

// The environment that makes the test CA the only trusted one and keeps loopback off any proxy.
test_support::Environment release_environment(const test_support::TestCa& ca, const std::filesystem::path& empty_dir);

// One step of a fake installer, in the terms of its own folder: {"wait", file} until the file is
// there, {"write", file, line} and {"note", file, line} (the file becomes / gains the line),
// {"copy", from, to} (paths as they are).
using InstallerStep = std::vector<std::string>;

// A fake installer that takes `steps` and ends with 0. Where an installer runs through the shell
// (POSIX), a shell script; where it runs as a program of its own (Windows), a copy of this test
// executable with the steps after it, which plays them when its stem is named in the role variable.
std::string fake_installer(const std::vector<InstallerStep>& steps);

// The role variable (test_support::PROGRAM_ROLE_VARIABLE) that makes the installers these
// manifests name play their steps.
std::pair<std::string, std::optional<std::string>> fake_installer_roles(const std::vector<Json>& manifests);

class ReleaseChannel
{
public:
    ReleaseChannel();

    test_support::LoopbackServer& server() { return *server_; }
    const std::filesystem::path& bundle() const { return bundle_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    const test_support::Environment& environment() const { return environment_; }
    // The CA this process trusts, for further release servers.
    const test_support::TestCa& ca() const { return ca_; }

    // "https://127.0.0.1:<port>"
    std::string origin() const;
    // The channel object of the bundle's file as first written.
    const Json& channel() const { return channel_; }
    // Replaces the bundle's channel file with these bytes.
    void write_channel_text(const std::string& text) const;

    // The manifest of `installer` as `version` for this channel, and its envelope signed with the key.
    Json manifest(const std::string& version, const std::string& installer) const;
    Json envelope(const std::string& payload) const;
    Json envelope_of(const Json& manifest) const;

    // Serves latest.json for `version` and the installer under its release name; gives the manifest.
    Json publish(const std::string& version, const std::string& installer);

    release_signer::KeyPair key;

private:
    test_support::TempDir dir_;
    test_support::TestCa ca_;
    platform::test_hooks::ScopedRootTrust trust_;
    std::unique_ptr<test_support::LoopbackServer> server_;
    test_support::Environment environment_;
    std::unique_ptr<test_support::ScopedEnvironment> scoped_;
    std::filesystem::path bundle_;
    Json channel_;
};

} // namespace update_test
