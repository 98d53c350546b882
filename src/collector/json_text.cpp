/*
 * Turns JSON values into text in the three layouts of JsonForm. One Writer walks the value
 * recursively and hands every piece to a sink, which counts it, appends it to a string or buffers
 * it for a stream. Measuring and writing run the same walk, so a measured size is the exact length
 * of the text written later, as long as the value does not change in between. Strings pass through
 * put_string, which copies plain runs whole and stops only at bytes that need a decision. When an
 * object's members are streamed, a FlatCount gathered on the way gives the length of the
 * escaped_flat text without a second walk.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "collector/json.hpp"
#include "collector/json_p.hpp"
#include "collector/text_p.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Where the text goes: a counter, a string of the measured size, or a file through a buffer.
struct CountSink
{
    std::size_t size = 0;
    void put(char) { ++size; }
    void put(const char*, std::size_t length) { size += length; }
};

// Appends into a string reserved to the measured size: no zero-filling pass, no regrowth.
struct StringSink
{
    std::string& out;
    void put(char c) { out.push_back(c); }
    void put(const char* data, std::size_t length) { out.append(data, length); }
};

// Gathers small pieces in one buffer, so that the stream is not called for each bracket or comma.
// There is no flush on destruction: whoever creates the sink must call flush() after the last
// piece, or the tail of the text is lost.
class StreamSink
{
public:
    // Left uninitialised: only what is written into it is ever read.
    explicit StreamSink(std::ostream& out) : out_(out), buffer_(new char[CAPACITY]) {}
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;

    void put(char c)
    {
        if (used_ == CAPACITY)
            flush();
        buffer_[used_++] = c;
    }
    void put(const char* data, std::size_t length)
    {
        // A long run (a packed page) goes to the file as it stands, without a copy.
        if (length >= DIRECT) {
            // What is buffered comes earlier in the text, so it has to go out before the long run
            // does.
            flush();
            out_.write(data, static_cast<std::streamsize>(length));
            written_ += length;
            return;
        }
        // used_ never exceeds CAPACITY, so the subtraction cannot wrap. The piece is shorter than
        // DIRECT, which is half of CAPACITY, so it fits once the buffer is empty.
        if (length > CAPACITY - used_)
            flush();
        std::memcpy(buffer_.get() + used_, data, length);
        used_ += length;
    }
    void flush()
    {
        out_.write(buffer_.get(), static_cast<std::streamsize>(used_));
        written_ += used_;
        used_ = 0;
    }
    // Counts the bytes handed over plus those still buffered, whether or not the stream took them;
    // a failed stream shows only in its own state.
    std::size_t written() const { return written_ + used_; }

private:
    static constexpr std::size_t CAPACITY = 1024 * 1024;
    static constexpr std::size_t DIRECT = 512 * 1024;
    std::ostream& out_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::size_t written_ = 0;
};

template <class Sink> void put(Sink& sink, std::string_view text)
{
    sink.put(text.data(), text.size());
}

template <class Sink> void put_u_escape(Sink& sink, unsigned unit)
{
    const char escape[6] = {
        '\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    sink.put(escape, sizeof escape);
}

// The first byte at or after `p` that cannot be copied as it is: a control character, '"', '\\',
// any byte of a non-ASCII character, and DEL where everything outside " ".."~" is escaped.
template <bool ascii_only> const char* next_special(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    [[maybe_unused]] const __m128i del = _mm_set1_epi8(0x7F);
    auto special_of = [&](const char* at) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // Signed, bytes from 0x80 up are below " " too.
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                       _mm_cmplt_epi8(bytes, space));
        if constexpr (ascii_only)
            special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, del));
        return special;
    };
    // Long plain runs (packed pages) go 64 bytes a step, with one test for all four blocks.
    while (end - p >= 64) {
        __m128i any = _mm_or_si128(_mm_or_si128(special_of(p), special_of(p + 16)),
                                   _mm_or_si128(special_of(p + 32), special_of(p + 48)));
        // The test only says that one of the 64 bytes is special; the 16-byte loop below starts
        // again at the same p and finds which.
        if (_mm_movemask_epi8(any) != 0)
            break;
        p += 64;
    }
    while (end - p >= 16) {
        // Bit k of the mask stands for byte k of the block, so the number of trailing zero bits is
        // the offset of the first special byte: a mask of 0b1000 gives p + 3.
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(special_of(p)));
        if (mask != 0)
            return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    // Handles the last bytes, fewer than 16 after the SSE2 loops, or the whole text where SSE2 is
    // not available. The condition must match special_of, or the result would depend on a byte's
    // position.
    for (; p < end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (ascii_only && c == 0x7F))
            return p;
    }
    return end;
}

// The short escapes JSON has, or nullptr.
const char* short_escape(unsigned char c)
{
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    default:
        return nullptr;
    }
}

// Decodes a sequence already found valid, of 2 to 4 bytes; the mask for the lead byte does not
// suit ASCII. For E2 82 AC the mask is 0x0F, and the value grows from 0x2 to 0x82 to 0x20AC.
char32_t code_point_of(const char* p, std::size_t length)
{
    auto lead = static_cast<unsigned char>(p[0]);
    char32_t value = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
    return value;
}

// One pass over the text: runs of plain bytes are copied whole, the UTF-8 is checked where it is
// not ASCII (a bad part becomes U+FFFD) and escapes are written in place. With `flat_extra`, the
// pass also counts how much longer the text is with everything outside " ".."~" escaped.
template <bool ascii_only, bool count_flat, class Sink>
void put_string(Sink& sink, std::string_view text, [[maybe_unused]] std::size_t* flat_extra)
{
    sink.put('"');
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* run = begin;
    const char* p = begin;
    // Bytes from `run` to `p` are accepted but not yet written. The scan also stops at DEL when
    // counting, because the flat text escapes it even though this one does not.
    while ((p = next_special<(ascii_only || count_flat)>(p, end)) != end) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            auto sequence = utf8_sequence(text, static_cast<std::size_t>(p - begin));
            if (sequence.valid && !ascii_only) {
                if constexpr (count_flat)
                    *flat_extra += (sequence.length == 4 ? 12 : 6) - sequence.length;
                p += sequence.length;
                continue;
            }
            sink.put(run, static_cast<std::size_t>(p - run));
            if (!sequence.valid) {
                if constexpr (count_flat)
                    *flat_extra += 3;
                if constexpr (ascii_only)
                    put(sink, "\\ufffd");
                else
                    put(sink, "\xEF\xBF\xBD");
            } else {
                char32_t point = code_point_of(p, sequence.length);
                if (point >= 0x10000) {
                    point -= 0x10000;
                    put_u_escape(sink, 0xD800 + static_cast<unsigned>(point >> 10));
                    put_u_escape(sink, 0xDC00 + static_cast<unsigned>(point & 0x3FF));
                } else {
                    put_u_escape(sink, static_cast<unsigned>(point));
                }
            }
            // A bad part is skipped by the length utf8_sequence reports, which must be at least 1
            // for the loop to move on.
            p += sequence.length;
            run = p;
            continue;
        }
        if constexpr (count_flat && !ascii_only) {
            if (c == 0x7F) {
                *flat_extra += 5;
                ++p;
                continue;
            }
        }
        sink.put(run, static_cast<std::size_t>(p - run));
        // Each short escape is exactly two characters. These escapes are the same in the flat
        // text, so they add nothing to flat_extra.
        if (const char* escape = short_escape(c))
            sink.put(escape, 2);
        else
            put_u_escape(sink, c);
        ++p;
        run = p;
    }
    sink.put(run, static_cast<std::size_t>(end - run));
    sink.put('"');
}

// What the escaped_flat text of a value written in the file form differs by: the file form's line
// breaks and indents, the space after each comma, and the escapes of its texts.
struct FlatCount
{
    // Bytes of line breaks and indents, which the flat text lacks; subtracted at the end.
    std::size_t layout = 0;
    // One per comma, for the space that follows it in the flat text only.
    std::size_t commas = 0;
    // Growth from escaping inside keys and string values, summed by put_string.
    std::size_t extra = 0;
};

// The shortest digits that read back as the same double: plain notation for decimal exponents
// -5 < e < 16 (with ".0" when integral), else d.ddde±XX with at least two exponent digits.
std::string float_text(double value)
{
    // Catches NaN as well as both infinities, so the code below can rely on digits and an exponent
    // being there.
    if (!std::isfinite(value))
        return "null";
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    bool negative = text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    auto e_at = text.find('e');
    std::string digits;
    // Keeps the digits without their point, which is placed anew below: 12.5 arrives as 1.25e+01
    // and becomes "125" with exponent 1.
    for (char c : text.substr(0, e_at))
        if (c != '.')
            digits += c;
    int exponent = 0;
    // std::from_chars accepts a minus sign but no plus, so a '+' after the 'e' is stepped over.
    std::from_chars(text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    std::string out;
    if (negative)
        out += '-';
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
        return out;
    }
    // The leading zeros come from the exponent: 1.2e-04 gives "0.", three zeros and "12", which is
    // 0.00012.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    // Zeros fill the places up to the point: 1.5e+03 has the digits "15" and four integer places,
    // so it becomes 1500.0. Zero takes this branch too and gives 0.0.
    if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, integer_digits);
        out += '.';
        out.append(digits, integer_digits);
    }
    return out;
}

// Walks a value and writes it in one form, recursing once per nesting level. `flat` may be given
// only with JsonForm::file, since the count is the difference from that layout. The sink and the
// FlatCount are borrowed and must outlive the writer.
template <class Sink> class Writer
{
public:
    Writer(Sink& sink, JsonForm form, FlatCount* flat = nullptr)
        : sink_(sink), form_(form), line_break_(platform::line_break()), flat_(flat)
    {
    }

    // `depth` is the level of the value itself: its elements are indented by depth + 1 and its
    // closing bracket by depth.
    void value(const Json& value, int depth)
    {
        switch (value.type()) {
        case Json::value_t::object: {
            // An empty container is written without a line break in every form, so it adds nothing
            // to the flat count either.
            if (value.empty()) {
                put(sink_, "{}");
                return;
            }
            sink_.put('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                item(first, depth);
                // The loop variable hides the method of the same name, hence `this->`.
                this->member(key, member, depth);
            }
            close(depth, '}');
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                put(sink_, "[]");
                return;
            }
            sink_.put('[');
            bool first = true;
            for (const auto& element : value) {
                item(first, depth);
                this->value(element, depth + 1);
            }
            close(depth, ']');
            return;
        }
        case Json::value_t::string:
            put_text(value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            put(sink_, value.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_integer:
            integer(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            integer(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            put(sink_, float_text(value.get<double>()));
            return;
        case Json::value_t::binary:
            // The digits go out unquoted and unchecked, just as big_integer received them; other
            // binary values have no JSON form here and become null.
            if (auto digits = big_integer_text(value)) {
                put(sink_, *digits);
                return;
            }
            put(sink_, "null");
            return;
        case Json::value_t::null:
        case Json::value_t::discarded:
            put(sink_, "null");
            return;
        }
    }

    // Gives the text value() would give for an object with these members, in the order of the
    // span. Keys are not compared, so a repeated key would be written twice.
    void object(std::span<const JsonMember> members)
    {
        if (members.empty()) {
            put(sink_, "{}");
            return;
        }
        sink_.put('{');
        bool first = true;
        for (const auto& [key, value] : members) {
            item(first, 0);
            member(key, value, 0);
        }
        close(0, '}');
    }

private:
    void newline(int depth)
    {
        if (flat_ != nullptr)
            flat_->layout += line_break_.size() + static_cast<std::size_t>(depth);
        put(sink_, line_break_);
        for (int i = 0; i < depth; ++i)
            sink_.put(' ');
    }

    // What stands before an element of a container at `depth`.
    void item(bool& first, int depth)
    {
        // Has to run before `first` is cleared below, since the first element has no comma in
        // front of it.
        if (!first && flat_ != nullptr)
            ++flat_->commas;
        if (!first) {
            if (form_ == JsonForm::compact)
                sink_.put(',');
            else if (form_ == JsonForm::escaped_flat)
                put(sink_, ", ");
            else
                sink_.put(',');
        }
        first = false;
        if (form_ == JsonForm::file)
            newline(depth + 1);
    }

    void close(int depth, char bracket)
    {
        if (form_ == JsonForm::file)
            newline(depth);
        sink_.put(bracket);
    }

    void member(std::string_view key, const Json& value, int depth)
    {
        put_text(key);
        if (form_ == JsonForm::compact)
            sink_.put(':');
        else
            put(sink_, ": ");
        this->value(value, depth + 1);
    }

    // A given flat_ decides before the form does: the text keeps its non-ASCII characters and only
    // the growth is counted.
    void put_text(std::string_view text)
    {
        if (flat_ != nullptr)
            put_string<false, true>(sink_, text, &flat_->extra);
        else if (form_ == JsonForm::escaped_flat)
            put_string<true, false>(sink_, text, nullptr);
        else
            put_string<false, false>(sink_, text, nullptr);
    }

    template <class Integer> void integer(Integer number)
    {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
        // cannot run out of room.
        char buffer[24];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
        sink_.put(buffer, static_cast<std::size_t>(end - buffer));
    }

    Sink& sink_;
    JsonForm form_;
    std::string_view line_break_;
    FlatCount* flat_;
};

} // namespace

// Stores one character per byte and checks nothing; the caller must pass a valid whole number,
// because the writer puts these bytes into the document as they are.
Json big_integer(std::string_view digits)
{
    return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

// The view points into the bytes held by `value` and is valid only while that value lives
// unchanged.
std::optional<std::string_view> big_integer_text(const Json& value) noexcept
{
    if (!value.is_binary())
        return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != BIG_INTEGER_SUBTYPE)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string json_text(const Json& value, JsonForm form)
{
    std::string text;
    append_json_text(text, value, form);
    return text;
}

// Measures, then appends once into a string grown to exactly that size.
void append_json_text(std::string& out, const Json& value, JsonForm form)
{
    out.reserve(out.size() + json_text_size(value, form));
    StringSink sink{out};
    Writer<StringSink>(sink, form).value(value, 0);
}

// Saves the measuring walk of json_text. A wrong size costs a regrowth or spare memory but does
// not change the text.
std::string json_text_of_size(const Json& value, JsonForm form, std::size_t size)
{
    std::string text;
    text.reserve(size);
    StringSink sink{text};
    Writer<StringSink>(sink, form).value(value, 0);
    return text;
}

std::size_t json_text_size(const Json& value, JsonForm form)
{
    CountSink counter;
    Writer<CountSink>(counter, form).value(value, 0);
    return counter.size;
}

void stream_json(std::ostream& out, const Json& value)
{
    StreamSink sink(out);
    Writer<StreamSink>(sink, JsonForm::file).value(value, 0);
    // Without this, whatever is still in the sink's buffer would never reach the stream.
    sink.flush();
}

std::size_t stream_json(std::ostream& out, std::span<const JsonMember> members)
{
    StreamSink sink(out);
    FlatCount flat;
    Writer<StreamSink>(sink, JsonForm::file, &flat).object(members);
    sink.flush();
    // For {"a": 1, "b": "é"} with one-byte line breaks the file form has 23 bytes. Taking off 5 of
    // layout and adding 1 for the comma and 4 for the escaped é gives 23, the length of the flat
    // text.
    return sink.written() - flat.layout + flat.commas + flat.extra;
}

} // namespace collector
