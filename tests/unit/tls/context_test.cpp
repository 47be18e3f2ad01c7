// The server context and its certificate: which PEM files are used, what is printed, and
// the protocol and cipher settings a client meets.
#include "tls/support.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace
{

using namespace tls_test;

const std::string VERSION_LINE = std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";

class TlsContext : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tls_teardown();
    }
    void TearDown() override
    {
        tls_teardown();
    }
    temp_dir dir;
};

// The subject CN of the certificate a client gets from a fresh connection.
std::string served_cn()
{
    tls_pair pair;
    if (pair.handshake() != 1 || !pair.client_done)
        return "no handshake";
    X509 *x = SSL_get1_peer_certificate(pair.client);
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    X509_free(x);
    return buf;
}

TEST_F(TlsContext, BothFilesAbsentLeavesTlsUnavailable)
{
    std::string printed = config_in(dir.path);
    EXPECT_EQ(printed, VERSION_LINE);
    EXPECT_NE(ssl_ctx.load(), nullptr);
    EXPECT_EQ(tls_available.load(), 0);
}

// A certificate directory: the files are looked for there and not in the working
// directory; one that yields neither file is named in an error line.
struct cert_dir_case {
    const char *what;
    const char *first_cn;  // CN of localhost.pem in the directory, null: no such file
    const char *second_cn; // the same for relay.localhost.pem
    const char *served;    // CN a client gets, null: TLS unavailable
};

const cert_dir_case cert_dir_cases[] = {
    {"first file", "in-dir", nullptr, "in-dir"},
    {"second file alone", nullptr, "second-in-dir", "second-in-dir"},
    {"neither file", nullptr, nullptr, nullptr},
};

TEST_F(TlsContext, CertificateDirectoryIsWhereTheFilesAreLookedFor)
{
    for (const cert_dir_case &c : cert_dir_cases) {
        SCOPED_TRACE(c.what);
        tls_teardown();
        temp_dir certs;
        // A certificate in the working directory must not be the one served.
        ASSERT_TRUE(write_pem(dir.path / "localhost.pem", -86400, 86400, "working-dir"));
        if (c.first_cn) {
            ASSERT_TRUE(write_pem(certs.path / "localhost.pem", -86400, 86400, c.first_cn));
        }
        if (c.second_cn) {
            ASSERT_TRUE(write_pem(certs.path / "relay.localhost.pem", -86400, 86400, c.second_cn));
        }
        std::filesystem::path before = std::filesystem::current_path();
        std::filesystem::current_path(dir.path);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        tls_start_up(certs.path.string().c_str());
        std::string errors = testing::internal::GetCapturedStderr();
        std::string printed = testing::internal::GetCapturedStdout();
        std::filesystem::current_path(before);
        const std::string refused = "!! no certificate in " + certs.path.string() +
                                    " (localhost.pem, relay.localhost.pem readable and "
                                    "matching their key): TLS clients are refused\n";
        EXPECT_EQ(printed, VERSION_LINE);
        if (c.served) {
            EXPECT_EQ(errors, "");
            EXPECT_EQ(tls_available.load(), 1);
            EXPECT_EQ(served_cn(), c.served);
        } else {
            EXPECT_EQ(errors, refused); // an error line: standard error
            EXPECT_EQ(tls_available.load(), 0);
        }
    }
}

TEST_F(TlsContext, OnlySecondFileServes)
{
    ASSERT_TRUE(write_pem(dir.path / "relay.localhost.pem", -86400, 86400, "second"));
    EXPECT_EQ(config_in(dir.path), VERSION_LINE);
    EXPECT_EQ(tls_available.load(), 1);
    EXPECT_EQ(served_cn(), "second");
}

TEST_F(TlsContext, SecondFileLoadsOverTheFirst)
{
    ASSERT_TRUE(write_pem(dir.path / "localhost.pem", -86400, 86400, "first"));
    ASSERT_TRUE(write_pem(dir.path / "relay.localhost.pem", -86400, 86400, "second"));
    config_in(dir.path);
    EXPECT_EQ(tls_available.load(), 1);
    EXPECT_EQ(served_cn(), "second");
}

TEST_F(TlsContext, KeyOfAnotherCertificateIsRefused)
{
    ASSERT_TRUE(write_pem(dir.path / "localhost.pem", -86400, 86400, "first", false));
    EXPECT_EQ(config_in(dir.path), VERSION_LINE);
    EXPECT_EQ(tls_available.load(), 0);

    // A failed load leaves an earlier success in place.
    ASSERT_TRUE(write_pem(dir.path / "good.pem", -86400, 86400));
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    EXPECT_EQ(tls_load_certificate("good.pem", "good.pem"), 0);
    EXPECT_EQ(tls_load_certificate("localhost.pem", "localhost.pem"), -1);
    EXPECT_EQ(tls_load_certificate("missing.pem", "missing.pem"), -1);
    EXPECT_EQ(tls_load_certificate(nullptr, "good.pem"), -1);
    EXPECT_EQ(tls_load_certificate("good.pem", nullptr), -1);
    std::filesystem::current_path(before);
    EXPECT_EQ(tls_available.load(), 1);
}

struct expiry_case {
    const char *what;
    int64_t not_after_s; // end of validity relative to now
    std::string warning; // printed after the version line
};

