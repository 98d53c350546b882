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

} // namespace fuzz_support
