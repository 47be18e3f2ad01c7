// Every provider failure prints its report on standard output and leaves the instance in
// the state the next init() or release() expects; the reusable flag falls back.
#include "crypto/crypt.h"

#include "platform/memory.h"
#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace
{

// Makes chosen provider and memory calls fail and checks what a G_CRYPT instance returns, prints
// on standard error and keeps open. The fixture clears the forced failures around each test, a
// test then arms one and calls init(), update() or finish(), and error_report() builds the text
// that must appear. It asks the platform for the message, so the tests do not depend on the
// system's wording. Several tests go on with the same instance afterwards, to show that it can
// still be used or released.
std::string error_report(uint32_t code, const char *text)
{
    char *system_text = platform_error_text(code);
    std::string s = std::string(text) + "\n   ^ERROR: " + std::to_string(code) + ", " +
                    (system_text ? system_text : "(null)");
    // The message has been copied into s by now, so it can be given back.
    platform_free_error_text(system_text);
    return s;
}

// gtest builds a new fixture for each test, so no test sees an instance that another has used.
class CryptFailure : public ::testing::Test
{
  protected:
    G_CRYPT c;

    void SetUp() override
    {
        // Forced failures live outside the fixture. One left over from a test that stopped early
        // would otherwise strike the first matching call of the next test, which is why they are
        // cleared both before and after.
        platform_hash_fail_clear();
        platform_memory_fail_clear();
    }
    void TearDown() override
    {
        platform_hash_fail_clear();
        platform_memory_fail_clear();
    }
};

// What a failed init() leaves behind, judged by h_prov: with provider the handle is still open,
// with nothing it is null again.
enum class left_open { nothing, provider, ready };

// One forced failure: the call that fails, how often and with which status, then the call text the
// report must show and the state that must remain.
struct init_failure {
    const char *what;
    hash_call call;
    int times;
    uint32_t status;
    const char *text;
    left_open state;
};

// The point of failure decides what stays: when the object length cannot be read the provider
// remains open, but when the object cannot be created it is closed again.
const init_failure init_failures[] = {
    {"open with and without the flag", hash_call::open_reusable, 1, EACCES, HASH_CALL_OPEN,
     left_open::nothing},
    {"object length", hash_call::object_length, 1, EIO, HASH_CALL_OBJECT_LENGTH,
     left_open::provider},
    {"object creation", hash_call::create, 1, ENOMEM, HASH_CALL_CREATE, left_open::nothing},
};

TEST_F(CryptFailure, InitFailuresReportAndLeaveTheirState)
{
    for (const init_failure &f : init_failures) {
        SCOPED_TRACE(f.what);
        // The fixture clears only around the whole test, so each row has to drop what the row
        // before may have left armed.
        platform_hash_fail_clear();
        platform_hash_fail(f.call, f.status, f.times);
        // init() tries to open with the reusable flag and then without it. Failing only the first
        // try would let the second succeed, so this row has to fail both.
        if (f.call == hash_call::open_reusable)
            platform_hash_fail(hash_call::open, f.status);

        testing::internal::CaptureStderr();
        uint32_t status = c.init(G_CRYPT_SHA1);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, f.status);
        // The comparison is exact, so the row with two failed opens must still print a single
        // report.
        EXPECT_EQ(out, error_report(f.status, f.text));
        EXPECT_EQ(c.ready, 0);
        EXPECT_EQ(c.txt_hashes, nullptr);
        EXPECT_EQ(c.ctx, nullptr);
        if (f.state == left_open::provider)
            EXPECT_NE(c.h_prov, nullptr);
        else
            EXPECT_EQ(c.h_prov, nullptr);

        // The next init() starts from whatever was left and succeeds.
        ASSERT_EQ(c.init(G_CRYPT_SHA1), 0u);
        EXPECT_EQ(c.ready, 1);
        c.release();
        EXPECT_EQ(c.h_prov, nullptr);
    }
}

// The allocation comes after the provider is opened, so its failure leaves h_prov set with no
// block behind it. release() must be able to close such a half-open instance.
TEST_F(CryptFailure, BlockAllocationReportsTheLastError)
{
    platform_memory_fail(memory_call::heap, ENOMEM);
    testing::internal::CaptureStderr();
    uint32_t status = c.init(G_CRYPT_MD5);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, static_cast<uint32_t>(ENOMEM));
    EXPECT_EQ(out, error_report(ENOMEM, MEMORY_CALL_HEAP));
    EXPECT_EQ(c.ready, 0);
    EXPECT_NE(c.h_prov, nullptr);
    EXPECT_EQ(c.txt_hashes, nullptr);
    c.release();
    EXPECT_EQ(c.h_prov, nullptr);
}

