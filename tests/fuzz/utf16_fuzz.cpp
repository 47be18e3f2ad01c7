// Fuzz target for utf16_to_utf8(): arbitrary UTF-16 names, up to lengths whose UTF-8 form
// no longer fits the 65536-byte buffer.
//
// Input: bytes 0-1 give the name's length in code units; the rest are code units
// (little-endian), repeated to that length. The name with its terminator and the output
// buffer are exact heap allocations, so AddressSanitizer flags any access outside them.
// The output is compared with a second conversion made unit by unit into an unbounded
// string: equal when it fits, else the result is 0 and the buffer holds a 0-terminated
// prefix of it.
#include "fuzz_check.h"
#include "tls/tls.h"

#include <cstring>
#include <memory>
#include <string>

namespace
{

constexpr size_t OUTPUT_SIZE = 65536;

void put(std::string &out, uint32_t c, int bytes)
{
    static constexpr uint8_t lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    if (bytes == 1) {
        out += static_cast<char>(c);
        return;
    }
    out += static_cast<char>(lead[bytes] | (c >> (6 * (bytes - 1))));
    for (int i = bytes - 2; i >= 0; --i)
        out += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
}

// The UTF-8 form of src: pairs joined, a lone low surrogate dropped, a lone high
// surrogate written as if its low half were 0, one cut off by the terminator dropped.
std::string convert(const char16_t *src)
{
    std::string out;
    for (size_t i = 0; src[i] != 0; ++i) {
        const uint32_t w = src[i];
        const bool high = w >= 0xD800 && w <= 0xDBFF;
        const bool low = w >= 0xDC00 && w <= 0xDFFF;
        if (low)
            continue;
        if (!high) {
            put(out, w, w < 0x80 ? 1 : w < 0x800 ? 2 : 3);
            continue;
        }
        const uint32_t v = src[i + 1];
        if (v == 0)
            break;
        uint32_t c = 0x10000 + ((w & 0x3FF) << 10);
        if (v >= 0xDC00 && v <= 0xDFFF) {
            c += v & 0x3FF;
            ++i;
        }
        put(out, c, 4);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    const size_t units = in.take(2) % 32768; // three bytes a unit reach past the buffer
    const size_t given = in.size / 2;
    auto src = std::make_unique<char16_t[]>(units + 1);
    for (size_t i = 0; i < units; ++i) {
        const size_t k = given ? (i % given) * 2 : 0;
        src[i] = given ? static_cast<char16_t>(in.data[k] | in.data[k + 1] << 8) : u'a';
    }
    src[units] = 0;

    auto dst = std::make_unique<char[]>(OUTPUT_SIZE);
    memset(dst.get(), 0x5A, OUTPUT_SIZE); // the result must bring its own terminator
    const uint64_t n = utf16_to_utf8(dst.get(), src.get());
    const std::string want = convert(src.get());

    const size_t text = strnlen(dst.get(), OUTPUT_SIZE);
    fuzz_check(text < OUTPUT_SIZE, "output without its terminator");
    if (want.size() < OUTPUT_SIZE) {
        fuzz_check(n == want.size(), "result is not the UTF-8 length");
        fuzz_check(text == want.size() && memcmp(dst.get(), want.data(), text) == 0,
                   "output differs from the UTF-8 form");
        return 0;
    }
    fuzz_check(n == 0, "text too long for the buffer reported as converted");
    fuzz_check(memcmp(dst.get(), want.data(), text) == 0, "truncated output is no prefix");
    return 0;
}
