/*
 * Decides which addresses the program may read or talk to. split_address does the groundwork: it
 * refuses text that different parsers could read differently, cuts the rest into its parts and
 * lower-cases the host. naver_ok and check_server then judge those parts by exact comparison, the
 * first for addresses to read, the second for the server, whose address it also brings into one
 * form. The Unicode, IP literal and port helpers serve that split. Nothing is kept between calls;
 * the server setting is read from the environment each time it is needed.
 */
#include "collector/address_policy.hpp"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "collector/text_p.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

// Decodes valid UTF-8 into code points; nullopt for invalid text.
std::optional<std::u32string> code_points(std::string_view text)
{
    // Text that valid_utf8 would change is not valid as it stands, and is refused rather than
    // repaired.
    if (valid_utf8(text) != text)
        return std::nullopt;
    std::u32string points;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t point = 0;
        auto used = utf8proc_iterate(bytes, left, &point);
        // A result of zero or less is an error; leaving here also keeps the loop from standing
        // still.
        if (used <= 0)
            return std::nullopt;
        points += static_cast<char32_t>(point);
        bytes += used;
        left -= used;
    }
    return points;
}

// Four bytes are the longest UTF-8 form of a code point, so the buffer fits each one.
std::string to_utf8(const std::u32string& points)
{
    std::string text;
    for (char32_t point : points) {
        utf8proc_uint8_t buffer[4];
        auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(point), buffer);
        text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
    return text;
}

// Characters that URL parsers treat differently: some drop tabs and line breaks, and browsers read
// a backslash as a slash. An address holding one could name another host to the code that fetches
// it than to the check here.
bool forbidden(char32_t c)
{
    return c <= 0x1F || c == 0x7F || c == U'\\' || is_white_space(c);
}

// Unicode's Cased and Case_Ignorable properties, which utf8proc does not give: by category and
// case mappings, plus the few cased characters that have neither (ª, º and the squared and
// negative Latin capitals) and the word-break characters that count as case-ignorable.
bool is_cased(char32_t c)
{
    if (c == 0xAA || c == 0xBA || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) ||
        (c >= 0x1F170 && c <= 0x1F189))
        return true;
    auto point = static_cast<utf8proc_int32_t>(c);
    auto category = utf8proc_get_property(point)->category;
    // The mappings catch cased characters outside the letter categories, such as the Roman numeral
    // U+2160, a number that has a lower-case form.
    return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT ||
           utf8proc_tolower(point) != point || utf8proc_toupper(point) != point;
}

// The categories cover combining marks, format characters and modifiers, for example the accent
// U+0301; the list below adds punctuation that may stand inside a word, such as the apostrophe.
bool is_case_ignorable(char32_t c)
{
    switch (utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->category) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
        return true;
    default:
        break;
    }
    constexpr std::u32string_view MID_LETTERS =
        U"'.:\u00B7\u0387\u055F\u05F4\u2018\u2019\u2024\u2027\uFE13\uFE52\uFE55\uFF07\uFF0E\uFF1A";
    return MID_LETTERS.find(c) != std::u32string_view::npos;
}

// A capital sigma that ends a word: a cased letter before it and none after it, case-ignorable
// characters skipped on both sides.
bool final_sigma(const std::u32string& points, std::size_t at)
{
    // In "ΟΔΟΣ" the sigma is at 3: the letter before it is cased and nothing follows, so it is
    // final. In "ΣΑ" it is at 0 with nothing before it, so it is not.
    std::size_t before = at;
    while (before > 0 && is_case_ignorable(points[before - 1]))
        --before;
    if (before == 0 || !is_cased(points[before - 1]))
        return false;
    std::size_t after = at + 1;
    while (after < points.size() && is_case_ignorable(points[after]))
        ++after;
    return after == points.size() || !is_cased(points[after]);
}

// Unicode's full default lower-casing: each character's own lower-case form, the one unconditional
// expansion (U+0130 to "i" + U+0307), and the final sigma (U+03A3 becomes U+03C2 after a cased
// letter with no cased letter following, case-ignorable characters skipped; else U+03C3).
std::string unicode_lower(std::string_view text)
{
    auto points = code_points(text);
    // Invalid UTF-8 cannot be taken apart into characters, so only its ASCII letters are lowered.
    if (!points)
        return ascii_lower(std::string(text));
    // Built apart from the source, because U+0130 grows to two characters and final_sigma needs
    // the untouched neighbours at their original positions.
    std::u32string lower;
    lower.reserve(points->size());
    for (std::size_t i = 0; i < points->size(); ++i) {
        char32_t point = (*points)[i];
        if (point == 0x130)
            lower += U"i\u0307";
        else if (point == 0x3A3)
            lower += final_sigma(*points, i) ? U'\u03C2' : U'\u03C3';
        else
            lower += static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(point)));
    }
    return to_utf8(lower);
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Dotted quad with decimal octets 0..255 and no leading zeros.
bool valid_ipv4(std::string_view text)
{
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The limit of three digits keeps the value at 999 or less, so it cannot overflow. An
        // empty part catches "1..2" and a trailing dot. A leading zero is refused because some
        // parsers read "010" as octal 8.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // Too few or too many parts are noticed only here: "1.2.3" gets through the loop with three.
    return parts == 4;
}

