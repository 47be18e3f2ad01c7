// platform/hash.h - message digests in the shape of a provider/object interface:
// open an algorithm by name, ask it for its object and digest sizes, create hash objects
// in memory the caller supplies, feed them, finish them, destroy them, close the algorithm.
//
// Every call returns a status: 0 for success, a non-zero platform status otherwise.
#pragma once

#include <cstdint>

using hash_alg_handle = void *;
using hash_obj_handle = void *;

constexpr uint32_t HASH_REUSABLE_FLAG = 0x20;

// Property names a provider answers.
extern const char *const HASH_PROP_OBJECT_LENGTH; // "ObjectLength"
extern const char *const HASH_PROP_DIGEST_LENGTH; // "HashDigestLength"

// The provider call behind each operation, as error reports print it.
extern const char *const HASH_CALL_OPEN;          // platform_hash_open()
extern const char *const HASH_CALL_OBJECT_LENGTH; // platform_hash_property(HASH_PROP_OBJECT_LENGTH)
extern const char *const HASH_CALL_DIGEST_LENGTH; // platform_hash_property(HASH_PROP_DIGEST_LENGTH)
extern const char *const HASH_CALL_CREATE;        // platform_hash_create()
extern const char *const HASH_CALL_DATA;          // platform_hash_data()
extern const char *const HASH_CALL_FINISH;        // platform_hash_finish()

uint32_t platform_hash_open(hash_alg_handle &alg, const char *name, uint32_t flags);
uint32_t platform_hash_property(hash_alg_handle alg, const char *property, uint8_t *out,
                                uint32_t out_size, uint32_t &result_size);
uint32_t platform_hash_create(hash_alg_handle alg, hash_obj_handle &obj, uint8_t *object,
                              uint32_t object_length, uint32_t flags);
uint32_t platform_hash_data(hash_obj_handle obj, const uint8_t *data, uint32_t length);
uint32_t platform_hash_finish(hash_obj_handle obj, uint8_t *digest, uint32_t digest_length);
uint32_t platform_hash_destroy(hash_obj_handle obj);
uint32_t platform_hash_close(hash_alg_handle alg);

// Test seam: makes the given call fail with status on its next occurrence(s).
enum class hash_call { open, open_reusable, object_length, digest_length, create, data, finish };
void platform_hash_fail(hash_call call, uint32_t status, int times = 1);
void platform_hash_fail_clear();
