#pragma once

// The window's start-up: taskbar identity, one window per user session, the main window's size and
// place, and the snapshot mode (--shot).
//
// Everything here runs on the GUI thread (the process's main thread). Sizes are logical pixels
// unless they say device pixels.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QObject>
#include <QWidget>

namespace app_gui {

inline constexpr std::string_view APP_USER_MODEL_ID = "Quorvik.ZelvanePromoCollector";
inline constexpr int SHOT_DELAY_MS = 6000;
inline constexpr int GHOST_DELAY_MS = 30;

// APP_NAME, " v", VERSION: the window's title, by which a second start finds the first window.
std::string window_title();

// Takes a named mutex for the rest of the process; true only when this call created it (the
// entry's hold_mutex).
using MutexTaker = std::function<bool(std::string_view name)>;

// Runs the window until it closes and gives 0; 1 for an unusable snapshot setting (its Korean
// message on standard error) and for a snapshot that could not be written. Arguments: the process
// arguments after the program name. Outside snapshot mode the window mutex is taken with
// `hold_mutex`; when another process holds it, the open window is raised and 0 comes back without
// a window; when nobody holds it yet it cannot be had, or the open window does not answer, 1 comes
// back with a console line and a log line. Creates the QApplication.
int main(const std::vector<std::string>& arguments, const MutexTaker& hold_mutex);

// Asks the running window, from any thread, to close as its close box does (an interrupt, a
// logout's SIGTERM); false when no window runs in this process. Never raises.
bool request_close() noexcept;

// Creates, sizes, places and styles the main window (not shown yet). Needs the QApplication.
// In snapshot mode the window is transparent from the start and SHOT_SIZE / SHOT_POS apply.
QWidget* make_root(bool shot);

// Brings the already open window to the front; whether one was found. Needs no QApplication.
bool bring_existing();

// Where a second start's request to raise the window arrives while `root` lives (POSIX: the
// per-user local socket of the title; the window then shows normal, raises and activates itself).
// Null where the window is found by its title (Windows) or the socket cannot be had.
std::unique_ptr<QObject> listen_for_raise(QWidget* root);

// Makes the window invisible, transparent to the mouse and never activated.
void ghost_window(QWidget* root);

// Captures the whole window to a PNG file: PrintWindow's result (1 where the toolkit's grab did it)
// and the saved picture's size in device pixels. Throws std::runtime_error (Korean) when there is
// no picture or it cannot be written.
std::pair<int, std::pair<int, int>> save_window_png(QWidget* root, const std::filesystem::path& path);

// ---- Rules, without a window -------------------------------------------------------------------

// An unusable snapshot setting; what() is the Korean message.
class ShotSettingError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

using Pair = std::pair<int, int>;

// SHOT_SIZE: exactly two numbers of 3 or 4 ASCII digits joined by "x"; anything else is nullopt.
std::optional<Pair> parse_shot_size(std::string_view value);
// SHOT_POS: nullopt when empty; two whole numbers (an optional "-", ASCII digits) joined by ",".
// Throws ShotSettingError otherwise.
std::optional<Pair> parse_shot_pos(std::string_view value);
// SHOT_DELAY_MS: the default when empty; a whole number of ASCII digits up to a day. Throws
// ShotSettingError otherwise.
int parse_shot_delay(std::string_view value);

struct ShotSettings
{
    std::filesystem::path path;
    std::string shown_path; // as printed on the snapshot line
    std::optional<Pair> size;
    std::optional<Pair> pos;
    int delay_ms = SHOT_DELAY_MS;
};

// Reads the environment variables by `env`.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;

// nullopt outside snapshot mode (no "--shot" among the arguments). The path is the argument after
// "--shot", else window.png in `home`. Throws ShotSettingError for a path that is not .png and for
// a bad SHOT_POS or SHOT_DELAY_MS.
std::optional<ShotSettings> shot_settings(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                                          const EnvReader& env);

// The main window's size and place: size and minimum in logical pixels, place in device pixels.
struct RootGeometry
{
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    int min_width = 0;
    int min_height = 0;
};

// For a screen of `screen_w` × `screen_h` device pixels at scaling `scale`; the snapshot's size and
// place replace the computed ones when given.
RootGeometry root_geometry(int screen_w, int screen_h, double scale, const std::optional<Pair>& shot_size = {},
                           const std::optional<Pair>& shot_pos = {});

// The visible frame (left, top, right, bottom) when it lies inside a width × height picture with
// room; nullopt otherwise (the picture stays uncropped).
std::optional<std::array<int, 4>> crop_box(const std::optional<std::array<int, 4>>& visible, int width, int height);

} // namespace app_gui