// An IPv6 literal without zone: up to eight groups of 1..4 hex digits, at most one "::", an
// optional dotted-quad tail standing for the last two groups.
bool valid_ipv6(std::string_view text)
{
    // The shortest literal is "::". The longest is six full groups with their colons and a full
    // dotted quad: 24 + 6 + 15 = 45.
    if (text.size() < 2 || text.size() > 45)
        return false;
    std::size_t groups_allowed = 8;
    auto last_colon = text.rfind(':');
    if (last_colon == std::string_view::npos)
        return false;
    if (text.find('.', last_colon) != std::string_view::npos) {
        if (!valid_ipv4(text.substr(last_colon + 1)))
            return false;
        groups_allowed = 6;
        text = text.substr(0, last_colon + 1);
        // "::1.2.3.4" keeps its "::"; "1::2:1.2.3.4" ends in ":" that belongs to the tail.
        if (!text.ends_with("::"))
            text.remove_suffix(1);
    }
    auto double_colon = text.find("::");
    bool compressed = double_colon != std::string_view::npos;
    // The search starts one character on, not two, so ":::" is refused as well as two separate
    // "::".
    if (compressed && text.find("::", double_colon + 1) != std::string_view::npos)
        return false;

    // Adds the groups of one side to `count`, so both sides of a "::" share one total. An empty
    // side is fine, as in "::1", but an empty group within a side, as from the trailing colon of
    // "1:2:", is not.
    auto count_groups = [](std::string_view side, std::size_t& count) {
        if (side.empty())
            return true;
        std::size_t start = 0;
        while (true) {
            auto colon = side.find(':', start);
            auto group = side.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
            if (group.empty() || group.size() > 4)
                return false;
            for (char c : group)
                if (!is_hex(c))
                    return false;
            ++count;
            if (colon == std::string_view::npos)
                return true;
            start = colon + 1;
        }
    };
    std::size_t count = 0;
    if (compressed) {
        if (!count_groups(text.substr(0, double_colon), count) || !count_groups(text.substr(double_colon + 2), count))
            return false;
        // Strictly fewer, because "::" has to stand for at least one group: "1:2:3:4:5:6:7::" has
        // seven and passes, while eight groups and a "::" do not.
        return count < groups_allowed;
    }
    if (!count_groups(text, count))
        return false;
    return count == groups_allowed;
}

// Every "[" closed by a "]" before the next "[", and each bracketed part a valid IPv6 literal.
bool brackets_ok(std::string_view authority)
{
    // Each search looks for both brackets, so the nearer one decides: "[[::1]]" fails at its
    // second "[". An empty "[]" fails as too short for an IPv6 literal.
    std::size_t i = 0;
    while (i < authority.size()) {
        auto open = authority.find_first_of("[]", i);
        if (open == std::string_view::npos)
            return true;
        if (authority[open] == ']')
            return false;
        auto close = authority.find_first_of("[]", open + 1);
        if (close == std::string_view::npos || authority[close] == '[')
            return false;
        if (!valid_ipv6(authority.substr(open + 1, close - open - 1)))
            return false;
        i = close + 1;
    }
    return true;
}

// A non-ASCII authority must not hide a delimiter that compatibility normalisation would reveal.
bool nfkc_safe(std::string_view authority)
{
    bool ascii = true;
    for (unsigned char c : authority)
        ascii = ascii && c < 0x80;
    // Normalisation leaves ASCII as it is, so a plain authority needs no further look.
    if (ascii)
        return true;
    // Delimiters that stand openly in the authority are taken out first. Any found after
    // normalisation must then come from another character, as "/" does from the full-width U+FF0F.
    std::string stripped;
    for (char c : authority)
        if (c != '@' && c != ':' && c != '#' && c != '?')
            stripped += c;
    // utf8proc allocates the result with malloc, hence std::free as the deleter. It reads up to
    // the first NUL; split_address has refused control characters by then, so nothing is cut off.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> normal(
        utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(stripped.c_str())), &std::free);
    // A null result means that the text could not be normalised, and such an authority is refused.
    if (!normal)
        return false;
    std::string_view text(reinterpret_cast<const char*>(normal.get()));
    return text.find_first_of("/?#@:") == std::string_view::npos;
}

