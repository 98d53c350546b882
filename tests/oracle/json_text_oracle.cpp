#include <charconv>
#include <cmath>

#include "collector/json.hpp"
#include "collector/text.hpp"
#include "oracle/oracle.hpp"
#include "platform/platform.hpp"

namespace oracle {

using collector::Json;
using collector::JsonForm;
using collector::valid_utf8;

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Four digits are written, so a unit must not exceed 0xFFFF; larger code points are split into
// surrogates by the caller.
void append_u_escape(std::string& out, unsigned unit)
{
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

// Decodes one code point of valid UTF-8 at `i` and advances `i`.
char32_t next_code_point(std::string_view text, std::size_t& i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. For EB 98 A0 the value goes 0xB, 0x2D8, 0xB620.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (byte(i + k) & 0x3F);
    i += length;
    return value;
}

void append_string(std::string& out, std::string_view raw, bool ascii_only)
{
    // next_code_point reads continuation bytes without a bounds check, so the text has to be valid
    // UTF-8 before the loop starts.
    std::string text = valid_utf8(raw);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // Characters that stand as themselves are copied in runs.
        std::size_t run = i;
        while (run < text.size()) {
            unsigned char b = static_cast<unsigned char>(text[run]);
            if (b < 0x20 || b == '"' || b == '\\' || (ascii_only && b >= 0x7F))
                break;
            ++run;
        }
        if (run > i) {
            out.append(text, i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            ++i;
            continue;
        case '\\':
            out += "\\\\";
            ++i;
            continue;
        case '\n':
            out += "\\n";
            ++i;
            continue;
        case '\r':
            out += "\\r";
            ++i;
            continue;
        case '\t':
            out += "\\t";
            ++i;
            continue;
        case '\b':
            out += "\\b";
            ++i;
            continue;
        case '\f':
            out += "\\f";
            ++i;
            continue;
        default:
            break;
        }
        if (c < 0x20) {
            append_u_escape(out, c);
            ++i;
        } else if (!ascii_only || c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else {
            char32_t point = next_code_point(text, i);
            if (point >= 0x10000) {
                point -= 0x10000;
                append_u_escape(out, 0xD800 + static_cast<unsigned>(point >> 10));
                append_u_escape(out, 0xDC00 + static_cast<unsigned>(point & 0x3FF));
            } else {
                append_u_escape(out, static_cast<unsigned>(point));
            }
        }
    }
    out += '"';
}

// The shortest digits that read back as the same double: plain notation for decimal exponents
// -5 < e < 16 (with ".0" when integral), else d.ddde±XX with at least two exponent digits.
void append_float(std::string& out, double value)
{
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    bool negative = text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    auto e_at = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_at))
        if (c != '.')
            digits += c;
    int exponent = 0;
    // std::from_chars does not accept a leading plus, so it is stepped over, while a minus is left
    // in place to be parsed.
    std::from_chars(text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    if (negative)
        out += '-';
    // 1e16 has digits "1" and exponent 16 and gives 1e+16; 1.5e-7 has digits "15" and gives
    // 1.5e-07, the exponent padded to two digits.
    if (exponent <= -5 || exponent >= 16) {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10)
            out += '0';
        out += std::to_string(magnitude);
        return;
    }
    if (exponent < 0) {
        out += "0.";
        // The first digit sits at place -exponent after the point, so 0.00123, with digits "123"
        // and exponent -3, needs two zeros.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    // Digits "15" with exponent 3 fill four integer places and give 1500.0; "125" with exponent 1
    // splits after two digits into 12.5. Zero takes the first path as 0.0, and negative zero keeps
    // its sign.
    if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, integer_digits);
        out += '.';
        out.append(digits, integer_digits);
    }
}

// Holds the output of one json_text call. Depth counts the enclosing containers and is also the
// indent, one space per level; only the file form breaks lines.
struct Writer
{
    JsonForm form;
    std::string_view line_break;
    std::string out;

    void newline(int depth)
    {
        out += line_break;
        out.append(static_cast<std::size_t>(depth), ' ');
    }

    void separator(int depth)
    {
        if (form == JsonForm::file) {
            out += ',';
            newline(depth);
        } else {
            out += form == JsonForm::compact ? "," : ", ";
        }
    }

    void write(const Json& value, int depth)
    {
        switch (value.type()) {
        case Json::value_t::object: {
            // Empty containers return early, so even the file form keeps them on one line with no
            // break between the brackets.
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (first) {
                    if (form == JsonForm::file)
                        newline(depth + 1);
                    first = false;
                } else {
                    separator(depth + 1);
                }
                append_string(out, key, form == JsonForm::escaped_flat);
                out += form == JsonForm::compact ? ":" : ": ";
                write(member, depth + 1);
            }
            // The closing bracket goes back to the container's own depth, one less than its
            // members.
            if (form == JsonForm::file)
                newline(depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (first) {
                    if (form == JsonForm::file)
                        newline(depth + 1);
                    first = false;
                } else {
                    separator(depth + 1);
                }
                write(element, depth + 1);
            }
            if (form == JsonForm::file)
                newline(depth);
            out += ']';
            return;
        }
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>(), form == JsonForm::escaped_flat);
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Unsigned values have their own case because those above the signed 64-bit maximum would
        // turn negative in the case before.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            append_float(out, value.get<double>());
            return;
        case Json::value_t::binary:
            // Big integers did not exist then: their text, so that whole documents compare.
            if (auto digits = collector::big_integer_text(value)) {
                out += *digits;
                return;
            }
            out += "null";
            return;
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        }
    }
};

} // namespace

std::string json_text(const Json& value, JsonForm form)
{
    Writer writer{form, platform::line_break(), {}};
    writer.write(value, 0);
    // A member is not moved implicitly on return, so without std::move the whole text would be
    // copied.
    return std::move(writer.out);
}

} // namespace oracle
