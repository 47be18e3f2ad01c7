// crypto/digest.cpp - the handshake's digests and Base64, by libcrypto.
#include "crypto/digest.h"

#include <atomic>
#include <climits>

#include <openssl/evp.h>

namespace
{

std::atomic<int> failures_to_force{0};

// Takes one forced failure if any is left. A failed exchange reloads left, so concurrent digests
// neither take the same one nor push the count below zero.
bool forced_failure()
{
    int left = failures_to_force.load();
    while (left > 0) {
        if (failures_to_force.compare_exchange_weak(left, left - 1))
            return true;
    }
    return false;
}

int one_shot(const EVP_MD *md, const uint8_t *data, uint64_t length, uint8_t *out,
             uint32_t expected)
{
    // Null data is accepted only with length 0. forced_failure() is tested last, so a call refused
    // for its arguments uses up no forced failure.
    if (!md || !out || (!data && length > 0) || forced_failure())
        return -1;
    unsigned int written = 0;
    if (EVP_Digest(data, static_cast<size_t>(length), out, &written, md, nullptr) != 1)
        return -1;
    return written == expected ? 0 : -1;
}

} // namespace

int sha1_digest(const uint8_t *data, uint64_t length, uint8_t out[SHA1_BYTES])
{
    return one_shot(EVP_sha1(), data, length, out, SHA1_BYTES);
}

int md5_digest(const uint8_t *data, uint64_t length, uint8_t out[MD5_BYTES])
{
    return one_shot(EVP_md5(), data, length, out, MD5_BYTES);
}

int64_t base64_encode(const uint8_t *in, int64_t length, char *out)
{
    if (!out)
        return 0;
    // EVP_EncodeBlock() takes an int; the handshake encodes 20 bytes.
    if (!in || length <= 0 || length > INT_MAX / 4 * 3) {
        out[0] = 0;
        return 0;
    }
    // The bound above keeps the result within int: 20 bytes become 7 groups, 28 characters plus
    // the NUL.
    return EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), in, static_cast<int>(length));
}

void digest_fail_next(int times)
{
    // Replaces any count still pending; a negative one becomes 0.
    failures_to_force = times > 0 ? times : 0;
}
