#include "collector/json_file.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <limits>
#include <streambuf>
#include <system_error>

#include "collector/json.hpp"
#include "collector/json_p.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

// A number of a document that no double holds, by its place among the document's numbers.
struct OutsizeNumber
{
    std::size_t place;
    Json value;
};

// A number token without fraction or exponent: what the lexer gives as a float only because no
// 64-bit integer holds it.
bool is_whole_token(std::string_view token)
{
    return !token.empty() && token.find_first_not_of("-0123456789") == std::string_view::npos;
}

// Builds the document like nlohmann's own DOM parser, but gives up past a nesting limit so that a
// hostile document can neither exhaust the stack nor the memory of later recursive walks. Whole
// numbers past 64 bits stay the text they were written as; numbers at the places of `outsize`
// take those values instead of the ones written there.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json>
{
public:
    BoundedSax(Json& result, int depth_limit, const std::vector<OutsizeNumber>& outsize)
        : json_sax_dom_parser(result, false), depth_limit_(depth_limit), outsize_(outsize)
    {
    }

    bool start_object(std::size_t elements)
    {
        return ++depth_ <= depth_limit_ && json_sax_dom_parser::start_object(elements);
    }
    bool end_object()
    {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t elements)
    {
        return ++depth_ <= depth_limit_ && json_sax_dom_parser::start_array(elements);
    }
    bool end_array()
    {
        --depth_;
        return json_sax_dom_parser::end_array();
    }
    bool number_integer(Json::number_integer_t value)
    {
        auto outsize = next_number();
        return outsize ? put(*outsize) : json_sax_dom_parser::number_integer(value);
    }
    bool number_unsigned(Json::number_unsigned_t value)
    {
        auto outsize = next_number();
        return outsize ? put(*outsize) : json_sax_dom_parser::number_unsigned(value);
    }
    bool number_float(Json::number_float_t value, const std::string& text)
    {
        auto outsize = next_number();
        if (outsize)
            return put(*outsize);
        if (is_whole_token(text)) {
            Json::binary_t digits = big_integer(text).get_binary();
            return json_sax_dom_parser::binary(digits);
        }
        return json_sax_dom_parser::number_float(value, text);
    }
    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        if constexpr (std::is_same_v<Exception, nlohmann::detail::out_of_range>)
            number_overflow_ = error.id == 406;
        return false;
    }

    // Whether the parse ended at a number past a double's range.
    bool number_overflow() const { return number_overflow_; }

private:
    bool put(const Json& value)
    {
        if (value.is_binary()) {
            Json::binary_t digits = value.get_binary();
            return json_sax_dom_parser::binary(digits);
        }
        return json_sax_dom_parser::number_float(value.get<double>(), {});
    }

    const Json* next_number()
    {
        std::size_t place = numbers_++;
        if (next_outsize_ < outsize_.size() && outsize_[next_outsize_].place == place)
            return &outsize_[next_outsize_++].value;
        return nullptr;
    }

    int depth_ = 0;
    int depth_limit_;
    const std::vector<OutsizeNumber>& outsize_;
    std::size_t numbers_ = 0;
    std::size_t next_outsize_ = 0;
    bool number_overflow_ = false;
};

// A number token as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token)
{
    std::size_t i = 0;
    auto at = [&](std::string_view set) { return i < token.size() && set.find(token[i]) != std::string_view::npos; };
    auto digits = [&] {
        std::size_t from = i;
        while (at("0123456789"))
            ++i;
        return i > from;
    };
    if (at("-"))
        ++i;
    if (at("0"))
        ++i;
    else if (!digits())
        return false;
    if (at(".")) {
        ++i;
        if (!digits())
            return false;
    }
    if (at("eE")) {
        ++i;
        if (at("+-"))
            ++i;
        if (!digits())
            return false;
    }
    return i == token.size();
}

// Whether a valid number token is 1 or more in size, so that being out of range means too large.
bool at_least_one(std::string_view token)
{
    if (token.starts_with('-'))
        token.remove_prefix(1);
    auto e = std::min(token.find_first_of("eE"), token.size());
    std::string_view mantissa = token.substr(0, e);
    auto first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos)
        return false;
    auto point = std::min(mantissa.find('.'), mantissa.size());
    // The decimal exponent of the first significant digit, plus the exponent part saturated far
    // beyond any double.
    long long magnitude =
        first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    long long exponent = 0;
    std::string_view part = e < token.size() ? token.substr(e + 1) : std::string_view();
    for (char c : part)
        if (c >= '0' && c <= '9')
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    return magnitude + (part.starts_with('-') ? -exponent : exponent) >= 0;
}

