// bench/loadgen/selftest.cpp - proves that the record check catches what it must, so a
// "verified=ok" means something: a stream read back in pieces split at every offset
// passes, and a dropped byte, a repeated record, a changed byte and a masked stream left
// unmasked all fail where they happened.
#include "bench/loadgen/scenario.h"

#include <cstdio>
#include <vector>

namespace
{

// Checks `data` fed in two pieces split at `split`; returns the check's state.
record_check feed(const std::vector<uint8_t> &data, size_t split)
{
    record_check c;
    c.check(data.data(), split);
    c.check(data.data() + split, data.size() - split);
    return c;
}

} // namespace

int run_selftest(const options &)
{
    int failures = 0;
    auto expect = [&](bool ok, const char *what) {
        if (!ok) {
            std::printf("selftest: FAILED %s\n", what);
            failures++;
        }
    };
    const size_t n = 3 * record_stream::RECORD + 21;
    std::vector<uint8_t> good(n);
    // Written from an odd offset in odd pieces, as a relay may re-block the stream.
    for (size_t at = 0; at < n;) {
        size_t len = at + 13 <= n ? 13 : n - at;
        record_stream::fill(at, good.data() + at, len, 0);
        at += len;
    }
    bool all_splits = true;
    for (size_t split = 0; split <= n; split++) {
        record_check c = feed(good, split);
        all_splits = all_splits && !c.bad && c.offset == n;
    }
    expect(all_splits, "intact stream split at every offset");

    // A lost byte shows where the stream's next differing byte slides into its place:
    // within the same 8-byte word.
    std::vector<uint8_t> dropped = good;
    dropped.erase(dropped.begin() + 100);
    record_check lost = feed(dropped, 50);
    expect(lost.bad && lost.bad_offset >= 100 && lost.bad_offset < 104, "dropped byte found");

    std::vector<uint8_t> repeated(good.begin(), good.begin() + 2 * record_stream::RECORD);
    repeated.insert(repeated.end(), good.begin() + record_stream::RECORD,
                    good.begin() + 2 * record_stream::RECORD);
    expect(feed(repeated, 7).bad_offset == 2 * record_stream::RECORD, "repeated record found");

    std::vector<uint8_t> changed = good;
    changed[n - 1] ^= 0x01;
    expect(feed(changed, n / 2).bad_offset == n - 1, "changed last byte found");

    // A masked payload unmasks to the stream; left masked it fails at once.
    const uint64_t mask = 0xa1b2c3d4a1b2c3d4ull;
    std::vector<uint8_t> masked(n);
    record_stream::fill(5, masked.data(), n, mask);
    for (size_t i = 0; i < n; i++)
        masked[i] ^= uint8_t(mask >> (8 * (i % 8)));
    record_check from5;
    from5.offset = 5;
    from5.check(masked.data(), n);
    expect(!from5.bad, "masked fill unmasks to the stream");
    record_stream::fill(0, masked.data(), n, mask);
    expect(feed(masked, 0).bad_offset == 0, "masked bytes taken as they are fail");

    std::printf("scenario=selftest checks=6 failed=%d verified=%s\n", failures,
                failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
