/*
 * Searches text for secrets in several spellings and collects what it finds. The constructor fixes
 * the forms to look for; home and requests break their input into pieces and pass each to text,
 * which does the matching and adds to the shared findings.
 */
#include "support/secret_scan.hpp"

#include <cctype>

#include "collector/base64.hpp"
#include "support/temp_home.hpp"

namespace test_support {

namespace {

std::string hex_of(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Reading each byte as unsigned keeps the index within 0 to 15; a negative char would shift to
    // a negative index. Byte 0x4F gives "4f".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

SecretScan::SecretScan(const std::string& token, const std::string& code)
{
    forms_ = {{"the token", token},
              {"the token in base64", collector::base64_encode(token)},
              {"the token in hex", hex_of(token)},
              {"the pairing code", code}};
}

void SecretScan::text(const std::string& where, std::string_view text)
{
    // An empty form is skipped because find reports an empty string in every text. A form adds at
    // most one finding per text, however often it occurs.
    for (const auto& form : forms_)
        if (!form.text.empty() && text.find(form.text) != std::string_view::npos)
            findings_.push_back(where + " holds " + form.name);
}

void SecretScan::home(const std::filesystem::path& home)
{
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.is_regular_file())
            text(entry.path().string(), read_file(entry.path()));
}

void SecretScan::requests(const std::vector<sandbox_server::RecordedRequest>& requests)
{
    for (const auto& request : requests) {
        // The whole pairing request is left out, its headers included.
        if (request.path == "/agent/v1/pair")
            continue;
        text(request.path, request.path);
        for (const auto& [name, value] : request.headers)
            if (!iequals(name, "Authorization"))
                text(request.path + " header " + name, value);
        text(request.path + " body", request.body);
    }
}

} // namespace test_support