// The value of a number token that no double holds, or nullopt. A fraction or exponent past the
// range is infinity, as a float that overflows is; a whole number keeps its text.
std::optional<Json> outsize_value(std::string_view token)
{
    if (!is_json_number(token))
        return std::nullopt;
    if (is_whole_token(token)) {
        const char* end = token.data() + token.size();
        std::int64_t integer = 0;
        std::uint64_t natural = 0;
        auto as_integer = std::from_chars(token.data(), end, integer);
        auto as_natural = std::from_chars(token.data(), end, natural);
        bool fits = (as_integer.ec == std::errc() && as_integer.ptr == end) ||
                    (as_natural.ec == std::errc() && as_natural.ptr == end);
        return fits ? std::nullopt : std::optional<Json>(big_integer(token));
    }
    double value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc::result_out_of_range || end != token.data() + token.size() || !at_least_one(token))
        return std::nullopt;
    double infinity = std::numeric_limits<double>::infinity();
    return Json(token.starts_with('-') ? -infinity : infinity);
}

// The document with each number that no double holds written as 0, and those numbers by place.
// Only for a document whose parse ended at such a number: the scan knows strings and numbers,
// and the parse after it finds every other fault.
std::string with_outsize_numbers_as_zero(std::string_view text, std::vector<OutsizeNumber>& outsize)
{
    std::string result;
    result.reserve(text.size());
    std::size_t place = 0;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        std::size_t end = i + 1;
        if (c == '-' || (c >= '0' && c <= '9')) {
            end = std::min(text.find_first_not_of("+-.0123456789eE", i), text.size());
            auto token = text.substr(i, end - i);
            auto value = outsize_value(token);
            result.append(value ? "0" : token);
            if (value)
                outsize.push_back({place, std::move(*value)});
            ++place;
        } else {
            if (c == '"') {
                while (end < text.size() && text[end] != '"')
                    end += text[end] == '\\' ? 2 : 1;
                end = std::min(end + 1, text.size());
            }
            result.append(text.substr(i, end - i));
        }
        i = end;
    }
    return result;
}

struct Parsed
{
    std::optional<Json> value;
    bool number_overflow = false;
};

Parsed parse_once(std::string_view text, int depth_limit, const std::vector<OutsizeNumber>& outsize)
{
    Json result;
    BoundedSax sax(result, depth_limit, outsize);
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
    } catch (...) {
        ok = false;
    }
    if (!ok || result.is_discarded())
        return {std::nullopt, sax.number_overflow()};
    return {std::move(result), false};
}

} // namespace

