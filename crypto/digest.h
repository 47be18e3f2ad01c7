// crypto/digest.h - the one-shot digests and the Base64 text of the WebSocket opening
// handshake: SHA-1 for version 13's accept value, MD5 for draft-76's proof.
#pragma once

#include <cstdint>

constexpr uint32_t SHA1_BYTES = 20;
constexpr uint32_t MD5_BYTES = 16;

// The digest of length bytes at data into out: 0, or -1 when the library refuses (an
// algorithm a FIPS-only configuration leaves out, no memory).
int sha1_digest(const uint8_t *data, uint64_t length, uint8_t out[SHA1_BYTES]);
int md5_digest(const uint8_t *data, uint64_t length, uint8_t out[MD5_BYTES]);

// RFC 4648 Base64 of length bytes into out (4 * ceil(length / 3) + 1 bytes); characters
// written before the NUL, 0 for a length of 0 or less.
int64_t base64_encode(const uint8_t *in, int64_t length, char *out);

// Test seam: the next `times` digests fail as a refusing library would.
void digest_fail_next(int times);
