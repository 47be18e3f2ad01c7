// MD5 (RFC 1321) and SHA-1 (FIPS 180-4) against their published vectors, Base64 (RFC 4648)
// with each padding, and the failure the handshake must survive.
#include "crypto/digest.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Checks the two hash functions and the Base64 encoder against known results. One table drives
// both hashes, a flag in each row choosing the function, and hex() turns the raw bytes into the
// text form of the expected digests. Forced failures are counted across both hashes, so the test
// that asks for them also uses them up before it expects success.
std::string hex(const uint8_t *p, uint32_t n)
{
    std::string s;
    // Two digits and the NUL that snprintf() adds.
    char two[3];
    for (uint32_t i = 0; i < n; i++) {
        // The padding to two digits keeps leading zeros: the byte 0x04 must give "04", or the text
        // would come out short.
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

struct vector_case {
    const char *what;
    bool sha1; // else MD5
    std::string message;
    const char *digest;
};

// 1000000 bytes are exactly 15625 blocks of 64, so the padding gets a block of its own.
const std::string MILLION_A(1000000, 'a');
// 56 bytes: with the padding byte and the 8-byte length that makes 65, one more than a block, so
// the padding runs into a second block.
const std::string BITS_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// The rows copy the two strings above when the program starts, so those must stay defined before
// this table.
const vector_case vectors[] = {
    {"MD5 empty", false, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5 abc", false, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5 448 bits", false, BITS_448, "8215ef0796a20bcaaae116d3876c664a"},
    {"MD5 a million a", false, MILLION_A, "7707d6ae4e027c70eea2a935c2296f21"},
    {"MD5 message digest", false, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"SHA1 empty", true, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA1 abc", true, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1 448 bits", true, BITS_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1 a million a", true, MILLION_A, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Digest, PublishedVectors)
{
    for (const vector_case &v : vectors) {
        SCOPED_TRACE(v.what);
        // Sized for the longer digest and used for both; hex() then reads only as many bytes as
        // the chosen hash writes.
        uint8_t out[SHA1_BYTES] = {};
        const auto *data = reinterpret_cast<const uint8_t *>(v.message.data());
        if (v.sha1) {
            ASSERT_EQ(sha1_digest(data, v.message.size(), out), 0);
            EXPECT_EQ(hex(out, SHA1_BYTES), v.digest);
        } else {
            ASSERT_EQ(md5_digest(data, v.message.size(), out), 0);
            EXPECT_EQ(hex(out, MD5_BYTES), v.digest);
        }
    }
}

// The count of 2 is shared: one SHA-1 and one MD5 call use it up, and the third call must give the
// right digest again.
TEST(Digest, ForcedFailuresAreCountedThenGone)
{
    uint8_t out[SHA1_BYTES];
    digest_fail_next(2);
    EXPECT_EQ(sha1_digest(reinterpret_cast<const uint8_t *>("abc"), 3, out), -1);
    EXPECT_EQ(md5_digest(reinterpret_cast<const uint8_t *>("abc"), 3, out), -1);
    EXPECT_EQ(sha1_digest(reinterpret_cast<const uint8_t *>("abc"), 3, out), 0);
    EXPECT_EQ(hex(out, SHA1_BYTES), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // No forced failure is left by now, so this -1 comes from the null pointer with a length of 3.
    EXPECT_EQ(sha1_digest(nullptr, 3, out), -1); // bytes that are not there
}

TEST(Base64, LengthsAndPadding)
{
    struct b64_case {
        std::string in;
        std::string out;
    };
    // The lengths 0 to 6 pass through each padding twice. The last row reaches the two characters
    // that are neither letters nor digits: FB FF BF splits into the 6-bit values 62, 63, 62, 63,
    // which is "+/+/".
    const b64_case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    };
    for (const b64_case &c : cases) {
        SCOPED_TRACE(c.in);
        // Four characters for each started group of three bytes, and the NUL: 4 bytes in need 4 *
        // 2 + 1 = 9. The 'x' fill means that the NUL has to come from the encoder.
        std::vector<char> out(4 * ((c.in.size() + 2) / 3) + 1, 'x');
        const int64_t n = base64_encode(reinterpret_cast<const uint8_t *>(c.in.data()),
                                        static_cast<int64_t>(c.in.size()), out.data());
        // The returned count leaves out the NUL.
        EXPECT_EQ(n, static_cast<int64_t>(c.out.size()));
        EXPECT_EQ(std::string(out.data()), c.out);
    }
    // A negative length encodes nothing but still writes the NUL, so the caller is left with an
    // empty string.
    char out = 'x';
    EXPECT_EQ(base64_encode(nullptr, -1, &out), 0);
    EXPECT_EQ(out, 0);
}

} // namespace
