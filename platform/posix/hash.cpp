// platform/posix/hash.cpp - the digest provider over OpenSSL's EVP digests.
//
// An algorithm handle holds the fetched EVP_MD. A hash object lives in memory the caller
// supplies (HASH_OBJECT_LENGTH bytes) and holds the EVP_MD_CTX; its handle is the address of
// that memory. Statuses are errno values: ENOENT for an algorithm this library does not
// offer (MD2, and MD4 without the legacy provider), EINVAL for a bad handle, size or
// property, ENOMEM when the library cannot allocate, EIO when a digest step fails.
#include "platform/hash.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <openssl/evp.h>

const char *const HASH_PROP_OBJECT_LENGTH = "ObjectLength";
const char *const HASH_PROP_DIGEST_LENGTH = "HashDigestLength";

const char *const HASH_CALL_OPEN = "EVP_MD_fetch(NULL, name, NULL)";
// The object length is this layer's own record size: no library call is behind it.
const char *const HASH_CALL_OBJECT_LENGTH =
    "platform_hash_property(alg, HASH_PROP_OBJECT_LENGTH, out, out_size, result_size)";
const char *const HASH_CALL_DIGEST_LENGTH = "EVP_MD_get_size(md)";
const char *const HASH_CALL_CREATE = "EVP_DigestInit_ex(ctx, md, NULL)";
const char *const HASH_CALL_DATA = "EVP_DigestUpdate(ctx, data, length)";
const char *const HASH_CALL_FINISH = "EVP_DigestFinal_ex(ctx, digest, NULL)";

namespace
{

struct hash_alg {
    EVP_MD *md = nullptr;
};

// Laid out in the caller's memory.
struct hash_object {
    EVP_MD_CTX *ctx = nullptr;
    uint32_t flags = 0;
    uint32_t finished = 0; // a one-shot object was finished; it takes no more data
};

constexpr uint32_t HASH_OBJECT_LENGTH = sizeof(hash_object);
constexpr int CALL_COUNT = 7;

struct forced_failure {
    std::atomic<uint32_t> status{0};
    std::atomic<int> times{0};
};

forced_failure forced[CALL_COUNT];

// The forced status when the seam makes this call fail, else 0.
uint32_t forced_status(hash_call call)
{
    forced_failure &f = forced[static_cast<int>(call)];
    int left = f.times.load();
    while (left > 0) {
        if (f.times.compare_exchange_weak(left, left - 1))
            return f.status.load();
    }
    return 0;
}

} // namespace

uint32_t platform_hash_open(hash_alg_handle &alg, const char *name, uint32_t flags)
{
    alg = nullptr;
    hash_call call = (flags & HASH_REUSABLE_FLAG) ? hash_call::open_reusable : hash_call::open;
    if (uint32_t status = forced_status(call))
        return status;
    if (!name)
        return EINVAL;
    hash_alg *a = new (std::nothrow) hash_alg;
    if (!a)
        return ENOMEM;
    a->md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!a->md) {
        delete a;
        return ENOENT;
    }
    alg = a;
    return 0;
}

uint32_t platform_hash_property(hash_alg_handle alg, const char *property, uint8_t *out,
                                uint32_t out_size, uint32_t &result_size)
{
    result_size = 0;
    if (!alg || !property || !out || out_size < sizeof(uint32_t))
        return EINVAL;
    uint32_t value = 0;
    if (strcmp(property, HASH_PROP_OBJECT_LENGTH) == 0) {
        if (uint32_t status = forced_status(hash_call::object_length))
            return status;
        value = HASH_OBJECT_LENGTH;
    } else if (strcmp(property, HASH_PROP_DIGEST_LENGTH) == 0) {
        if (uint32_t status = forced_status(hash_call::digest_length))
            return status;
        int size = EVP_MD_get_size(static_cast<hash_alg *>(alg)->md);
        if (size <= 0)
            return EINVAL;
        value = static_cast<uint32_t>(size);
    } else {
        return EINVAL;
    }
    memcpy(out, &value, sizeof value);
    result_size = sizeof value;
    return 0;
}

uint32_t platform_hash_create(hash_alg_handle alg, hash_obj_handle &obj, uint8_t *object,
                              uint32_t object_length, uint32_t flags)
{
    obj = nullptr;
    if (uint32_t status = forced_status(hash_call::create))
        return status;
    if (!alg || !object || object_length < HASH_OBJECT_LENGTH)
        return EINVAL;
    hash_object h;
    h.flags = flags;
    h.ctx = EVP_MD_CTX_new();
    if (!h.ctx)
        return ENOMEM;
    if (EVP_DigestInit_ex(h.ctx, static_cast<hash_alg *>(alg)->md, nullptr) != 1) {
        EVP_MD_CTX_free(h.ctx);
        return EIO;
    }
    memcpy(object, &h, sizeof h);
    obj = object;
    return 0;
}

uint32_t platform_hash_data(hash_obj_handle obj, const uint8_t *data, uint32_t length)
{
    if (uint32_t status = forced_status(hash_call::data))
        return status;
    if (!obj || (!data && length))
        return EINVAL;
    hash_object h;
    memcpy(&h, obj, sizeof h);
    if (!h.ctx || h.finished)
        return EINVAL;
    if (EVP_DigestUpdate(h.ctx, data, length) != 1)
        return EIO;
    return 0;
}

// A reusable object starts over after each digest; a one-shot object is done.
uint32_t platform_hash_finish(hash_obj_handle obj, uint8_t *digest, uint32_t digest_length)
{
    if (uint32_t status = forced_status(hash_call::finish))
        return status;
    if (!obj || !digest)
        return EINVAL;
    hash_object h;
    memcpy(&h, obj, sizeof h);
    if (!h.ctx || h.finished)
        return EINVAL;
    int size = EVP_MD_CTX_get_size(h.ctx);
    if (size <= 0 || digest_length != static_cast<uint32_t>(size))
        return EINVAL;
    if (EVP_DigestFinal_ex(h.ctx, digest, nullptr) != 1)
        return EIO;
    if (h.flags & HASH_REUSABLE_FLAG) {
        if (EVP_DigestInit_ex(h.ctx, nullptr, nullptr) != 1)
            return EIO;
        return 0;
    }
    h.finished = 1;
    memcpy(obj, &h, sizeof h);
    return 0;
}

uint32_t platform_hash_destroy(hash_obj_handle obj)
{
    if (!obj)
        return EINVAL;
    hash_object h;
    memcpy(&h, obj, sizeof h);
    EVP_MD_CTX_free(h.ctx);
    memset(obj, 0, sizeof h);
    return 0;
}

uint32_t platform_hash_close(hash_alg_handle alg)
{
    if (!alg)
        return EINVAL;
    hash_alg *a = static_cast<hash_alg *>(alg);
    EVP_MD_free(a->md);
    delete a;
    return 0;
}

void platform_hash_fail(hash_call call, uint32_t status, int times)
{
    forced_failure &f = forced[static_cast<int>(call)];
    f.status = status;
    f.times = times;
}

void platform_hash_fail_clear()
{
    for (forced_failure &f : forced) {
        f.status = 0;
        f.times = 0;
    }
}
