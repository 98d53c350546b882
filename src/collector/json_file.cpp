#include <fstream>
#include <system_error>

#include "collector/collector.hpp"

namespace collector {

namespace {

// Builds the document like nlohmann's own DOM parser, but gives up past a nesting limit so that a
// hostile document can neither exhaust the stack nor the memory of later recursive walks.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json>
{
public:
    BoundedSax(Json& result, int depth_limit) : json_sax_dom_parser(result, false), depth_limit_(depth_limit) {}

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
    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception&) { return false; }

private:
    int depth_ = 0;
    int depth_limit_;
};

} // namespace

std::optional<Json> parse_json(std::string_view text, int depth_limit)
{
    // nlohmann would skip a byte-order mark silently; a state file that has one is not ours.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    Json result;
    BoundedSax sax(result, depth_limit);
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
    } catch (...) {
        ok = false;
    }
    if (!ok || result.is_discarded())
        return std::nullopt;
    return result;
}

Json read_json(const std::filesystem::path& path, const Json& fallback) noexcept
{
    try {
        // Size the read by what the open file gives, never by an earlier look at the path: the
        // file may be replaced in between.
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return fallback;
        std::string text;
        char chunk[65536];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            text.append(chunk, static_cast<std::size_t>(in.gcount()));
            if (text.size() > STATE_FILE_CAP)
                return fallback;
        }
        if (in.bad())
            return fallback;
        if (auto value = parse_json(text))
            return std::move(*value);
        return fallback;
    } catch (...) {
        return fallback;
    }
}

void write_json(const std::filesystem::path& path, const Json& value)
{
    auto folder = path.parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder);
    auto temporary = path;
    temporary += platform::path_from_utf8("." + std::to_string(platform::process_id()) + ".tmp");
    std::string text = json_text(value, JsonForm::file);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::filesystem::filesystem_error("open for writing", temporary,
                                                    std::make_error_code(std::errc::io_error));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out)
            throw std::filesystem::filesystem_error("write", temporary, std::make_error_code(std::errc::io_error));
    }
    platform::replace_file(temporary, path);
}

} // namespace collector
