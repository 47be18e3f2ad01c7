// The instance's states: idle, ready, finished, and back to idle through release().
#include "crypto/crypt.h"

#include <cstring>

#include <gtest/gtest.h>

namespace
{

void expect_idle(const G_CRYPT &c)
{
    EXPECT_EQ(c.all_length, 0u);
    EXPECT_EQ(c.ptr_length, 0u);
    EXPECT_EQ(c.txt_length_all, 0u);
    EXPECT_EQ(c.obj_length, 0u);
    EXPECT_EQ(c.ctx, nullptr);
    EXPECT_EQ(c.h_prov, nullptr);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.ready, 0);
    EXPECT_EQ(c.alg_id, 32772u);
    EXPECT_EQ(c.txt_hashes, nullptr);
    EXPECT_EQ(c.txt_length, 0u);
    EXPECT_EQ(c.hash_count, 0u);
}

TEST(CryptLifecycle, ConstructedIdle)
{
    G_CRYPT c;
    expect_idle(c);
}

TEST(CryptLifecycle, ReleaseInEveryStateAndTwice)
{
    G_CRYPT idle;
    idle.release();
    expect_idle(idle);
    idle.release();
    expect_idle(idle);

    G_CRYPT ready;
    ASSERT_EQ(ready.init(G_CRYPT_SHA1), 0u);
    EXPECT_EQ(ready.flags, HASH_REUSABLE_FLAG);
    ready.release();
    expect_idle(ready);
    ready.release();
    expect_idle(ready);

    G_CRYPT finished;
    ASSERT_EQ(finished.init(G_CRYPT_MD5), 0u);
    ASSERT_EQ(finished.update(0, "abc", 3), 0u);
    ASSERT_EQ(finished.finish(), 0u);
    EXPECT_EQ(finished.ready, 1);
    finished.release();
    expect_idle(finished);
}

// A second init() gives back the first run's objects: the new digest is of the new data
// only, with the new algorithm's length.
TEST(CryptLifecycle, InitOnAReadyInstanceStartsOver)
{
    G_CRYPT c;
    ASSERT_EQ(c.init(G_CRYPT_SHA1), 0u);
    ASSERT_EQ(c.update(0, "stale", 5), 0u);
    ASSERT_EQ(c.init(G_CRYPT_MD5), 0u);
    EXPECT_EQ(c.alg_id, G_CRYPT_MD5);
    ASSERT_EQ(c.update(0, "abc", 3), 0u);
    ASSERT_EQ(c.finish(), 0u);
    ASSERT_EQ(c.txt_length, 16u);
    const uint8_t md5_abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(memcmp(c.txt_hashes[0], md5_abc, 16), 0);

    // And again from the finished state.
    ASSERT_EQ(c.init(G_CRYPT_MD5), 0u);
    ASSERT_EQ(c.update(0, "abc", 3), 0u);
    ASSERT_EQ(c.finish(), 0u);
    EXPECT_EQ(memcmp(c.txt_hashes[0], md5_abc, 16), 0);
}

} // namespace