// Port digits (ASCII only, any leading zeros) with a value up to 65535; compared digit-wise so
// that no length of digits can overflow.
std::optional<long> parse_port(std::string_view digits, bool& ok)
{
    // Tells the two empty results apart: nullopt with `ok` true means that no port was given, as
    // in "host:", and with `ok` false that the port is not valid.
    ok = true;
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ok = false;
            return std::nullopt;
        }
    }
    auto first = digits.find_first_not_of('0');
    // Leading zeros are dropped before the length is judged: "00443" becomes "443", and "000"
    // keeps one "0".
    std::string_view significant = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    // Among texts of five digits the order of the characters is the order of the numbers, so
    // "65536" is refused without converting it.
    if (significant.size() > 5 || (significant.size() == 5 && significant > "65535")) {
        ok = false;
        return std::nullopt;
    }
    return std::strtol(std::string(significant).c_str(), nullptr, 10);
}

bool scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Expects the lower-case host that split_address gives, as the comparison is exact.
bool server_host_allowed(const std::string& host)
{
    std::string domain(SERVER_DOMAIN);
    if (host == domain)
        return true;
    // The dot in front of the domain is part of the comparison; without it a name that merely ends
    // in the same letters would pass. The length test demands at least one character before that
    // dot and keeps the subtraction below from going under zero.
    if (host.size() <= domain.size() + 1 || !host.ends_with("." + domain))
        return false;
    // Every label in front of the domain has a name: "..norvell.example" and "x..norvell.example" are no hosts.
    std::string_view labels = std::string_view(host).substr(0, host.size() - domain.size() - 1);
    return !labels.starts_with('.') && !labels.ends_with('.') && labels.find("..") == std::string_view::npos;
}

// Null becomes "" and other values their JSON text, so check_server refuses them with its usual
// message, which names the value.
std::string as_text(const Json& url)
{
    if (url.is_string())
        return url.get<std::string>();
    if (url.is_null())
        return "";
    return json_text(url, JsonForm::compact);
}

} // namespace

bool is_white_space(char32_t c) noexcept
{
    // Takes the ASCII cases first, with the separators U+001C to U+001F counted as white space.
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20))
        return true;
    if (c < 0x80)
        return false;
    // The category gives spaces such as U+00A0 and U+3000, and the direction classes add line and
    // paragraph breaks such as U+0085 and U+2028. The zero-width space U+200B has neither and does
    // not count.
    const auto* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
    return property->category == UTF8PROC_CATEGORY_ZS || property->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
           property->bidi_class == UTF8PROC_BIDI_CLASS_B || property->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

std::string strip_white_space(std::string_view text)
{
    auto points = code_points(text);
    // Invalid text comes back unchanged; split_address refuses it afterwards.
    if (!points)
        return std::string(text);
    std::size_t begin = 0;
    std::size_t end = points->size();
    while (begin < end && is_white_space((*points)[begin]))
        ++begin;
    while (end > begin && is_white_space((*points)[end - 1]))
        --end;
    return to_utf8(points->substr(begin, end - begin));
}

