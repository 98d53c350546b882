#include "app_main/app_main.hpp"

namespace app_main {

// Each unit that serves the entry attaches its operation here as it joins the program.
Hooks attached_hooks()
{
    return {};
}

} // namespace app_main