const expiry_case expiries[] = {
    {"ended 3 days and some hours ago", -(3 * 86400 + 5 * 3600),
     "certificate expired 3 days ago\n\n"},
    {"ended an hour ago", -3600, "certificate expired 0 days ago\n\n"},
    {"ends in an hour", 3600, ""},
};

TEST_F(TlsContext, ExpiredCertificateIsWarnedAboutAndStillServed)
{
    for (const expiry_case &c : expiries) {
        SCOPED_TRACE(c.what);
        tls_teardown();
        ASSERT_TRUE(write_pem(dir.path / "localhost.pem", -30 * 86400, c.not_after_s));
        EXPECT_EQ(config_in(dir.path), VERSION_LINE + c.warning);
        EXPECT_EQ(tls_available.load(), 1);
    }
    EXPECT_EQ(served_cn(), "localhost");
}

// The chain and its key may come from two files.
TEST_F(TlsContext, ChainAndKeyFromSeparateFiles)
{
    ASSERT_TRUE(write_pem(dir.path / "both.pem", -86400, 86400, "split"));
    std::ifstream both(dir.path / "both.pem");
    const std::string text((std::istreambuf_iterator<char>(both)),
                           std::istreambuf_iterator<char>());
    const size_t key_at = text.find("-----BEGIN PRIVATE KEY-----");
    ASSERT_NE(key_at, std::string::npos);
    std::ofstream(dir.path / "chain.pem") << text.substr(0, key_at);
    std::ofstream(dir.path / "key.pem") << text.substr(key_at);
    config_in(dir.path);
    ASSERT_EQ(tls_available.load(), 0);
    const std::string chain = (dir.path / "chain.pem").string();
    const std::string key = (dir.path / "key.pem").string();
    EXPECT_EQ(tls_load_certificate(key.c_str(), chain.c_str()), -1);
    EXPECT_EQ(tls_available.load(), 0);
    EXPECT_EQ(tls_load_certificate(chain.c_str(), key.c_str()), 0);
    EXPECT_EQ(tls_available.load(), 1);
    EXPECT_EQ(served_cn(), "split");
}

TEST_F(TlsContext, TeardownFreesTheContextOnce)
{
    ASSERT_TRUE(write_pem(dir.path / "localhost.pem", -86400, 86400));
    config_in(dir.path);
    EXPECT_EQ(tls_available.load(), 1);
    tls_teardown();
    EXPECT_EQ(ssl_ctx.load(), nullptr);
    EXPECT_EQ(tls_available.load(), 0);
    tls_teardown();
    EXPECT_EQ(tls_load_certificate(TLS_PEM_FIRST, TLS_PEM_FIRST), -1); // no context to load into
}

// What a client with a given offer negotiates: the server's versions, cipher lists and
// order of preference.
struct offer_case {
    const char *what;
    int min_version;
    int max_version;
    const char *ciphers;  // TLS 1.2 offer, null for the default
    const char *suites;   // TLS 1.3 offer, null for the default
    const char *expected; // negotiated cipher, null when the server must refuse
};

// ECDHE with AEAD only; AES-GCM first in the server's order, ChaCha20 for a client that
// puts it first.
const offer_case offers[] = {
    {"TLS 1.3 default offer", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, nullptr,
     "TLS_AES_128_GCM_SHA256"},
    {"TLS 1.3 AES-256 only", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, "TLS_AES_256_GCM_SHA384",
     "TLS_AES_256_GCM_SHA384"},
    {"TLS 1.3 AES-128 only", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, "TLS_AES_128_GCM_SHA256",
     "TLS_AES_128_GCM_SHA256"},
    {"TLS 1.3 client prefers ChaCha20", TLS1_3_VERSION, TLS1_3_VERSION, nullptr,
     "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
    {"TLS 1.3 ChaCha20 offered last", TLS1_3_VERSION, TLS1_3_VERSION, nullptr,
     "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_256_GCM_SHA384"},
    {"TLS 1.2, server prefers AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION,
     "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305", nullptr,
     "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS 1.2, client prefers ChaCha20", TLS1_2_VERSION, TLS1_2_VERSION,
     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384", nullptr,
     "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS 1.2 AES-256-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384",
     nullptr, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS 1.2 AES-128-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256",
     nullptr, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS 1.2 CBC with SHA-1", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", nullptr,
     nullptr},
    {"TLS 1.2 CBC with SHA-384", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384",
     nullptr, nullptr},
    {"TLS 1.2 CBC with SHA-256", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256",
     nullptr, nullptr},
};

TEST_F(TlsContext, ProtocolAndCipherSettings)
{
    ASSERT_TRUE(write_pem(dir.path / "localhost.pem", -86400, 86400));
    config_in(dir.path);
    for (const offer_case &c : offers) {
        SCOPED_TRACE(c.what);
        tls_pair pair(c.max_version, c.min_version, c.ciphers, c.suites);
        const int accepted = pair.handshake();
        if (c.expected) {
            EXPECT_EQ(accepted, 1);
            ASSERT_TRUE(pair.client_done);
            EXPECT_STREQ(SSL_get_cipher_name(pair.client), c.expected);
        } else {
            EXPECT_EQ(accepted, -1);
            EXPECT_FALSE(pair.client_done);
        }
    }
}

} // namespace
