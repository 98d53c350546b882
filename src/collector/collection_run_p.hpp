#pragma once

// The reading of one /agent/v1/next reply, apart from the run that acts on it, so that a fuzz
// target can feed it the server's bytes. Private to the collector unit.

#include <string>
#include <vector>

#include "collector/json.hpp"

namespace collector::detail {

// What one reply asks of the run; the first test that matches decides.
struct NextStep
{
    enum class Kind {
        wait,    // wait `seconds` (1..30), then send the same body again
        retry,   // busy before the server gave a run id: report "info" `text`, wait `seconds` (5..120), again
        end,     // the run ends with `outcome` (status, ok, message; summary, handed and receipt when `done`)
        round,   // a round: `run_id`, `round` (0..10000) and the tasks that are objects, in order
        unknown, // nothing the run knows: "서버 응답을 알아보지 못했습니다."
    };

    Kind kind = Kind::unknown;
    long long seconds = 0;
    std::string text;
    Json outcome;
    bool done = false;
    std::string run_id;
    long long round = 0;
    std::vector<Json> tasks;
};

// `run_known`: the server has already given this run an id. Reads only; never raises but for
// memory.
NextStep next_step(const Json& reply, bool run_known);

} // namespace collector::detail
