// platform/win32/hash.cpp - the digest provider over CNG (bcrypt).
//
// The calls map one to one onto BCryptOpenAlgorithmProvider, BCryptGetProperty,
// BCryptCreateHash, BCryptHashData, BCryptFinishHash, BCryptDestroyHash and
// BCryptCloseAlgorithmProvider; statuses are their NTSTATUS values. Algorithm and
// property names arrive as ASCII and are widened for CNG.
#include "platform/hash.h"

#include <atomic>
#include <cstring>

#include <windows.h>

#include <bcrypt.h>

// These names serve twice: platform_hash_property() compares against them to choose a forced
// failure, then widens them and passes them to CNG, so they must stay equal to CNG's own property
// strings.
const char *const HASH_PROP_OBJECT_LENGTH = "ObjectLength";
const char *const HASH_PROP_DIGEST_LENGTH = "HashDigestLength";

const char *const HASH_CALL_OPEN =
    "BCryptOpenAlgorithmProvider(&h_prov, G_CRYPT_ALG_ID[alg_id], NULL, flags)";
const char *const HASH_CALL_OBJECT_LENGTH =
    "BCryptGetProperty(h_prov, BCRYPT_OBJECT_LENGTH, (uint8_t *)&obj_length_all, "
    "obj_length_size, &obj_length_size, 0)";
const char *const HASH_CALL_DIGEST_LENGTH =
    "BCryptGetProperty(h_prov, BCRYPT_HASH_LENGTH, (uint8_t *)&txt_length, txt_length_size, "
    "&txt_length_size, 0)";
const char *const HASH_CALL_CREATE =
    "BCryptCreateHash(h_prov, &ctx[i], &obj[i * obj_length], obj_length, NULL, 0, flags)";
const char *const HASH_CALL_DATA = "BCryptHashData(ctx[index], data, (ULONG)length, 0)";
const char *const HASH_CALL_FINISH = "BCryptFinishHash(ctx[i], txt_hashes[i], txt_length, 0)";

// Callers' flags go to CNG unchanged, so both constants must be the same bit.
static_assert(HASH_REUSABLE_FLAG == BCRYPT_HASH_REUSABLE_FLAG);

namespace
{

constexpr uint32_t STATUS_INVALID = 0xC000000D;        // STATUS_INVALID_PARAMETER
constexpr uint32_t STATUS_HANDLE_INVALID = 0xC0000008; // STATUS_INVALID_HANDLE
// One slot for each hash_call, whose value is used directly as an index into forced; a new call
// needs this raised.
constexpr int CALL_COUNT = 7;
constexpr size_t NAME_MAX_LENGTH = 63;

struct forced_failure {
    std::atomic<uint32_t> status{0};
    std::atomic<int> times{0};
};

forced_failure forced[CALL_COUNT];

// Uses up one forced failure of this call and returns its status, or 0 when none is left. A failed
// exchange reloads left, so threads racing for the last failure never take the count below zero:
// with times at 2 and three callers, two get the status and the third goes on to the real call.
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

// The one-shot hash objects that are alive, and whether each was finished. CNG leaves a
// finished one-shot object undefined (Wine's bcrypt even hashes on with it); here it takes
// no more data and no second finish, as with the OpenSSL backend.
struct one_shot {
    void *handle = nullptr;
    bool finished = false;
};
constexpr int MAX_ONE_SHOT = 256;
// A null handle marks a free slot, so looking up nullptr finds room for a new object.
one_shot one_shots[MAX_ONE_SHOT];
SRWLOCK one_shots_lock = SRWLOCK_INIT;

// Runs f on the record of handle (null when handle is no one-shot object) under the lock.
template <typename F> auto with_one_shot(void *handle, F f)
{
    AcquireSRWLockExclusive(&one_shots_lock);
    one_shot *found = nullptr;
    for (one_shot &o : one_shots) {
        if (o.handle == handle) {
            found = &o;
            break;
        }
    }
    auto result = f(found);
    ReleaseSRWLockExclusive(&one_shots_lock);
    return result;
}

// An ASCII name as CNG's wide string; false when it is too long or not ASCII.
bool widen(const char *name, wchar_t (&out)[NAME_MAX_LENGTH + 1])
{
    // At most 63 characters fit, as the buffer's last element is kept for the terminator.
    size_t n = strlen(name);
    if (n > NAME_MAX_LENGTH)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80)
            return false;
        out[i] = c;
    }
    out[n] = L'\0';
    return true;
}

// Keeps the bits of the signed status: -1073741811 becomes 0xC000000D.
uint32_t status_of(NTSTATUS s)
{
    return static_cast<uint32_t>(s);
}

} // namespace

uint32_t platform_hash_open(hash_alg_handle &alg, const char *name, uint32_t flags)
{
    alg = nullptr;
    // Reusable and one-shot opens have separate failure counters, so a test can fail one and leave
    // the other working.
    hash_call call = (flags & HASH_REUSABLE_FLAG) ? hash_call::open_reusable : hash_call::open;
    if (uint32_t status = forced_status(call))
        return status;
    wchar_t wide[NAME_MAX_LENGTH + 1];
    if (!name || !widen(name, wide))
        return STATUS_INVALID;
    BCRYPT_ALG_HANDLE h = nullptr;
    NTSTATUS s = BCryptOpenAlgorithmProvider(&h, wide, nullptr, flags);
    if (s != 0)
        return status_of(s);
    alg = h;
    return 0;
}

