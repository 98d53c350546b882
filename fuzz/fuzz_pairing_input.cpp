// The pairing code and the label as the command line and the window hand them to pairing: the code
// check gives eight digits or nothing, for ASCII input (full-width digits as ASCII) exactly what
// the rule says, and the window's check agrees with it; the label sent is a non-empty prefix of at
// most 40 characters, a label the command line lets through is sent uncut, and the request body
// reads back as sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

#include "collector/api.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/pairing.hpp"
#include "collector/pairing_p.hpp"
#include "collector/text.hpp"

namespace {

// Characters as first_chars counts them (a bad part of the UTF-8 as one).
std::size_t characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        i += collector::first_chars(text.substr(i), 1).size();
    return count;
}

bool ascii_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// The rule on ASCII text: white space and "-" dropped, then exactly eight digits.
std::optional<std::string> ascii_rule(const std::string& text)
{
    std::string digits;
    for (char c : text) {
        if (ascii_space(c) || c == '-')
            continue;
        if (c < '0' || c > '9')
            return std::nullopt;
        digits += c;
    }
    if (digits.size() != 8)
        return std::nullopt;
    return digits;
}

// U+FF10..U+FF19 as "0".."9", everything else as it is.
std::string full_width_folded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\xEF\xBC") == 0 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 2]) >= 0x90 && static_cast<unsigned char>(text[i + 2]) <= 0x99) {
            out += static_cast<char>('0' + (static_cast<unsigned char>(text[i + 2]) - 0x90));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void check_code(const collector::Json& code)
{
    auto digits = collector::detail::normalised_code(code);
    if (!digits)
        return;
    if (collector::valid_utf8(*digits) != *digits || characters(*digits) != 8 ||
        digits->find_first_of(" -\t\r\n") != std::string::npos)
        __builtin_trap();
    // What the check gives passes it again unchanged.
    if (collector::detail::normalised_code(collector::Json(*digits)) != digits)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Input: the code (libFuzzer's escaped string form), the computer's name, then the label; the
    // last byte says whether a label was given.
    FuzzedDataProvider input(data, size);
    bool labelled = input.ConsumeBool();
    std::string code = input.ConsumeRandomLengthString();
    std::string computer = input.ConsumeRandomLengthString(64);
    std::string label = input.ConsumeRemainingBytesAsString();

    check_code(collector::Json(code));
    // Full-width digits (a Korean input method's full-width mode) count as the ASCII ones.
    std::string folded = full_width_folded(code);
    bool ascii = true;
    for (unsigned char c : folded)
        ascii = ascii && c < 0x80;
    if (ascii && collector::detail::normalised_code(collector::Json(code)) != ascii_rule(folded))
        __builtin_trap();
    // The window's check of the typed text agrees with what pairing accepts.
    if (collector::looks_like_code(code) != collector::detail::normalised_code(collector::Json(code)).has_value())
        __builtin_trap();
    // A code that is not text (a number typed into a JSON field) is read as its JSON text.
    if (auto number = collector::parse_json(code); number && !number->is_string())
        check_code(*number);

    if (computer.find('\0') == std::string::npos)
        ::setenv("COMPUTERNAME", computer.c_str(), 1);
    std::optional<std::string> given = labelled ? std::optional<std::string>(label) : std::nullopt;
    std::string sent = collector::detail::pairing_label(given);
    std::string source = labelled && !label.empty() ? label : collector::default_label();
    if (sent.empty() || !source.starts_with(sent) || characters(sent) > 40 ||
        (characters(source) >= 40 && characters(sent) != 40) || (characters(source) < 40 && sent != source))
        __builtin_trap();

    // A label that the command line lets through is sent as it was typed, never cut; a refusal is
    // one line of text.
    if (auto problem = collector::label_problem(label)) {
        if (problem->empty() || collector::one_line(*problem) != *problem)
            __builtin_trap();
    } else if (collector::valid_utf8(label) != label || collector::one_line(label) != label || characters(label) > 40 ||
               (labelled && !label.empty() && sent != label)) {
        __builtin_trap();
    }

    // The request body as pairing sends it: valid UTF-8 JSON that reads back as the label made valid.
    auto body = collector::parse_json(collector::encode(collector::Json{{"code", "12345678"}, {"label", sent}}));
    if (!body || !body->is_object() || !(*body)["label"].is_string() ||
        (*body)["label"].get<std::string>() != collector::valid_utf8(sent))
        __builtin_trap();
    return 0;
}
