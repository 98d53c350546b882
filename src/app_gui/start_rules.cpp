/*
 * Turns the snapshot arguments and environment values into checked settings, and computes the main
 * window's size, place and crop as plain numbers, with no widget involved. shot_settings drives
 * the parsers, which share whole_number and split_pair and report bad text as nullopt. Its callers
 * then decide what that means: a bad size is dropped, while a bad position or delay throws.
 * root_geometry accepts the resulting pairs as overrides. No state is kept between calls.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "app_gui/start.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"

namespace app_gui {

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number: an optional "-" and ASCII digits, within int.
std::optional<int> whole_number(std::string_view text)
{
    // The sign is skipped only for the digit check; from_chars still reads it. A lone "-" leaves
    // no digits and is refused, as is "+5".
    std::string_view digits = text.substr(!text.empty() && text.front() == '-' ? 1 : 0);
    if (!all_digits(digits))
        return std::nullopt;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone do not guarantee a fit: "2147483648" passes the check above but is out of int's
    // range here.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<Pair> split_pair(std::string_view value, char separator,
                               const std::function<std::optional<int>(std::string_view)>& number)
{
    // Splits at the first separator, so a second one stays in the right half and fails there:
    // "100,50,7" hands "50,7" to the number rule.
    auto at = value.find(separator);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto first = number(value.substr(0, at));
    auto second = number(value.substr(at + 1));
    if (!first || !second)
        return std::nullopt;
    return Pair{*first, *second};
}

// Fractions cut off, as the size and place rules say.
int cut(double value)
{
    return static_cast<int>(std::trunc(value));
}

bool ends_with_png(const std::string& path)
{
    // Without this check size() - 4 would wrap around for a short name and substr would throw.
    if (path.size() < 4)
        return false;
    std::string end = path.substr(path.size() - 4);
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return end == ".png";
}

} // namespace

std::string window_title()
{
    return std::string(collector::APP_NAME) + " v" + std::string(release_info::VERSION);
}

std::optional<Pair> parse_shot_size(std::string_view value)
{
    auto part = [](std::string_view text) -> std::optional<int> {
        if (text.size() < 3 || text.size() > 4 || !all_digits(text))
            return std::nullopt;
        return whole_number(text);
    };
    return split_pair(value, 'x', part);
}

std::optional<Pair> parse_shot_pos(std::string_view value)
{
    if (value.empty())
        return std::nullopt;
    auto pos = split_pair(value, ',', whole_number);
    if (!pos)
        throw ShotSettingError("SHOT_POS 값이 올바르지 않습니다. 정수 두 개를 쉼표로 이어 적어 주세요 (예: 100,50).");
    return pos;
}

int parse_shot_delay(std::string_view value)
{
    if (value.empty())
        return SHOT_DELAY_MS;
    static constexpr int DAY_MS = 86400000;
    // The digit check comes first because whole_number alone would accept a minus sign. 86400000
    // passes, 86400001 does not.
    auto delay = all_digits(value) ? whole_number(value) : std::nullopt;
    if (!delay || *delay > DAY_MS)
        throw ShotSettingError(
            "SHOT_DELAY_MS 값이 올바르지 않습니다. 밀리초를 0 이상의 정수로 적어 주세요 (예: 6000).");
    return *delay;
}

std::optional<ShotSettings> shot_settings(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                                          const EnvReader& env)
{
    auto flag = std::find(arguments.begin(), arguments.end(), "--shot");
    if (flag == arguments.end())
        return std::nullopt;
    ShotSettings shot;
    // Whatever follows "--shot" is taken as the path, even another option; the .png check below
    // then refuses it unless it has that ending.
    if (std::next(flag) != arguments.end()) {
        shot.shown_path = *std::next(flag);
        shot.path = platform::path_from_utf8(shot.shown_path);
    } else {
        shot.path = home / "window.png";
        shot.shown_path = platform::path_to_utf8(shot.path);
    }
    if (!ends_with_png(shot.shown_path))
        throw ShotSettingError("그림 파일 이름은 .png로 끝나야 합니다: " + shot.shown_path);
    shot.size = parse_shot_size(env("SHOT_SIZE").value_or(""));
    shot.pos = parse_shot_pos(env("SHOT_POS").value_or(""));
    shot.delay_ms = parse_shot_delay(env("SHOT_DELAY_MS").value_or(""));
    return shot;
}

RootGeometry root_geometry(int screen_w, int screen_h, double scale, const std::optional<Pair>& shot_size,
                           const std::optional<Pair>& shot_pos)
{
    double s = scale > 0 && std::isfinite(scale) ? scale : 1.0;
    RootGeometry g;
    // Example: 1920 × 1080 at scale 1.5 is 1280 × 720 logical, giving width min(1040, 1240) = 1040
    // and height min(800, 630) = 630.
    g.width = cut(std::min(1040.0, screen_w / s - 40));
    g.height = cut(std::min(800.0, screen_h / s - 90));
    if (shot_size) {
        g.width = shot_size->first;
        g.height = shot_size->second;
    }
    if (shot_pos) {
        g.x = shot_pos->first;
        g.y = shot_pos->second;
    } else {
        // The logical size is scaled back to device pixels for centring: the same example gives x
        // = (1920 - 1560) / 2 = 180 and y = 67.5 - 30, cut to 37. The floor of 0 keeps the top
        // left corner on the screen.
        g.x = cut(std::max(0.0, (screen_w - g.width * s) / 2));
        g.y = cut(std::max(0.0, (screen_h - g.height * s) / 2 - 20 * s));
    }
    // The minimum may not exceed the chosen size, or setting it would enlarge a small snapshot
    // such as 800x500.
    g.min_width = std::min(980, g.width);
    g.min_height = std::min(600, g.height);
    return g;
}

std::optional<std::array<int, 4>> crop_box(const std::optional<std::array<int, 4>>& visible, int width, int height)
{
    if (!visible)
        return std::nullopt;
    auto [left, top, right, bottom] = *visible;
    // Right and bottom are exclusive, so a box touching the picture's edges is accepted; an empty
    // or inverted one is not.
    if (0 <= left && left < right && right <= width && 0 <= top && top < bottom && bottom <= height)
        return visible;
    return std::nullopt;
}

} // namespace app_gui
