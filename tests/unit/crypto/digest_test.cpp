// MD5 (RFC 1321) and SHA-1 (FIPS 180-4) digests against their published vectors.
#include "crypto/crypt.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace
{

std::string hex(const uint8_t *p, uint32_t n)
{
    std::string s;
    char two[3];
    for (uint32_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

struct vector_case {
    const char *what;
    uint32_t alg_id;
    std::string message;
    uint64_t piece; // bytes per update(), 0 for the whole message at once
    const char *digest;
};

const std::string MILLION_A(1000000, 'a');
const std::string BITS_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const vector_case vectors[] = {
    {"MD5 empty", G_CRYPT_MD5, "", 0, "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5 abc", G_CRYPT_MD5, "abc", 0, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5 448 bits", G_CRYPT_MD5, BITS_448, 0, "8215ef0796a20bcaaae116d3876c664a"},
    {"MD5 a million a", G_CRYPT_MD5, MILLION_A, 4093, "7707d6ae4e027c70eea2a935c2296f21"},
    {"MD5 message digest", G_CRYPT_MD5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"SHA1 empty", G_CRYPT_SHA1, "", 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA1 abc", G_CRYPT_SHA1, "abc", 0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1 448 bits", G_CRYPT_SHA1, BITS_448, 0, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1 448 bits byte by byte", G_CRYPT_SHA1, BITS_448, 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1 a million a", G_CRYPT_SHA1, MILLION_A, 4093, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(CryptDigest, PublishedVectors)
{
    G_CRYPT c;
    for (const vector_case &v : vectors) {
        SCOPED_TRACE(v.what);
        ASSERT_EQ(c.init(v.alg_id), 0u);
        EXPECT_EQ(c.ready, 1);
        EXPECT_EQ(c.hash_count, 1u);
        EXPECT_EQ(c.alg_id, v.alg_id);
        uint64_t piece = v.piece ? v.piece : v.message.size();
        for (uint64_t at = 0; at < v.message.size(); at += piece) {
            uint64_t n = std::min<uint64_t>(piece, v.message.size() - at);
            ASSERT_EQ(c.update(0, v.message.data() + at, n), 0u);
        }
        ASSERT_EQ(c.finish(), 0u);
        EXPECT_EQ(c.txt_length, v.alg_id == G_CRYPT_MD5 ? 16u : 20u);
        EXPECT_EQ(hex(c.txt_hashes[0], c.txt_length), v.digest);
        c.release();
    }
}

// The block is laid out as pointer table, handle table, objects, digests.
TEST(CryptDigest, OneBlockLayout)
{
    G_CRYPT c;
    ASSERT_EQ(c.init(G_CRYPT_SHA1), 0u);
    uint8_t *block = reinterpret_cast<uint8_t *>(c.txt_hashes);
    EXPECT_EQ(c.ptr_length, 8u);
    EXPECT_EQ(c.txt_length_all, 20u);
    EXPECT_EQ(c.all_length, 8u + 8u + c.obj_length + 20u);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(c.ctx), block + 8);
    EXPECT_EQ(c.txt_hashes[0], block + 16 + c.obj_length);
    EXPECT_EQ(c.txt_hashes[0] + c.txt_length, block + c.all_length);
}

// Algorithms the library may not offer (MD2, MD4) fail cleanly; the rest give their sizes.
TEST(CryptDigest, EveryAlgorithmOpensOrFailsCleanly)
{
    const uint32_t lengths[7] = {16, 16, 16, 20, 32, 48, 64};
    for (uint32_t id = 0; id < 7; id++) {
        SCOPED_TRACE(G_CRYPT_ALG_ID[id]);
        G_CRYPT c;
        testing::internal::CaptureStderr();
        uint32_t status = c.init(id);
        std::string out = testing::internal::GetCapturedStderr();
        if (status != 0) {
            EXPECT_LT(id, G_CRYPT_MD5) << "only MD2 and MD4 may be missing";
            EXPECT_EQ(c.ready, 0);
            EXPECT_EQ(c.h_prov, nullptr);
            EXPECT_NE(out.find(HASH_CALL_OPEN), std::string::npos);
            continue;
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(c.txt_length, lengths[id]);
        EXPECT_EQ(c.finish(), 0u);
    }
}

} // namespace
