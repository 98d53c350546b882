/*
 * Reads the signer's command line and hands each command to the library calls behind it. run turns
 * the words after the command into a map, and dispatch picks a branch by the command and the
 * options it cannot do without. Results go to standard output, while usage and errors go to
 * standard error. dispatch catches nothing: exceptions travel up to run, which prints one line and
 * gives 1, while a malformed call gives 2.
 */
#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include <iostream>

#include "collector/json.hpp"
#include "platform/platform.hpp"
#include "release_signer/release_signer.hpp"

namespace release_signer {

namespace {

constexpr std::string_view USAGE = R"(zelvane-release-signer: signs releases of the Zelvane promo collector

  keygen  --private <key.pem> --public <public.pem>
          Makes an Ed25519 key pair. Keep the private key off the repository and off build machines.
  channel --url https://<host>/latest.json --public <public.pem> --out <update-channel.json> [--prepared]
          Writes a channel file for the agent's data folder.
  sign    --key <key.pem> --channel <update-channel.json> --version <x.y.z> --installer <setup.exe> --out <folder>
          Writes <folder>/latest.json and <folder>/zelvane-<x.y.z>-<12 hex>.exe, ready to publish.
  verify  --channel <update-channel.json> --envelope <latest.json> [--installer <file>]
          Checks a release exactly as the agent does and prints its manifest.
)";

// "--name value" pairs after the command; flags without a value map to "".
std::optional<std::map<std::string, std::string>> options(int argc, char** argv, const std::vector<std::string>& flags)
{
    // Parsing starts at index 2, past the program and the command. When a name is repeated, the
    // last value wins.
    std::map<std::string, std::string> result;
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (!name.starts_with("--"))
            return std::nullopt;
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            result[name] = "";
        } else if (i + 1 < argc) {
            // The next word is taken as the value whatever it looks like: in "--key --out x",
            // --key gets "--out" and the leftover "x" then refuses the whole line.
            result[name] = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    // Names are not checked against a list here; dispatch looks up the ones it knows and passes
    // over the rest.
    return result;
}

// Tests presence only, so an empty value passes. It has to come before the at() calls in dispatch,
// which would otherwise raise std::out_of_range for a missing option.
bool has_all(const std::map<std::string, std::string>& given, std::initializer_list<std::string_view> names)
{
    for (auto name : names)
        if (!given.contains(std::string(name)))
            return false;
    return true;
}

std::filesystem::path path(const std::map<std::string, std::string>& given, const std::string& name)
{
    return platform::path_from_utf8(given.at(name));
}

// A known command that lacks a required option matches no branch and ends at the usage text with
// code 2, just like an unknown command.
int dispatch(const std::string& command, const std::map<std::string, std::string>& given)
{
    if (command == "keygen" && has_all(given, {"--private", "--public"})) {
        write_key_pair(generate_key_pair(), path(given, "--private"), path(given, "--public"));
        std::cout << "wrote " << given.at("--private") << " (keep it secret) and " << given.at("--public") << "\n";
        return 0;
    }
    if (command == "channel" && has_all(given, {"--url", "--public", "--out"})) {
        // --prepared carries no value, so its presence alone decides.
        Json channel = channel_for(given.at("--url"), path(given, "--public"), given.contains("--prepared"));
        auto out = path(given, "--out");
        auto_update::atomic_json(out, channel);
        // The agent reads it back the same way; a bad address or key shows here, not on a PC.
        auto_update::read_channel(out);
        std::cout << "wrote " << given.at("--out") << "\n";
        return 0;
    }
    if (command == "sign" && has_all(given, {"--key", "--channel", "--version", "--installer", "--out"})) {
        auto release = sign_release(path(given, "--key"), path(given, "--channel"), given.at("--version"),
                                    path(given, "--installer"), path(given, "--out"));
        std::cout << platform::path_to_utf8(release.envelope) << "\n"
                  << platform::path_to_utf8(release.installer) << "\n";
        return 0;
    }
    if (command == "verify" && has_all(given, {"--channel", "--envelope"})) {
        // Stays empty without --installer, and then only the envelope is checked.
        std::optional<std::filesystem::path> installer;
        if (given.contains("--installer"))
            installer = path(given, "--installer");
        Json manifest = verify_release(path(given, "--channel"), path(given, "--envelope"), installer);
        std::cout << collector::json_text(manifest, collector::JsonForm::file) << "\n";
        return 0;
    }
    std::cerr << USAGE;
    return 2;
}

} // namespace

int run(int argc, char** argv)
{
    // dispatch is given argv[1], so there must be a command before anything else is looked at.
    if (argc < 2) {
        std::cerr << USAGE;
        return 2;
    }
    auto given = options(argc, argv, {"--prepared"});
    if (!given) {
        std::cerr << USAGE;
        return 2;
    }
    // UpdateError has its own handler ahead of the general one so that its short code is printed
    // instead of what(). Both handlers fall through to the return of 1.
    try {
        return dispatch(argv[1], *given);
    } catch (const auto_update::UpdateError& error) {
        std::cerr << "zelvane-release-signer: refused: " << error.code() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "zelvane-release-signer: " << error.what() << "\n";
    }
    return 1;
}

} // namespace release_signer
