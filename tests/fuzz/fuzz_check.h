// tests/fuzz/fuzz_check.h - what every fuzz target shares: a check that aborts, so that
// libFuzzer keeps the input and the replay runner fails, and a reader that takes fields
// off the front of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline void fuzz_check(bool ok, const char *what)
{
    if (ok)
        return;
    fprintf(stderr, "fuzz property broken: %s\n", what);
    abort();
}

// Takes little-endian fields off the front of the input; past its end every field is 0.
struct fuzz_input {
    const uint8_t *data;
    size_t size;

    uint64_t take(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes && size > 0; ++i, ++data, --size)
            v |= uint64_t{*data} << (8 * i);
        return v;
    }
};
