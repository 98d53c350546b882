/*
 * Converts bytes to padded base64 and back. Encoding turns each three bytes into four digits
 * through ALPHABET and pads the rest; decoding uses a reverse table built from the same alphabet
 * and gives nullopt at the first character out of place. Neither direction keeps state between
 * calls.
 */
#include "collector/base64.hpp"

#include <array>

namespace collector {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries outside the alphabet hold -1, '=' included, so the decoder has to treat padding as a
// special case.
constexpr std::array<int, 256> decoding_table()
{
    std::array<int, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}

constexpr auto DECODING = decoding_table();

} // namespace

std::string base64_encode(std::string_view bytes)
{
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    std::string text((bytes.size() + 2) / 3 * 4, '=');
    // Whole groups are written in place; the padding is already there.
    char* out = text.data();
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out[0] = ALPHABET[(value >> 18) & 63];
        out[1] = ALPHABET[(value >> 12) & 63];
        out[2] = ALPHABET[(value >> 6) & 63];
        out[3] = ALPHABET[value & 63];
        out += 4;
    }
    // Cuts back to the whole groups, so the tail is appended right after them. For 4 bytes the
    // text shrinks from 8 to 4 and then grows to 8 again.
    text.resize(static_cast<std::size_t>(out - text.data()));
    std::size_t left = bytes.size() - i;
    // One byte fills two digits, the second padded with zero bits: "M" becomes "TQ==".
    if (left == 1) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        text += ALPHABET[(value >> 18) & 63];
        text += ALPHABET[(value >> 12) & 63];
        text += "==";
    } else if (left == 2) {
        // Two bytes fill three digits: "Ma" becomes "TWE=".
        unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        text += ALPHABET[(value >> 18) & 63];
        text += ALPHABET[(value >> 12) & 63];
        text += ALPHABET[(value >> 6) & 63];
        text += '=';
    }
    return text;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // Counts at most two signs, so "====" is refused below at its first character.
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        unsigned value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int digit = DECODING[static_cast<unsigned char>(c)];
            if (digit < 0) {
                // '=' is accepted just in the last group and within the counted padding; "AB=C"
                // has a count of 0 and fails here.
                if (!(last && c == '=' && k >= 4 - padding))
                    return std::nullopt;
                digit = 0;
            }
            value = (value << 6) | static_cast<unsigned>(digit);
        }
        // The first byte of a group is always real; the other two are dropped when padding stood
        // for them, so "TQ==" gives one byte.
        bytes += static_cast<char>((value >> 16) & 0xFF);
        if (!last || padding < 2)
            bytes += static_cast<char>((value >> 8) & 0xFF);
        if (!last || padding < 1)
            bytes += static_cast<char>(value & 0xFF);
    }
    return bytes;
}

} // namespace collector