std::optional<Json> parse_json(std::string_view text, int depth_limit)
{
    // nlohmann would skip a byte-order mark silently; a state file that has one is not ours. It
    // also takes a NUL byte for the end of the text, which no JSON text holds anywhere.
    if (text.starts_with(UTF8_BOM) || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    Parsed parsed = parse_once(text, depth_limit, {});
    if (parsed.value || !parsed.number_overflow)
        return std::move(parsed.value);
    // nlohmann refuses a number past a double's range (1e400, 400 digits), which is JSON all the
    // same: read the document again with such numbers put in by place.
    std::vector<OutsizeNumber> outsize;
    std::string tamed = with_outsize_numbers_as_zero(text, outsize);
    return parse_once(tamed, depth_limit, outsize).value;
}

std::optional<std::string> read_file_capped(const std::filesystem::path& path, std::uintmax_t cap)
{
    return platform::read_whole_file(path, cap);
}

Json read_json(const std::filesystem::path& path, const Json& fallback, std::uintmax_t cap) noexcept
{
    try {
        auto text = read_file_capped(path, cap);
        if (!text)
            return fallback;
        if (auto value = parse_json(*text))
            return std::move(*value);
        return fallback;
    } catch (...) {
        return fallback;
    }
}

namespace {

// An output stream's buffer that writes into a DurableFile and keeps the first failure, which the
// stream itself would only turn into a bad bit.
class DurableBuffer : public std::streambuf
{
public:
    explicit DurableBuffer(platform::DurableFile& file) : file_(file) {}

    void rethrow() const
    {
        if (failure_)
            std::rethrow_exception(failure_);
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        if (failure_)
            return 0;
        try {
            file_.write(std::string_view(data, static_cast<std::size_t>(count)));
            return count;
        } catch (...) {
            failure_ = std::current_exception();
            return 0;
        }
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }

private:
    platform::DurableFile& file_;
    std::exception_ptr failure_;
};

// Streams the file form into "<name>.<pid>.tmp" beside the target, forces it to the disk and
// replaces the target unless `stream` says no. The temporary file never outlives the call: on a
// failure (a full disk above all) it is removed before the failure goes on to the caller.
template <class Stream> bool write_replacing(const std::filesystem::path& path, const Stream& stream)
{
    platform::create_private_folders(path.parent_path());
    auto temporary = path;
    temporary += platform::path_from_utf8("." + std::to_string(platform::process_id()) + ".tmp");
    bool keep = false;
    try {
        try {
            platform::DurableFile file(temporary);
            {
                DurableBuffer buffer(file);
                std::ostream out(&buffer);
                keep = stream(out);
                out.flush();
                buffer.rethrow();
                if (!out)
                    throw std::filesystem::filesystem_error("write", temporary,
                                                            std::make_error_code(std::errc::io_error));
            }
            if (keep)
                file.commit();
        } catch (const std::filesystem::filesystem_error& error) {
            // The file that could not be written is the target, whose temporary goes away now.
            throw std::filesystem::filesystem_error(error.what(), path, error.code());
        }
        if (keep)
            platform::replace_file(temporary, path);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    if (!keep)
        std::filesystem::remove(temporary);
    return keep;
}

} // namespace

namespace {

// The pid in a temporary name of ours: "<name>.<pid>.tmp" or ".write-check.<pid>"; 0 for others.
long temporary_owner(const std::string& name)
{
    std::string_view rest = name;
    if (rest.starts_with(".write-check.")) {
        rest.remove_prefix(13);
    } else if (rest.ends_with(".tmp")) {
        rest.remove_suffix(4);
        auto dot = rest.rfind('.');
        if (dot == std::string_view::npos || dot == 0)
            return 0;
        rest.remove_prefix(dot + 1);
    } else {
        return 0;
    }
    long pid = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    return error == std::errc() && end == rest.data() + rest.size() && !rest.empty() && rest[0] != '0' ? pid : 0;
}

} // namespace

std::size_t remove_stale_temporaries() noexcept
{
    std::size_t removed = 0;
    try {
        std::error_code error;
        const auto& home = settings().home;
        std::filesystem::recursive_directory_iterator entries(home, error);
        long self = platform::process_id();
        // Our temporaries lie at most three folders down (monitor/queues/<device>); the walk goes
        // no deeper, follows no link and stops at the first entry it cannot read.
        for (auto end = std::filesystem::recursive_directory_iterator(); !error && entries != end;
             entries.increment(error)) {
            if (entries.depth() >= 3)
                entries.disable_recursion_pending();
            std::error_code kind;
            if (!entries->is_regular_file(kind) || entries->is_symlink(kind))
                continue;
            long owner = temporary_owner(platform::path_to_utf8(entries->path().filename()));
            if (owner == 0 || owner == self || platform::process_running(owner))
                continue;
            std::error_code gone;
            removed += std::filesystem::remove(entries->path(), gone) ? 1 : 0;
        }
    } catch (...) {
    }
    return removed;
}

void write_json(const std::filesystem::path& path, const Json& value)
{
    write_replacing(path, [&](std::ostream& out) {
        stream_json(out, value);
        return true;
    });
}

bool write_json_object(const std::filesystem::path& path, std::span<const JsonMember> members, std::size_t escaped_cap,
                       std::size_t* escaped_size)
{
    return write_replacing(path, [&](std::ostream& out) {
        std::size_t size = stream_json(out, members);
        if (escaped_size != nullptr)
            *escaped_size = size;
        return size <= escaped_cap;
    });
}

} // namespace collector
