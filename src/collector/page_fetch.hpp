#pragma once

// Reading one task's page from the blog service and cutting it.
//
// Unless an operation says otherwise it may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "collector/http.hpp"
#include "collector/json_fwd.hpp"
#include "collector/packing.hpp"

namespace collector {

inline constexpr std::string_view UA_NAVER =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0 Safari/537.36";
inline constexpr std::chrono::seconds FETCH_TIMEOUT{25};
inline constexpr std::size_t READ_CAP = 16777216;

// How fetch_task pauses between its two attempts (the clock's sleep unless a test gives another).
using PauseFunction = std::function<void(std::chrono::steady_clock::duration)>;

// Reads one task's page (at most two attempts, 0.8 s apart) and gives its task result: {url,
// status 200, gz} or {url, status, error}. Never raises for anything about the page.
Json fetch_task(HttpClient& client, const Json& task, const PauseFunction& pause = {});

// The part of a page between the task's two markers, both included; the whole page without a
// valid cut; empty without the start marker.
std::string shape(std::string_view text, const Json& cut);

} // namespace collector
