#include "collector/collector.hpp"

namespace collector {

namespace {

// The UTF-8 sequence at `i`: its length, and whether it is valid. An invalid one is its maximal
// bad part: the lead byte with the continuation bytes that could still have made a valid sequence,
// or a byte that starts none (overlong forms, surrogates and values past U+10FFFF cannot).
struct Sequence
{
    std::size_t length;
    bool valid;
};

Sequence sequence_at(std::string_view text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80)
        return {1, true};
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size() || byte(i + k) < low || byte(i + k) > high)
            return {k, false};
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

} // namespace

std::string valid_utf8(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Plain ASCII runs are copied whole: most texts are mostly ASCII.
        std::size_t run = i;
        while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80)
            ++run;
        if (run > i) {
            result.append(text.substr(i, run - i));
            i = run;
            continue;
        }
        auto sequence = sequence_at(text, i);
        if (sequence.valid)
            result.append(text.substr(i, sequence.length));
        else
            result += "\xEF\xBF\xBD";
        i += sequence.length;
    }
    return result;
}

std::string first_chars(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    // A bad part counts as the one character that replaces it.
    for (std::size_t taken = 0; i < text.size() && taken < count; ++taken)
        i += sequence_at(text, i).length;
    return std::string(text.substr(0, i));
}

void print_line(std::string_view text) noexcept
{
    try {
        platform::write_stdout(valid_utf8(text) + std::string(platform::line_break()));
    } catch (...) {
    }
}

} // namespace collector
