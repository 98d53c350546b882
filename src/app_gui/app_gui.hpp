#pragma once

// The desktop window: start-up and snapshots, the layout and its status texts, the controller.

#include "app_gui/controller.hpp"
#include "app_gui/start.hpp"
#include "app_gui/view.hpp"