uint32_t platform_hash_property(hash_alg_handle alg, const char *property, uint8_t *out,
                                uint32_t out_size, uint32_t &result_size)
{
    result_size = 0;
    if (!alg || !property || !out)
        return STATUS_INVALID;
    // Any other property name goes straight to CNG and has no forced failure.
    if (strcmp(property, HASH_PROP_OBJECT_LENGTH) == 0) {
        if (uint32_t status = forced_status(hash_call::object_length))
            return status;
    } else if (strcmp(property, HASH_PROP_DIGEST_LENGTH) == 0) {
        if (uint32_t status = forced_status(hash_call::digest_length))
            return status;
    }
    wchar_t wide[NAME_MAX_LENGTH + 1];
    if (!widen(property, wide))
        return STATUS_INVALID;
    ULONG got = 0;
    NTSTATUS s = BCryptGetProperty(static_cast<BCRYPT_HANDLE>(alg), wide, out, out_size, &got, 0);
    if (s != 0)
        return status_of(s);
    result_size = got;
    return 0;
}

// CNG keeps the hash state in the caller's object buffer, which must therefore stay allocated
// until platform_hash_destroy(). Only one-shot objects are recorded; a reusable one can be
// finished and fed again, so it needs no finished mark.
uint32_t platform_hash_create(hash_alg_handle alg, hash_obj_handle &obj, uint8_t *object,
                              uint32_t object_length, uint32_t flags)
{
    obj = nullptr;
    if (uint32_t status = forced_status(hash_call::create))
        return status;
    if (!alg || !object)
        return STATUS_INVALID;
    BCRYPT_HASH_HANDLE h = nullptr;
    NTSTATUS s = BCryptCreateHash(static_cast<BCRYPT_ALG_HANDLE>(alg), &h, object, object_length,
                                  nullptr, 0, flags);
    if (s != 0)
        return status_of(s);
    if (!(flags & HASH_REUSABLE_FLAG)) {
        bool kept = with_one_shot(nullptr, [&](one_shot *free_slot) {
            if (free_slot)
                *free_slot = one_shot{h, false};
            return free_slot != nullptr;
        });
        // With 256 one-shot objects alive, the next cannot be tracked. It is destroyed again,
        // because without a record its finish could not be enforced.
        if (!kept) {
            BCryptDestroyHash(h);
            return static_cast<uint32_t>(STATUS_NO_MEMORY);
        }
    }
    obj = h;
    return 0;
}

uint32_t platform_hash_data(hash_obj_handle obj, const uint8_t *data, uint32_t length)
{
    if (uint32_t status = forced_status(hash_call::data))
        return status;
    // Null data is accepted when length is 0.
    if (!obj || (!data && length))
        return STATUS_INVALID;
    // A reusable object has no record, so o is null and the call goes through to CNG.
    if (with_one_shot(obj, [](one_shot *o) { return o && o->finished; }))
        return STATUS_HANDLE_INVALID;
    return status_of(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(obj),
                                    const_cast<uint8_t *>(data), length, 0));
}

uint32_t platform_hash_finish(hash_obj_handle obj, uint8_t *digest, uint32_t digest_length)
{
    if (uint32_t status = forced_status(hash_call::finish))
        return status;
    if (!obj || !digest)
        return STATUS_INVALID;
    if (with_one_shot(obj, [](one_shot *o) { return o && o->finished; }))
        return STATUS_HANDLE_INVALID;
    NTSTATUS s = BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(obj), digest, digest_length, 0);
    // Marked only on success, so a failed finish does not by itself block later calls on the
    // object.
    if (s == 0)
        with_one_shot(obj, [](one_shot *o) {
            if (o)
                o->finished = true;
            return 0;
        });
    return status_of(s);
}

uint32_t platform_hash_destroy(hash_obj_handle obj)
{
    if (!obj)
        return STATUS_INVALID;
    // The record goes before the object does. Once CNG frees the handle, another thread may be
    // given the same value, and clearing afterwards could wipe that new object's record.
    with_one_shot(obj, [](one_shot *o) {
        if (o)
            *o = one_shot();
        return 0;
    });
    return status_of(BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(obj)));
}

uint32_t platform_hash_close(hash_alg_handle alg)
{
    if (!alg)
        return STATUS_INVALID;
    return status_of(BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(alg), 0));
}

void platform_hash_fail(hash_call call, uint32_t status, int times)
{
    forced_failure &f = forced[static_cast<int>(call)];
    // The status is stored before the count, so a call that sees the new count also reads the
    // status belonging to it.
    f.status = status;
    f.times = times;
}

// Returns every call to its real behaviour, including failures armed but not yet used up.
void platform_hash_fail_clear()
{
    for (forced_failure &f : forced) {
        f.status = 0;
        f.times = 0;
    }
}
