// crypto/crypt.h - G_CRYPT: a set of hash objects of one algorithm in one allocation.
//
// init() opens the algorithm and creates the objects, update() feeds one, finish() writes
// every digest to txt_hashes[i] (txt_length bytes each), release() wipes and frees it all.
#pragma once

#include <cstdint>

#include "platform/hash.h"

// Platform names of the hash algorithms, indexed by alg_id.
extern const char *const G_CRYPT_ALG_ID[7];
constexpr uint32_t G_CRYPT_MD5 = 2;
constexpr uint32_t G_CRYPT_SHA1 = 3;
constexpr uint32_t G_CRYPT_IDLE_ALG = 32772; // alg_id while idle

class G_CRYPT
{
  public:
    uint64_t all_length = 0;     // bytes of the one block init() allocates
    uint64_t ptr_length = 0;     // bytes of the digest-pointer table
    uint64_t txt_length_all = 0; // bytes of the digest area
    uint32_t obj_length = 0;     // bytes of one hash object
    hash_obj_handle *ctx = nullptr;
    hash_alg_handle h_prov = nullptr;
    uint32_t flags = 0;
    uint8_t ready = 0;
    uint32_t alg_id = G_CRYPT_IDLE_ALG;
    uint8_t **txt_hashes = nullptr; // also the start of the block
    uint32_t txt_length = 0;        // digest bytes
    uint64_t hash_count = 0;

    G_CRYPT() = default;
    ~G_CRYPT();
    G_CRYPT(const G_CRYPT &) = delete;
    G_CRYPT &operator=(const G_CRYPT &) = delete;

    // 0, or the failing status (reported).
    uint32_t init(uint32_t alg_id);
    uint32_t update(uint64_t index, const void *data, uint64_t length);
    uint32_t finish();
    // Any state, any number of times.
    void release();
};
