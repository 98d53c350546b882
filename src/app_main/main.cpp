/*
 * Drops the program name, then runs the entry with the attached hooks.
 */
#include "app_main/app_main.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv)
{
    auto arguments = platform::arguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return app_main::main(arguments, app_main::attached_hooks());
}
