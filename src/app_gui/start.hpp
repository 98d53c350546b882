#pragma once

// The window's start-up: taskbar identity, one window per user session, the main window's size and
// place, and the snapshot mode (--shot). (Sketch: the start-up's engineer owns this header.)

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

namespace app_gui {

inline constexpr std::string_view APP_USER_MODEL_ID = "Quorvik.ZelvanePromoCollector";

// Runs the window until it closes; 0. Arguments: the process arguments after the program name.
int main(const std::vector<std::string>& arguments);

// Creates, sizes, places and styles the main window.
QWidget* make_root(bool shot);

// Brings the already open window to the front; whether one was found.
bool bring_existing();

// Makes the window invisible, transparent to the mouse and never activated.
void ghost_window(QWidget* root);

// Captures the whole window to a PNG file: PrintWindow's result (1 where the toolkit's grab did it)
// and the saved picture's size.
std::pair<int, std::pair<int, int>> save_window_png(QWidget* root, const std::filesystem::path& path);

} // namespace app_gui
