/*
 * Resolves a URI reference against a base and returns an absolute address. resolve_reference
 * parses both texts into a Reference, takes each component from one or the other, cleans the path
 * of dot segments and joins the parts again. The helpers share no state, so calls don't depend on
 * one another. The result is nullopt when the base has no scheme, or when an http, https or ftp
 * target lacks a usable host or port.
 */
#include "collector/http.hpp"

namespace collector {

namespace {

// The five components of a URI reference; an absent component differs from an empty one.
struct Reference
{
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

// Splits as the regular expression of the generic syntax does; a leading "name:" is a scheme
// only when the name has the scheme's grammar.
Reference parse(std::string_view text)
{
    Reference parts;
    // The fragment is cut off first because it may itself hold "?", "/" or ":": in "a#b?c" the
    // query stays unset and the fragment is "b?c".
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (auto question = text.find('?'); question != std::string_view::npos) {
        parts.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    auto colon = text.find(':');
    // A slash before the colon makes the colon part of the path, as in "a/b:c". With no slash at
    // all find gives npos, the largest value, and the test still passes.
    if (colon != std::string_view::npos && colon > 0 && text.find('/') > colon && is_alpha(text[0])) {
        bool grammar = true;
        for (char c : text.substr(0, colon))
            grammar = grammar && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.');
        if (grammar) {
            parts.scheme = std::string(text.substr(0, colon));
            text = text.substr(colon + 1);
        }
    }
    if (text.starts_with("//")) {
        auto end = text.find('/', 2);
        parts.authority = std::string(text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    parts.path = std::string(text);
    return parts;
}

// Removes "." and ".." segments from a path.
std::string remove_dot_segments(std::string_view input)
{
    std::string output;
    auto drop_last_segment = [&output] {
        auto slash = output.rfind('/');
        // With no slash left the whole output goes, and an empty output stays empty, so ".." can't
        // climb above the root: "/../x" gives "/x".
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    // Every branch shortens the input, so the loop ends. For "/a/b/../c" the segments "/a" and
    // "/b" move to the output, then "/../" drops "/b" and leaves "/c", which makes "/a/c".
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            drop_last_segment();
        } else if (input == "/..") {
            input = "/";
            drop_last_segment();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The first segment, with its leading "/" if any, up to the next "/".
            auto next = input.find('/', input.starts_with('/') ? 1 : 0);
            auto segment = input.substr(0, next);
            output += segment;
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

// Puts a relative path in place of whatever follows the last slash of the base path: "/a/b" with
// "c" gives "/a/c". A base with an authority but no path counts as "/", or host and path would run
// together.
std::string merge(const Reference& base, std::string_view reference_path)
{
    if (base.authority && base.path.empty())
        return "/" + std::string(reference_path);
    auto slash = base.path.rfind('/');
    if (slash == std::string::npos)
        return std::string(reference_path);
    return base.path.substr(0, slash + 1) + std::string(reference_path);
}

// An authority that a network address can have: a host (a bracketed literal or plain text) and
// an optional port of digits within 65535; user information is left to the address rules.
bool usable_authority(std::string_view authority)
{
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        auto rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return false;
        port = rest.empty() ? rest : rest.substr(1);
        authority = authority.substr(0, close + 1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
    }
    // The length limit comes before the sum, so number is at most 99999 and can't overflow. An
    // empty port passes as 0, which lets "host:" through.
    if (authority.empty() || port.size() > 5)
        return false;
    long number = 0;
    for (char c : port) {
        if (!is_digit(c))
            return false;
        number = number * 10 + (c - '0');
    }
    return number <= 65535;
}

} // namespace

std::optional<std::string> resolve_reference(std::string_view base_text, std::string_view reference_text)
{
    Reference base = parse(base_text);
    if (!base.scheme)
        return std::nullopt;
    Reference reference = parse(reference_text);
    Reference target;
    // A reference with a scheme takes nothing from the base, even when both schemes are the same:
    // "http:g" has no authority and so ends in nullopt below.
    if (reference.scheme) {
        target.scheme = reference.scheme;
        target.authority = reference.authority;
        target.path = remove_dot_segments(reference.path);
        target.query = reference.query;
    } else {
        if (reference.authority) {
            target.authority = reference.authority;
            target.path = remove_dot_segments(reference.path);
            target.query = reference.query;
        } else {
            if (reference.path.empty()) {
                target.path = base.path;
                // An empty query is still a set one, so "?" replaces the base's query, while an
                // empty reference or "#f" keeps it.
                target.query = reference.query ? reference.query : base.query;
            } else {
                // Both arms become a string_view. The string from merge is a temporary that lives
                // until the whole statement ends, so the view stays valid during the call.
                target.path = remove_dot_segments(reference.path.starts_with('/') ? std::string_view(reference.path)
                                                                                  : merge(base, reference.path));
                target.query = reference.query;
            }
            target.authority = base.authority;
        }
        target.scheme = base.scheme;
    }
    target.fragment = reference.fragment;

    // A network address needs a host it can reach; a scheme compares without case.
    std::string scheme = lowered(*target.scheme);
    bool network = scheme == "http" || scheme == "https" || scheme == "ftp";
    if (network && (!target.authority || !usable_authority(*target.authority)))
        return std::nullopt;

    std::string out = scheme + ":";
    if (target.authority) {
        out += "//";
        std::string_view authority = *target.authority;
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            out += authority.substr(0, at + 1);
            authority = authority.substr(at + 1);
        }
        out += authority;
        // Done before the path is written, so that an empty path with the query "q" gives "/?q"
        // after the host.
        if (network && target.path.empty())
            target.path = "/";
    }
    out += target.path;
    if (target.query)
        out += "?" + *target.query;
    if (target.fragment)
        out += "#" + *target.fragment;
    return out;
}

} // namespace collector
