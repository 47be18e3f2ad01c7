// crypto/crypt.cpp - G_CRYPT over the platform's digest provider.
//
// One heap block holds, in order: the digest-pointer table (txt_hashes), the object-handle
// table (ctx), the hash objects, then the digests. One allocation and one free per
// handshake, and the wipe before the free takes the hash states and digests with it.
#include "crypto/crypt.h"

#include "console/console.h"
#include "platform/memory.h"

#include <cstring>

const char *const G_CRYPT_ALG_ID[7] = {"MD2", "MD4", "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

namespace
{

constexpr uint32_t DIGEST_LENGTH_UNKNOWN = 256; // digest bytes when the provider won't say
constexpr uint64_t TABLE_ENTRY = 8;             // bytes of a digest pointer or a handle

} // namespace

G_CRYPT::~G_CRYPT()
{
    release();
}

uint32_t G_CRYPT::init(uint32_t id)
{
    release();
    flags = HASH_REUSABLE_FLAG;
    alg_id = id;
    hash_count = 1;

    // Some providers refuse reusable objects; one-shot objects serve a handshake as well.
    uint32_t status = platform_hash_open(h_prov, G_CRYPT_ALG_ID[alg_id], flags);
    if (status != 0) {
        flags &= ~HASH_REUSABLE_FLAG;
        status = platform_hash_open(h_prov, G_CRYPT_ALG_ID[alg_id], flags);
    }
    if (status != 0)
        return print_error(status, HASH_CALL_OPEN);

    obj_length = 0;
    uint32_t result_size = 0;
    status = platform_hash_property(h_prov, HASH_PROP_OBJECT_LENGTH,
                                    reinterpret_cast<uint8_t *>(&obj_length), sizeof obj_length,
                                    result_size);
    if (status != 0)
        return print_error(status, HASH_CALL_OBJECT_LENGTH);

    status = platform_hash_property(h_prov, HASH_PROP_DIGEST_LENGTH,
                                    reinterpret_cast<uint8_t *>(&txt_length), sizeof txt_length,
                                    result_size);
    if (status != 0) {
        print_error(status, HASH_CALL_DIGEST_LENGTH);
        txt_length = DIGEST_LENGTH_UNKNOWN;
    }

    txt_length_all = hash_count * txt_length;
    ptr_length = hash_count * TABLE_ENTRY;
    all_length = txt_length_all + 2 * TABLE_ENTRY * hash_count + hash_count * obj_length;

    txt_hashes = static_cast<uint8_t **>(platform_heap_alloc(all_length));
    if (!txt_hashes)
        return print_error(platform_memory_error(), MEMORY_CALL_HEAP);

    uint8_t *block = reinterpret_cast<uint8_t *>(txt_hashes);
    memset(block, 0, all_length);
    ctx = reinterpret_cast<hash_obj_handle *>(block + ptr_length);
    uint8_t *obj = block + 2 * TABLE_ENTRY * hash_count;

    for (uint64_t i = 0; i < hash_count; i++) {
        status = platform_hash_create(h_prov, ctx[i], obj + i * obj_length, obj_length, flags);
        if (status == 0)
            continue;
        print_error(status, HASH_CALL_CREATE);
        // Newest first; a cleared handle keeps release() from destroying it again.
        for (uint64_t j = i; j-- > 0;) {
            platform_hash_destroy(ctx[j]);
            ctx[j] = nullptr;
        }
        release();
        return status;
    }

    uint8_t *digest = obj + hash_count * obj_length;
    for (uint64_t i = 0; i < hash_count; i++, digest += txt_length)
        txt_hashes[i] = digest;
    ready = 1;
    return 0;
}

uint32_t G_CRYPT::update(uint64_t index, const void *data, uint64_t length)
{
    uint32_t status = platform_hash_data(ctx[index], static_cast<const uint8_t *>(data),
                                         static_cast<uint32_t>(length));
    if (status != 0)
        print_error(status, HASH_CALL_DATA);
    return status;
}

// Every object is finished even after a failure; only the first failure is reported.
uint32_t G_CRYPT::finish()
{
    uint32_t kept = 0;
    for (uint64_t i = 0; i < hash_count; i++) {
        uint32_t status = platform_hash_finish(ctx[i], txt_hashes[i], txt_length);
        if (status == 0 || kept != 0)
            continue;
        print_error(status, HASH_CALL_FINISH);
        kept = status;
    }
    return kept;
}

void G_CRYPT::release()
{
    ready = 0;
    if (ctx) {
        for (uint64_t i = 0; i < hash_count; i++) {
            if (ctx[i])
                platform_hash_destroy(ctx[i]);
        }
    }
    if (txt_hashes) {
        platform_wipe(txt_hashes, all_length);
        platform_heap_free(txt_hashes);
    }
    if (h_prov)
        platform_hash_close(h_prov);
    all_length = 0;
    ptr_length = 0;
    txt_length_all = 0;
    obj_length = 0;
    ctx = nullptr;
    h_prov = nullptr;
    flags = 0;
    ready = 0;
    txt_hashes = nullptr;
    txt_length = 0;
    hash_count = 0;
    alg_id = G_CRYPT_IDLE_ALG;
}
