#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox_server/sandbox_server.hpp"

namespace test_support {

// Looks for a device token (as it is, in base64 and in hex) and a pairing code wherever neither
// may ever show: printed lines, files of the home, and what the alert server received. What it
// finds is kept as "<where> holds <which>", so a test can assert that nothing was found.
class SecretScan
{
public:
    SecretScan(const std::string& token, const std::string& code);

    void text(const std::string& where, std::string_view text);

    // Every file under the home, device.json included: it keeps the token sealed, never as it is.
    void home(const std::filesystem::path& home);

    // Every request's headers and body, except the Authorization header that carries the token
    // and the pairing request that carries the code, as both must.
    void requests(const std::vector<sandbox_server::RecordedRequest>& requests);

    const std::vector<std::string>& findings() const { return findings_; }

private:
    struct Form
    {
        std::string name;
        std::string text;
    };
    std::vector<Form> forms_;
    std::vector<std::string> findings_;
};

} // namespace test_support
