#include <map>

#include "collector/address_policy.hpp"
#include "collector/json.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"

namespace collector {

namespace {

// Counted in characters, not bytes, because first_chars() applies it.
constexpr std::size_t UNSPLIT_LIMIT = 60;

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent escapes and "+" as a space, as a form decoder reads a query.
std::string form_decode(std::string_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // A malformed or cut-off escape, such as \"%4\" at the end, is kept as it stands.
            bytes += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    // Repaired only after all bytes are joined, since one character may span several escapes:
    // %EA%B8%80 is a single one.
    return valid_utf8(bytes);
}

// Query parameters with empty values ignored; the last of repeated names wins.
std::map<std::string, std::string> query_parameters(std::string_view query)
{
    std::map<std::string, std::string> parameters;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        auto pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only the first \"=\" splits, so \"a=b=c\" gives a the value \"b=c\". An empty value is
        // skipped before it is stored, so \"a=1&a=\" keeps 1.
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && eq + 1 < pair.size())
            parameters[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parameters;
}

std::string parameter(const std::map<std::string, std::string>& parameters, const std::string& name)
{
    auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : found->second;
}

} // namespace

std::string short_address(const Json& url)
{
    std::string text = url.is_string() ? url.get<std::string>()
                       : url.is_null() ? ""
                                       : json_text(url, JsonForm::compact);
    auto split = split_address(text);
    if (!split)
        return first_chars(text, UNSPLIT_LIMIT);
    const std::string& path = split->path;
    if (split->host == NAVER_HOSTS[0]) {
        std::string_view trimmed = path;
        while (trimmed.starts_with('/'))
            trimmed.remove_prefix(1);
        while (trimmed.ends_with('/'))
            trimmed.remove_suffix(1);
        if (trimmed.ends_with(".xml"))
            trimmed.remove_suffix(4);
        return "RSS " + std::string(trimmed);
    }
    auto parameters = query_parameters(split->query);
    if (path.ends_with("PostTitleListAsync.naver"))
        return "글 목록 " + parameter(parameters, "blogId") + " " + parameter(parameters, "currentPage") + "쪽";
    if (path.ends_with("PostView.naver"))
        return "본문 " + parameter(parameters, "blogId") + "/" + parameter(parameters, "logNo");
    return split->host + path;
}

} // namespace collector
