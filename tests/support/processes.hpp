#pragma once

// The processes that tests leave behind: found through Linux's /proc (elsewhere there are none to
// find), so that a test can wait for the processes it started and the suite can check that none is
// left when it ends.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct ProcessInfo
{
    long pid = 0;
    std::string command; // the command line, its arguments joined by spaces
};

// The live processes (zombies count as ended) whose executable lies under one of `folders`, or one
// of whose arguments names something under them; never this process or its ancestors.
std::vector<ProcessInfo> processes_under(const std::vector<std::filesystem::path>& folders);

// Waits up to `limit`, polling, until processes_under(folders) is empty; gives what is left.
std::vector<ProcessInfo> wait_for_processes_under(const std::vector<std::filesystem::path>& folders,
                                                  std::chrono::milliseconds limit);

} // namespace test_support