std::optional<SplitAddress> split_address(std::string_view url)
{
    // Judges the whole text before any cutting, so the byte searches below work on valid UTF-8
    // without control characters or white space.
    auto points = code_points(url);
    if (!points)
        return std::nullopt;
    for (char32_t c : *points)
        if (forbidden(c))
            return std::nullopt;

    SplitAddress result;
    std::string_view rest = url;
    auto colon = url.find(':');
    // A scheme begins with a letter and ends at the first colon. "localhost:8080" therefore has
    // the scheme "localhost" and the path "8080", with no host at all.
    bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                      ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'));
    for (std::size_t i = 0; has_scheme && i < colon; ++i)
        has_scheme = scheme_char(url[i]);
    // An address without a scheme is not an error here: all of it becomes the path, even for
    // "//host/x". The callers refuse it because the scheme is empty.
    if (!has_scheme) {
        result.path = std::string(url);
        return result;
    }
    result.scheme = ascii_lower(std::string(url.substr(0, colon)));
    rest = url.substr(colon + 1);

    if (rest.starts_with("//")) {
        auto end = rest.find_first_of("/?#", 2);
        result.has_authority = true;
        result.authority =
            std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // The fragment has to go before the query, since a "?" behind "#" belongs to the fragment:
    // "/p#a?b" has the fragment "a?b" and no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        result.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        result.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    result.path = std::string(rest);

    const std::string& authority = result.authority;
    if (!brackets_ok(authority) || !nfkc_safe(authority))
        return std::nullopt;

    auto at = authority.rfind('@');
    std::string_view host_info =
        at == std::string::npos ? std::string_view(authority) : std::string_view(authority).substr(at + 1);
    std::string_view host;
    std::string_view port_text;
    // "[::1]:8080" gives the host "::1" and the port text "8080". brackets_ok has made sure that
    // the bracketed part is an IPv6 literal, so it cannot equal one of the allowed names.
    if (auto open = host_info.find('['); open != std::string_view::npos) {
        auto bracketed = host_info.substr(open + 1);
        auto close = bracketed.find(']');
        host = bracketed.substr(0, close);
        auto after = close == std::string_view::npos ? std::string_view() : bracketed.substr(close + 1);
        auto port_colon = after.find(':');
        port_text = port_colon == std::string_view::npos ? std::string_view() : after.substr(port_colon + 1);
    } else {
        // Cuts at the first colon, so "a:1:2" leaves "1:2" as the port, which parse_port refuses.
        auto port_colon = host_info.find(':');
        host = host_info.substr(0, port_colon);
        port_text = port_colon == std::string_view::npos ? std::string_view() : host_info.substr(port_colon + 1);
    }
    bool port_ok = true;
    result.port = parse_port(port_text, port_ok);
    if (!port_ok)
        return std::nullopt;
    result.host = unicode_lower(host);
    return result;
}

// A value that is not a string is no address; it is not converted to text first.
std::optional<SplitAddress> split_address(const Json& url)
{
    if (!url.is_string())
        return std::nullopt;
    return split_address(url.get_ref<const std::string&>());
}

bool naver_ok(std::string_view url)
{
    auto split = split_address(url);
    if (!split || split->scheme != "https")
        return false;
    // Compares for equality, so neither a subdomain nor a name with a trailing dot passes.
    if (split->host != NAVER_HOSTS[0] && split->host != NAVER_HOSTS[1])
        return false;
    // An explicit 443 is the same place as no port under https; any other port is refused.
    if (split->port && *split->port != 443)
        return false;
    // User information is refused even when the host behind it is an allowed one.
    return split->authority.find('@') == std::string::npos;
}

bool naver_ok(const Json& url)
{
    return url.is_string() && naver_ok(url.get_ref<const std::string&>());
}

std::string server_rule_text()
{
    return "(" + std::string(SERVER_DOMAIN) + " 아래의 https 주소나 127.0.0.1·localhost의 http 주소만 씁니다)";
}

std::string check_server(std::string_view url)
{
    // White space around the address is taken off first, as split_address refuses it anywhere in
    // the text.
    auto split = split_address(strip_white_space(url));
    bool good = split && split->authority.find('@') == std::string::npos &&
                (split->path.empty() || split->path == "/") && split->query.empty() && split->fragment.empty();
    if (good) {
        bool secure =
            split->scheme == "https" && server_host_allowed(split->host) && (!split->port || *split->port == 443);
        // Plain http is allowed only to this machine, by these two names and on any port.
        bool loopback = split->scheme == "http" && (split->host == "localhost" || split->host == "127.0.0.1");
        good = secure || loopback;
    }
    if (!good)
        throw BadValue("쓸 수 없는 서버 주소입니다: " + std::string(url) + " " + server_rule_text());
    return split->scheme + "://" + unicode_lower(split->authority);
}

std::string check_server(const Json& url)
{
    return check_server(as_text(url));
}

// An empty variable counts as not set. The built-in address goes through the same check as a
// configured one, and an address that fails throws BadValue rather than falling back.
std::string server_url()
{
    auto configured = platform::env("ZELVANE_PROMO_SERVER");
    if (configured && !configured->empty())
        return check_server(std::string_view(*configured));
    return check_server(DEFAULT_SERVER);
}

// Makes the same choice as server_url and has to stay in step with it, or an error message would
// name a server that was not tried. It adds a note only for the built-in address, and a bad
// configured one throws BadValue here too.
std::string server_tried_text()
{
    auto configured = platform::env("ZELVANE_PROMO_SERVER");
    if (configured && !configured->empty())
        return check_server(std::string_view(*configured));
    return check_server(DEFAULT_SERVER) + " (기본 주소: ZELVANE_PROMO_SERVER가 없습니다)";
}

} // namespace collector
