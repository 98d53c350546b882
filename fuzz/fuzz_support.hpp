#pragma once

// Helpers shared by the fuzz targets.

#include <cmath>

#include "collector/json.hpp"

namespace fuzz_support {

// The value as the program's writer stores it: JSON has no infinity, so the reader's infinities
// (a number past a double's range) are written as null; everything else stays as it is.
inline collector::Json as_written(collector::Json value)
{
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return nullptr;
    if (value.is_structured())
        for (auto& member : value)
            member = as_written(std::move(member));
    return value;
}

inline bool has_line_break(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The task's state record as the schedule reads PowerShell's answer: one non-empty error text
// (always after a failed exit; on one line for an answer without the state script's lines);
// {exists false}; or exists true, mine a boolean and every other field a text of one line under a
// lower-case key without "=".
inline void check_task_record(const collector::Json& record, int exit_code)
{
    if (!record.is_object())
        __builtin_trap();
    if (auto error = record.find("error"); error != record.end()) {
        if (record.size() != 1 || !error->is_string() || error->get<std::string>().empty() ||
            (exit_code == 0 && has_line_break(error->get<std::string>())))
            __builtin_trap();
        return;
    }
    if (exit_code != 0)
        __builtin_trap();
    auto exists = record.find("exists");
    auto mine = record.find("mine");
    if (exists == record.end() || !exists->is_boolean())
        __builtin_trap();
    if (!exists->get<bool>()) {
        if (record.size() != 1)
            __builtin_trap();
        return;
    }
    if (mine == record.end() || !mine->is_boolean())
        __builtin_trap();
    for (const auto& [key, value] : record.items()) {
        if (key == "exists" || key == "mine")
            continue;
        if (!value.is_string() || has_line_break(key) || has_line_break(value.get<std::string>()) ||
            key.find('=') != std::string::npos)
            __builtin_trap();
        for (char c : key)
            if (c >= 'A' && c <= 'Z')
                __builtin_trap();
    }
}

} // namespace fuzz_support
