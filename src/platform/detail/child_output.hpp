#pragma once

// What both backends keep of a child's captured streams: the threads that drain them and what they
// have read, guarded for output_so_far() while they run.

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platform.hpp"

namespace platform::detail {

struct ChildOutput
{
    std::thread out_reader;
    std::thread err_reader;
    mutable std::mutex mutex;
    std::string out;
    std::string err;

    // On a reader's thread.
    void append(std::string ChildOutput::*buffer, std::string_view bytes);
    void join_readers();
    std::string out_so_far() const;
    // A result with both streams as read so far; the exit fields are the caller's.
    ChildResult streams() const;
};

} // namespace platform::detail
