// bench/loadgen/record_stream.h - the byte stream a benchmark sender writes and its
// receivers check.
//
// The stream is a run of 64-byte records; every 8-byte little-endian word of record k
// holds k. A byte at stream offset b is therefore known from b alone, so a receiver checks
// every byte it gets in order without keeping a copy of what was sent, and a lost,
// repeated or reordered byte shows as a mismatch at the first byte that differs. Record
// boundaries are independent of message boundaries: a relay may re-block the stream.
#pragma once

#include <cstddef>
#include <cstdint>

class record_stream
{
  public:
    static constexpr size_t RECORD = 64; // bytes per record

    // Writes len stream bytes starting at stream offset off into dst, each XORed with the
    // byte of mask64 at its index modulo 8 (a WebSocket client's 4-byte key repeated
    // twice; 0 for no mask). The mask phase starts at dst[0].
    static void fill(uint64_t off, uint8_t *dst, size_t len, uint64_t mask64);

    // The expected byte at stream offset b.
    static uint8_t byte_at(uint64_t b);
};

// The receiving side: checks the bytes of one stream in arrival order.
class record_check
{
  public:
    // Checks the next len bytes. 0 while every byte matched, -1 from the first mismatch
    // on (bad_offset then holds its stream offset; later calls only count).
    int check(const uint8_t *src, size_t len);

    uint64_t offset = 0;              // stream bytes received so far
    uint64_t bad_offset = UINT64_MAX; // first mismatching stream offset, if any
    uint8_t bad = 0;                  // set once a mismatch was seen
};
