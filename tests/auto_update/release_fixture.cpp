#include "release_fixture.hpp"

#include <fstream>
#include <thread>

#include "collector/json.hpp"
#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_home.hpp"

namespace update_test {

namespace {

// Written by `fake_installer` and searched for by `own_steps`. No step may contain it, since the
// search takes the last occurrence.
constexpr std::string_view STEPS_MARK = "\n#zelvane-fake-installer\n";
constexpr char FIELD = '\t';

// Asks the platform how it would start an installer: the command's program is the installer itself
// where it runs directly, and something else, such as a shell, where it does not. The probe is
// only a name; no such file is created here.
bool installer_runs_itself()
{
    const std::filesystem::path probe = "setup.exe";
    return platform::silent_installer_command(probe).program == probe;
}

std::string shell_quoted(const std::string& text)
{
    // Inside single quotes sh takes every character literally except the quote itself, so each one
    // closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The steps after STEPS_MARK in this executable's own file, one a line, fields split by FIELD.
std::vector<InstallerStep> own_steps()
{
    std::string self = test_support::read_file(platform::executable_path());
    // Searches from the end because the constant's own bytes can also sit in the program's data,
    // ahead of the appended copy.
    auto mark = self.rfind(STEPS_MARK);
    std::vector<InstallerStep> steps;
    if (mark == std::string::npos)
        return steps;
    std::size_t start = mark + STEPS_MARK.size();
    while (start < self.size()) {
        auto end = self.find('\n', start);
        if (end == std::string::npos)
            end = self.size();
        InstallerStep step;
        std::size_t field = start;
        // With `<=` a trailing empty field still counts. For "wait, tab, go" starting at 0, `end`
        // is 7: the first stop is 4 and gives "wait", the next search is capped to 7 and gives
        // "go", then `field` is 8 and the loop ends.
        while (field <= end) {
            auto stop = std::min(self.find(FIELD, field), end);
            step.push_back(self.substr(field, stop - field));
            field = stop + 1;
        }
        steps.push_back(std::move(step));
        start = end + 1;
    }
    return steps;
}

// Plays the steps in order and stops with 2 at the first one whose name or field count does not
// fit; the steps before it have already taken effect.
int play_steps(const std::vector<std::string>&)
{
    const auto folder = platform::executable_path().parent_path();
    for (const auto& step : own_steps()) {
        // At most 6000 waits of 50 ms, about five minutes; after that the next step runs even if
        // the file never came.
        if (step.size() == 2 && step[0] == "wait") {
            // Bounded, so that a broken test leaves no installer behind for long.
            for (int i = 0; i < 6000 && !std::filesystem::exists(folder / step[1]); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (step.size() == 3 && (step[0] == "write" || step[0] == "note")) {
            // Binary mode keeps the line end a single newline on Windows too, so tests can compare
            // the file's text exactly.
            std::ofstream out(folder / step[1],
                              std::ios::binary | (step[0] == "note" ? std::ios::app : std::ios::trunc));
            out << step[2] << '\n';
        } else if (step.size() == 3 && step[0] == "copy") {
            std::filesystem::copy_file(platform::path_from_utf8(step[1]), platform::path_from_utf8(step[2]),
                                       std::filesystem::copy_options::overwrite_existing);
        } else {
            return 2;
        }
    }
    return 0;
}

// The role name must match the one `fake_installer_roles` writes after each "=".
ZELVANE_CHILD_ROLE("fake-installer", play_steps);

} // namespace

std::string fake_installer(const std::vector<InstallerStep>& steps)
{
    if (installer_runs_itself()) {
        std::string program = test_support::read_file(platform::executable_path());
        program += STEPS_MARK;
        for (const auto& step : steps) {
            // Fields are joined by FIELD and each step ends with a newline, so a step's text can
            // hold neither.
            for (std::size_t i = 0; i < step.size(); ++i)
                program += (i == 0 ? "" : std::string(1, FIELD)) + step[i];
            program += '\n';
        }
        return program;
    }
    // Opens a double quote that each use closes after the file name, so "go" becomes "$(dirname
    // "$0")/go". The files are thus found beside the script, whatever the working directory.
    const std::string here = "\"$(dirname \"$0\")/";
    std::string script = "#!/bin/sh\n";
    for (const auto& step : steps) {
        if (step.at(0) == "wait")
            script += "while [ ! -e " + here + step.at(1) + "\" ]; do sleep 0.05; done\n";
        else if (step.at(0) == "write" || step.at(0) == "note")
            script += "echo " + step.at(2) + (step[0] == "note" ? " >> " : " > ") + here + step.at(1) + "\"\n";
        else if (step.at(0) == "copy")
            script += "cp " + shell_quoted(step.at(1)) + " " + shell_quoted(step.at(2)) + "\n";
    }
    return script;
}

std::pair<std::string, std::optional<std::string>> fake_installer_roles(const std::vector<Json>& manifests)
{
    std::string roles;
    for (const auto& manifest : manifests) {
        // `stem` drops just the last extension, so the dots of the version stay in the name.
        // Entries are joined by ";".
        auto stem = platform::path_from_utf8(auto_update::installer_name(manifest)).stem();
        roles += (roles.empty() ? "" : ";") + platform::path_to_utf8(stem) + "=fake-installer";
    }
    return {std::string(test_support::PROGRAM_ROLE_VARIABLE), roles};
}

using test_support::read_file;

std::string code_of(const std::function<void()>& action)
{
    // Catches `UpdateError` alone; another exception goes on to the test and fails it there.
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
    // Both spellings, because HTTP clients differ in which one they read.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        changes.emplace_back(name, std::nullopt);
    changes.emplace_back("NO_PROXY", "127.0.0.1,localhost");
    changes.emplace_back("no_proxy", "127.0.0.1,localhost");
    changes.emplace_back("SSL_CERT_FILE", platform::path_to_utf8(ca.ca_file()));
    // OpenSSL also looks in a certificate folder; pointing it at an empty one keeps the system's
    // CAs out.
    changes.emplace_back("SSL_CERT_DIR", platform::path_to_utf8(empty_dir));
    return changes;
}

// Members initialise in the order the class declares them, which matters here: the CA needs the
// folder, the trust and the server need the CA, and the environment needs the CA's file. They go
// in reverse, so the environment is restored before the server stops and the folder is removed.
ReleaseChannel::ReleaseChannel()
    : key(release_signer::generate_key_pair()), ca_(dir_ / "ca"), trust_(read_file(ca_.ca_file())),
      server_(std::make_unique<test_support::LoopbackServer>(ca_.issue(release_names(), "release"))),
      environment_(release_environment(ca_, dir_ / "no-certs")),
      scoped_(std::make_unique<test_support::ScopedEnvironment>(environment_)), bundle_(dir_ / "bundle")
{
    std::filesystem::create_directories(bundle_);
    // Set in the body because `origin` needs the running server's port.
    channel_ = Json{{"url", origin() + "/latest.json"}, {"publicKey", key.public_pem}};
    write_channel_text(collector::json_text(channel_, collector::JsonForm::file));
    test_support::write_file(bundle_ / "apply-update.ps1", "# the stand-in helper does not read this\n");
}

std::string ReleaseChannel::origin() const
{
    return "https://127.0.0.1:" + std::to_string(server_->port());
}

// Changes the file alone: `channel_` keeps its first value, and `manifest` goes on using that.
void ReleaseChannel::write_channel_text(const std::string& text) const
{
    test_support::write_file(bundle_ / "update-channel.json", text);
}

Json ReleaseChannel::manifest(const std::string& version, const std::string& installer) const
{
    // The digest is taken from a file, so the bytes pass through this one, overwritten on each
    // call.
    auto path = dir_ / "digest.bin";
    test_support::write_file(path, installer);
    auto [sha256, size] = release_signer::file_digest(path);
    return release_signer::manifest_for(channel_, version, sha256, size);
}

Json ReleaseChannel::envelope(const std::string& payload) const
{
    // The payload goes to the signer as it stands, so a test can sign text that is no valid
    // manifest.
    return release_signer::envelope(payload, key.private_pem.view());
}

Json ReleaseChannel::envelope_of(const Json& manifest) const
{
    return envelope(collector::json_text(manifest, collector::JsonForm::compact));
}

Json ReleaseChannel::publish(const std::string& version, const std::string& installer)
{
    // One manifest gives both the signed page and the installer's path, so the two agree.
    Json published = manifest(version, installer);
    server_->page("/latest.json", collector::json_text(envelope_of(published), collector::JsonForm::compact),
                  "application/json");
    server_->page("/" + auto_update::installer_name(published), installer, "application/octet-stream");
    return published;
}

} // namespace update_test
