// bench/loadgen/record_stream.cpp - fills and checks the benchmark record stream.
#include "bench/loadgen/record_stream.h"

#include <cstring>

uint8_t record_stream::byte_at(uint64_t b)
{
    uint64_t value = b / RECORD;
    return uint8_t(value >> (8 * (b % 8)));
}

void record_stream::fill(uint64_t off, uint8_t *dst, size_t len, uint64_t mask64)
{
    size_t i = 0;
    // Head up to the next word boundary of the stream, byte by byte.
    while (i < len && (off + i) % 8 != 0) {
        dst[i] = byte_at(off + i) ^ uint8_t(mask64 >> (8 * (i % 8)));
        i++;
    }
    // The mask is applied by payload index, the words by stream offset: rotate the mask so
    // its phase matches the words written from here on.
    unsigned shift = unsigned(i % 8) * 8;
    uint64_t mask = shift ? (mask64 >> shift) | (mask64 << (64 - shift)) : mask64;
    for (; i + 8 <= len; i += 8) {
        uint64_t word = ((off + i) / RECORD) ^ mask;
        std::memcpy(dst + i, &word, 8);
    }
    for (; i < len; i++)
        dst[i] = byte_at(off + i) ^ uint8_t(mask64 >> (8 * (i % 8)));
}

int record_check::check(const uint8_t *src, size_t len)
{
    if (bad) {
        offset += len;
        return -1;
    }
    size_t i = 0;
    while (i < len && (offset + i) % 8 != 0) {
        if (src[i] != record_stream::byte_at(offset + i))
            goto mismatch;
        i++;
    }
    // Whole records first: eight words that must all equal the record number, compared
    // without a branch per word so the loop vectorises.
    while (i < len && (offset + i) % record_stream::RECORD != 0 && i + 8 <= len) {
        uint64_t word;
        std::memcpy(&word, src + i, 8);
        if (word != (offset + i) / record_stream::RECORD)
            goto mismatch;
        i += 8;
    }
    for (; i + record_stream::RECORD <= len; i += record_stream::RECORD) {
        uint64_t value = (offset + i) / record_stream::RECORD;
        uint64_t diff = 0;
        for (size_t w = 0; w < record_stream::RECORD; w += 8) {
            uint64_t word;
            std::memcpy(&word, src + i + w, 8);
            diff |= word ^ value;
        }
        if (diff)
            goto mismatch;
    }
    for (; i < len; i++)
        if (src[i] != record_stream::byte_at(offset + i))
            goto mismatch;
    offset += len;
    return 0;

mismatch:
    // Find the exact byte for the report.
    for (size_t j = 0; j < len; j++) {
        if (src[j] != record_stream::byte_at(offset + j)) {
            bad_offset = offset + j;
            break;
        }
    }
    bad = 1;
    offset += len;
    return -1;
}