// Without the digest length the instance still opens, with 256 bytes kept for the digest;
// the provider then refuses to finish into a buffer of the wrong size, and says so.
TEST_F(CryptFailure, DigestLengthUnreadable)
{
    platform_hash_fail(hash_call::digest_length, EIO);
    testing::internal::CaptureStderr();
    uint32_t status = c.init(G_CRYPT_SHA1);
    std::string out = testing::internal::GetCapturedStderr();
    // The report is printed but init() still succeeds, as the length has a fallback.
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(out, error_report(EIO, HASH_CALL_DIGEST_LENGTH));
    EXPECT_EQ(c.ready, 1);
    EXPECT_EQ(c.txt_length, 256u);
    // The total equals the length of a single digest, so this instance holds just one.
    EXPECT_EQ(c.txt_length_all, 256u);
    // The fallback length counts in the block's size as well: an obj_length of 100 would give 16 +
    // 100 + 256 = 372.
    EXPECT_EQ(c.all_length, 16u + c.obj_length + 256u);

    testing::internal::CaptureStderr();
    status = c.finish();
    out = testing::internal::GetCapturedStderr();
    // The status is the provider's own choice, so the test asks only that it is not zero and that
    // the report carries the same number.
    EXPECT_NE(status, 0u);
    EXPECT_EQ(out, error_report(status, HASH_CALL_FINISH));
}

TEST_F(CryptFailure, UpdateAndFinishReport)
{
    ASSERT_EQ(c.init(G_CRYPT_SHA1), 0u);
    platform_hash_fail(hash_call::data, EIO);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.update(0, "abc", 3), static_cast<uint32_t>(EIO));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), error_report(EIO, HASH_CALL_DATA));
    // A failed update() does not close the instance; finish() can still be called, and here it
    // meets its own forced failure.
    EXPECT_EQ(c.ready, 1);

    platform_hash_fail(hash_call::finish, EFAULT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.finish(), static_cast<uint32_t>(EFAULT));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), error_report(EFAULT, HASH_CALL_FINISH));

    // Nothing is reported once the provider works again.
    testing::internal::CaptureStderr();
    // Each failure was armed for one call and is used up, so the same instance works again without
    // another init().
    EXPECT_EQ(c.update(0, "abc", 3), 0u);
    EXPECT_EQ(c.finish(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A provider that refuses reusable objects is opened without the flag, and the objects are
// one-shot: finished once, they take no more data.
TEST_F(CryptFailure, ReusableFlagRefused)
{
    // Only the open with the flag fails. The second open succeeds, so init() returns 0 and the
    // fallback prints nothing.
    platform_hash_fail(hash_call::open_reusable, EINVAL);
    testing::internal::CaptureStderr();
    ASSERT_EQ(c.init(G_CRYPT_SHA1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The instance records how it was really opened: 0 here, HASH_REUSABLE_FLAG when the flag was
    // accepted.
    EXPECT_EQ(c.flags, 0u);
    ASSERT_EQ(c.update(0, "abc", 3), 0u);
    ASSERT_EQ(c.finish(), 0u);
    const uint8_t sha1_abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                  0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(memcmp(c.txt_hashes[0], sha1_abc, 20), 0);

    testing::internal::CaptureStderr();
    EXPECT_NE(c.update(0, "abc", 3), 0u);
    // The capture has to be ended even though the text is dropped: only the refusal matters here,
    // not its wording.
    testing::internal::GetCapturedStderr();
}

// With the flag the objects start over after each digest.
TEST_F(CryptFailure, ReusableObjectsStartOver)
{
    ASSERT_EQ(c.init(G_CRYPT_MD5), 0u);
    EXPECT_EQ(c.flags, HASH_REUSABLE_FLAG);
    // A first digest over other data, so that leftovers would show: if finish() did not reset the
    // object, the second digest would cover "xabc" instead of "abc".
    ASSERT_EQ(c.update(0, "x", 1), 0u);
    ASSERT_EQ(c.finish(), 0u);
    ASSERT_EQ(c.update(0, "abc", 3), 0u);
    ASSERT_EQ(c.finish(), 0u);
    const uint8_t md5_abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(memcmp(c.txt_hashes[0], md5_abc, 16), 0);
}

} // namespace
