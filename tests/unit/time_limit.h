// tests/unit/time_limit.h - the one factor the unit tests' time limits scale by:
// POLYRELAY_TIME_SCALE (1 when unset or below 1), as in the end-to-end tests, for a
// machine known to be loaded (a sanitizer stage on shared cores). Only limits scale: a
// minimum a test expects to pass stays as it is.
#pragma once

#include <cstdlib>

inline double time_scale()
{
    const char *text = std::getenv("POLYRELAY_TIME_SCALE");
    const double factor = text ? std::atof(text) : 1.0;
    return factor > 1.0 ? factor : 1.0;
}

// A limit of ms milliseconds on an unloaded machine, stretched for this run.
inline int scaled_ms(int ms)
{
    return static_cast<int>(ms * time_scale());
}
