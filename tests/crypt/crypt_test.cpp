#include "crypt/crypt.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "errs/errs.h"
#include "logging/logging.h"
#include "support/params.h"

namespace {

namespace fs = std::filesystem;

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
    return out;
}

std::string Hex(std::string_view bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// One RSA key pair for the whole suite; generating one per test would only slow the tests down.
EVP_PKEY* TestKeyPair() {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

std::string EncodePKCS1(EVP_PKEY* key, int selection) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
    unsigned char* buf = nullptr;
    size_t len = 0;
    const bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &buf, &len) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok) std::abort();
    std::string pem(reinterpret_cast<char*>(buf), len);
    OPENSSL_free(buf);
    return pem;
}

std::string PrivatePEM() { return EncodePKCS1(TestKeyPair(), OSSL_KEYMGMT_SELECT_KEYPAIR); }
std::string PublicPEM() { return EncodePKCS1(TestKeyPair(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY); }

// RSA-OAEP under the test public key with the given digests.
std::string Wrap(std::string_view plain, const EVP_MD* oaepMd = EVP_sha256(),
                 const EVP_MD* mgf1Md = EVP_sha256()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, TestKeyPair(), nullptr);
    std::string out(512, '\0');
    size_t outLen = out.size();
    const bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaepMd) > 0 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf1Md) > 0 &&
                    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                                     reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) std::abort();
    out.resize(outLen);
    return out;
}

struct Sealed {
    std::string ciphertext, tag, nonce;
    std::string TagThenNonce() const { return ciphertext + tag + nonce; }
};

Sealed SealGCM(std::string_view plain, std::string_view key) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                               : key.size() == 24 ? EVP_aes_192_gcm()
                                                  : EVP_aes_256_gcm();
    Sealed s{std::string(plain.size(), '\0'), std::string(16, '\0'), RandomBytes(12)};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(s.nonce.data())) == 1 &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(s.ciphertext.data()), &n,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(s.tag.data()), &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) std::abort();
    return s;
}

void WriteFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

const errs::ErrorT* Coded(const errs::Error& err) { return err.As<errs::ErrorT>(); }

// The single cause carried by a coded error.
errs::Error CauseOf(const errs::Error& err) {
    const auto* coded = Coded(err);
    if (coded == nullptr || coded->OrigErrs().size() != 1) return {};
    return coded->OrigErrs()[0];
}

// Every test gets fresh key files, an empty working directory (where `.creds/.encOLTAKey` is looked
// for), a captured log and its own key object; all of it is undone afterwards.
class CryptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/crypt_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        certs_ = root_ / "certs";
        work_ = root_ / "work";
        fs::create_directories(work_);
        WriteFile(certs_ / "eprivatekey.pem", PrivatePEM());
        WriteFile(certs_ / "epublickey.pem", PublicPEM());
        oldCwd_ = fs::current_path();
        fs::current_path(work_);

        logging::ResetForTesting();
        logging::SetOutput([this](std::string_view line) { log_ += line; });
        keys_ = MakeKeys(params_);
    }

    void TearDown() override {
        keys_.reset();
        logging::ResetForTesting();
        fs::current_path(oldCwd_);
        fs::remove_all(root_);
    }

    // A key object reading the test's key files and `params`, as the service builds one at start.
    std::unique_ptr<crypto::Keys> MakeKeys(testsupport::FakeParams& params, std::string uuid = "") const {
        return std::make_unique<crypto::Keys>(config::KeySettings{certs_.string(), std::move(uuid)}, params,
                                              params.ServerKeys());
    }

    crypto::Keys& keys() { return *keys_; }

    // Loads `key` as the OLTA key through the "oltakey" parameter.
    static void LoadOLTAKey(crypto::Keys& keys, testsupport::FakeParams& params, const std::string& key) {
        params.params["oltakey"] = Wrap(key);
        ASSERT_FALSE(keys.InitOLTAKeys()) << "loading the OLTA key";
        ASSERT_EQ(keys.OLTAKey(), key);
    }
    void LoadOLTAKey(const std::string& key) { LoadOLTAKey(keys(), params_, key); }

    testsupport::FakeParams params_;
    std::string log_;
    fs::path root_, certs_, work_, oldCwd_;

  private:
    std::unique_ptr<crypto::Keys> keys_;
};

// ---- key files ----

using CryptKeyFilesTest = CryptTest;

TEST_F(CryptKeyFilesTest, ReadsThePKCS1KeyPair) {
    ASSERT_NE(PrivatePEM().find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    ASSERT_NE(PublicPEM().find("-----BEGIN RSA PUBLIC KEY-----"), std::string::npos);

    auto [priv, privErr] = crypto::ReadPrivateFromKeyFiles(certs_.string());
    ASSERT_FALSE(privErr) << privErr.Text();
    auto [pub, pubErr] = crypto::ReadPublicFromKeyFiles(certs_.string());
    ASSERT_FALSE(pubErr) << pubErr.Text();
    EXPECT_EQ(EVP_PKEY_eq(priv.get(), TestKeyPair()), 1);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), TestKeyPair()), 1);
    BIGNUM* d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pub.get(), "d", &d), 0) << "the public key carries no private part";
    BN_free(d);
}

TEST_F(CryptKeyFilesTest, DirectoryComesFromCallerThenSettings) {
    const fs::path empty = root_ / "empty";
    fs::create_directories(empty);

    EXPECT_EQ(crypto::CertsDir(empty.string()), empty.string());
    auto [fromCaller, callerErr] = crypto::ReadPublicFromKeyFiles(empty.string());
    ASSERT_TRUE(callerErr) << "the caller's directory is the one read";
    EXPECT_EQ(Coded(callerErr)->Message(), "Failed to read public key");
    auto [fromCerts, certsErr] = crypto::ReadPublicFromKeyFiles(certs_.string());
    EXPECT_FALSE(certsErr) << certsErr.Text();

    // The key object reads the private key from its settings' directory.
    auto [opened, openErr] = keys().UnwrapOLTAKey(Wrap("k"));
    ASSERT_FALSE(openErr) << openErr.Text();
    EXPECT_EQ(opened, "k");
    testsupport::FakeParams params;
    crypto::Keys elsewhere(config::KeySettings{empty.string(), ""}, params, params.ServerKeys());
    auto [none, noneErr] = elsewhere.UnwrapOLTAKey(Wrap("k"));
    ASSERT_NE(Coded(noneErr), nullptr) << noneErr.Text();
    EXPECT_EQ(Coded(noneErr)->Message(), "Failed to read private key");

    const bool haveDefault = fs::exists("/etc/opt/tessaly/olta/certs");
    EXPECT_EQ(crypto::CertsDir(""), haveDefault ? "/etc/opt/tessaly/olta/certs" : "/certs");
}

TEST_F(CryptKeyFilesTest, BadKeyFilesFailWithTheirMessages) {
    const std::string pkcs8Private = [] {
        OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(TestKeyPair(), OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                              "PEM", "PrivateKeyInfo", nullptr);
        unsigned char* buf = nullptr;
        size_t len = 0;
        if (OSSL_ENCODER_to_data(ctx, &buf, &len) != 1) std::abort();
        OSSL_ENCODER_CTX_free(ctx);
        std::string pem(reinterpret_cast<char*>(buf), len);
        OPENSSL_free(buf);
        return pem;
    }();
    const std::string garbageBlock =
        "-----BEGIN RSA PRIVATE KEY-----\nAAECAwQF\n-----END RSA PRIVATE KEY-----\n";
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nullopt: no file
        std::string step;                    // read, decode or parse
    };
    const Case cases[] = {
        {"missing file", std::nullopt, "read"},
        {"no PEM block", "not a key at all\n", "decode"},
        {"garbage in the block", garbageBlock, "parse"},
        {"PKCS #8 instead of PKCS #1", pkcs8Private, "parse"},
        {"valid key after a bad first block", garbageBlock + PrivatePEM() + PublicPEM(), "parse"},
    };
    for (const Case& c : cases) {
        for (const std::string word : {"private", "public"}) {
            SCOPED_TRACE(c.name + " / " + word);
            const fs::path dir = root_ / "bad";
            fs::remove_all(dir);
            fs::create_directories(dir);
            if (c.content) WriteFile(dir / ("e" + word + "key.pem"), *c.content);
            log_.clear();

            auto [key, err] = word == "private" ? crypto::ReadPrivateFromKeyFiles(dir.string())
                                                : crypto::ReadPublicFromKeyFiles(dir.string());
            EXPECT_FALSE(key);
            ASSERT_NE(Coded(err), nullptr) << err.Text();
            EXPECT_EQ(Coded(err)->Code(), errs::ErrConfigWriteFailed);
            const std::string message = "Failed to " + c.step + " " + word + " key";
            EXPECT_EQ(Coded(err)->Message(), message);
            EXPECT_EQ(Coded(err)->OrigErrs().empty(), c.step == "decode")
                << "read and parse errors are carried";
            EXPECT_NE(log_.find("level=\"error\""), std::string::npos);
            EXPECT_NE(log_.find(message), std::string::npos) << log_;
        }
    }
}

// ---- unwrapping ----

using CryptUnwrapTest = CryptTest;

TEST_F(CryptUnwrapTest, NeedsOAEPWithSHA256ForHashAndMask) {
    const std::string key = RandomBytes(32);
    struct Case {
        const char* name;
        const EVP_MD* oaep;
        const EVP_MD* mgf1;
        bool opens;
    };
    const Case cases[] = {
        {"SHA-256 / MGF1 SHA-256", EVP_sha256(), EVP_sha256(), true},
        {"SHA-1 / MGF1 SHA-1", EVP_sha1(), EVP_sha1(), false},
        {"SHA-256 / MGF1 SHA-1", EVP_sha256(), EVP_sha1(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [plain, err] = keys().UnwrapOLTAKey(Wrap(key, c.oaep, c.mgf1));
        if (c.opens) {
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(plain, key);
            continue;
        }
        ASSERT_NE(Coded(err), nullptr) << err.Text();
        EXPECT_EQ(Coded(err)->Code(), errs::ErrInternalError);
        EXPECT_EQ(Coded(err)->Message(), "Failed to decrypt oltaKey");
        EXPECT_TRUE(CauseOf(err));
        EXPECT_TRUE(plain.empty());
    }
}

TEST_F(CryptUnwrapTest, PrivateKeyIsReadOnceAndKept) {
    fs::remove(certs_ / "eprivatekey.pem");
    auto [none, readErr] = keys().UnwrapOLTAKey(Wrap("k"));
    ASSERT_NE(Coded(readErr), nullptr);
    EXPECT_EQ(Coded(readErr)->Message(), "Failed to read private key")
        << "the read error comes back unchanged";

    WriteFile(certs_ / "eprivatekey.pem", PrivatePEM());
    auto [first, firstErr] = keys().UnwrapOLTAKey(Wrap("k1"));
    ASSERT_FALSE(firstErr) << firstErr.Text();
    fs::remove(certs_ / "eprivatekey.pem");
    auto [second, secondErr] = keys().UnwrapOLTAKey(Wrap("k2"));
    ASSERT_FALSE(secondErr) << secondErr.Text();
    EXPECT_EQ(second, "k2");
}

// ---- AES-GCM ----

using CryptGCMTest = CryptTest;

TEST_F(CryptGCMTest, OpensTagThenNonceForEachKeySize) {
    for (size_t keyLen : {16u, 24u, 32u}) {
        SCOPED_TRACE(keyLen);
        const std::string key = RandomBytes(keyLen);
        for (const std::string plain : {"", "db password with some length to it"}) {
            const Sealed s = SealGCM(plain, key);
            auto [opened, err] = crypto::DecryptGCM(s.TagThenNonce(), key);
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(opened, plain);

            auto [wrongOrder, orderErr] = crypto::DecryptGCM(s.nonce + s.ciphertext + s.tag, key);
            ASSERT_TRUE(orderErr) << "a nonce placed first must not open";
            EXPECT_EQ(orderErr.Text(), "cipher: message authentication failed");
        }
    }
}

TEST_F(CryptGCMTest, FailuresByKeyAndDataShape) {
    const std::string key = RandomBytes(32);
    const std::string good = SealGCM("secret", key).TagThenNonce();
    std::string badTag = good;
    badTag[badTag.size() - 13] ^= 1;
    struct Case {
        const char* name;
        std::string data;
        std::string key;
        std::string code;  // empty for a plain error
        std::string text;  // message of a coded error, else the whole text
        bool authLogged;
    };
    const Case cases[] = {
        {"key of 10 bytes", good, RandomBytes(10), "", "crypto/aes: invalid key size 10", false},
        {"bad key beats short data", std::string(15, 'x'), RandomBytes(33), "",
         "crypto/aes: invalid key size 33", false},
        {"15 bytes", std::string(15, 'x'), key, "ErrInternalError", "Failed to decrypt, ciphertext too short",
         false},
        {"16 bytes", std::string(16, 'x'), key, "", "cipher: message authentication failed", true},
        {"27 bytes", std::string(27, 'x'), key, "", "cipher: message authentication failed", true},
        {"altered tag", badTag, key, "", "cipher: message authentication failed", true},
        {"other key", good, RandomBytes(32), "", "cipher: message authentication failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        auto [plain, err] = crypto::DecryptGCM(c.data, c.key);
        ASSERT_TRUE(err);
        EXPECT_TRUE(plain.empty());
        if (c.code.empty()) {
            EXPECT_EQ(Coded(err), nullptr);
            EXPECT_EQ(err.Text(), c.text);
        } else {
            ASSERT_NE(Coded(err), nullptr);
            EXPECT_EQ(Coded(err)->Code().String(), c.code);
            EXPECT_EQ(Coded(err)->Message(), c.text);
        }
        EXPECT_EQ(log_.find("Failed to decrypt : cipher: message authentication failed") != std::string::npos,
                  c.authLogged)
            << log_;
    }
}

TEST_F(CryptGCMTest, LogsLengthsNotBytes) {
    const std::string key = RandomBytes(24);
    const std::string data = SealGCM("plain-text-value", key).TagThenNonce();
    auto [plain, err] = crypto::DecryptGCM(data, key);
    ASSERT_FALSE(err);
    EXPECT_NE(log_.find("Before Decrypt: 44"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Key: 24"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("plain-text-value"), std::string::npos);
    EXPECT_EQ(log_.find(Hex(key)), std::string::npos);
}

// ---- OLTA key ----

using CryptInitTest = CryptTest;

TEST_F(CryptInitTest, FindsTheWrappedKeyInEachPlace) {
    const std::string nodeKey = RandomBytes(32), paramKey = RandomBytes(32), fileKey = RandomBytes(32);
    const std::string readingFile = "Failed to get oltaKey from zookeeper, reading from file";
    struct Case {
        const char* name;
        const char* uuid;  // "": none
        std::optional<std::string> node;
        std::string param;
        bool file;
        const std::string& expect;
    };
    const Case cases[] = {
        {"server key node", "srv-1", Wrap(nodeKey), Wrap(paramKey), true, nodeKey},
        {"empty node falls back to the file", "srv-1", "", Wrap(paramKey), true, fileKey},
        {"oltakey parameter", "", Wrap(nodeKey), Wrap(paramKey), true, paramKey},
        {"empty parameter falls back to the file", "", Wrap(nodeKey), "", true, fileKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeParams params;
        if (c.node) params.serverKeys["srv-1"] = *c.node;
        params.params["oltakey"] = c.param;
        const auto keys = MakeKeys(params, c.uuid);
        log_.clear();
        fs::remove_all(".creds");
        if (c.file) WriteFile(".creds/.encOLTAKey", Wrap(fileKey));

        EXPECT_FALSE(keys->OLTAInitAttempted());
        const errs::Error err = keys->InitOLTAKeys();
        ASSERT_FALSE(err) << err.Text();
        EXPECT_TRUE(keys->OLTAInitAttempted());
        EXPECT_EQ(keys->OLTAKey(), c.expect);
        EXPECT_EQ(log_.find(readingFile) != std::string::npos, &c.expect == &fileKey) << log_;
        EXPECT_NE(log_.find("Initialized OLTA keys successfully"), std::string::npos);
    }
}

TEST_F(CryptInitTest, FailuresAreWrappedAsInternalErrors) {
    const errs::Error storeDown = errs::NewText("zk: connection closed");
    struct Case {
        const char* name;
        const char* uuid;  // "": none
        std::function<void(testsupport::FakeParams&)> setup;
        bool file;  // a valid wrapped key in .creds/.encOLTAKey
        std::function<void(const errs::Error& cause)> checkCause;
    };
    const auto codedCause = [](std::string code, std::string message) {
        return [=](const errs::Error& cause) {
            ASSERT_NE(Coded(cause), nullptr) << cause.Text();
            EXPECT_EQ(Coded(cause)->Code().String(), code);
            EXPECT_EQ(Coded(cause)->Message(), message);
        };
    };
    const auto sameCause = [&](const errs::Error& cause) { EXPECT_TRUE(cause == storeDown) << cause.Text(); };
    const Case cases[] = {
        {"nothing anywhere", "", [](testsupport::FakeParams&) {}, false,
         codedCause("ErrConfigNotFound", "Failed to get oltaKey from Zookeeper/file")},
        {"empty file", "", [](testsupport::FakeParams&) { WriteFile(".creds/.encOLTAKey", ""); }, false,
         codedCause("ErrConfigNotFound", "Failed to get oltaKey from Zookeeper/file")},
        {"no node for UUID, file not tried", "srv-unknown", [](testsupport::FakeParams&) {}, true,
         [](const errs::Error& cause) {
             EXPECT_EQ(Coded(cause), nullptr);
             EXPECT_EQ(cause.Text(), "Failed to get oltaKey from zookeeper.");
         }},
        {"server key read fails", "srv-1", [&](testsupport::FakeParams& s) { s.serverKeyErr = storeDown; },
         true, sameCause},
        {"oltakey read fails", "", [&](testsupport::FakeParams& s) { s.paramErrs["oltakey"] = storeDown; },
         true, sameCause},
        {"oltakey does not unwrap", "",
         [](testsupport::FakeParams& s) { s.params["oltakey"] = "not wrapped at all"; }, true,
         codedCause("ErrInternalError", "Failed to decrypt oltaKey")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeParams params;
        const auto keys = MakeKeys(params, c.uuid);
        log_.clear();
        fs::remove_all(".creds");
        if (c.file) WriteFile(".creds/.encOLTAKey", Wrap(RandomBytes(32)));
        c.setup(params);

        const errs::Error err = keys->InitOLTAKeys();
        ASSERT_NE(Coded(err), nullptr) << err.Text();
        EXPECT_EQ(Coded(err)->Code(), errs::ErrInternalError);
        EXPECT_EQ(Coded(err)->Message(), "Failed to get the oltaKey");
        c.checkCause(CauseOf(err));
        EXPECT_TRUE(keys->OLTAInitAttempted());
        EXPECT_EQ(keys->OLTAKey(), "");
        EXPECT_NE(log_.find("Failed to get the oltaKey"), std::string::npos) << log_;
    }
}

TEST_F(CryptInitTest, SecondCallKeepsTheLoadedKey) {
    const std::string key = RandomBytes(16);
    LoadOLTAKey(key);
    params_.paramErrs["oltakey"] = errs::NewText("zk: connection closed");
    params_.reads.clear();

    EXPECT_FALSE(keys().InitOLTAKeys());
    EXPECT_EQ(keys().OLTAKey(), key);
    EXPECT_TRUE(params_.reads.empty()) << "a loaded key is not looked for again";
}

// ---- encrypted parameters ----

using CryptCredTest = CryptTest;

TEST_F(CryptCredTest, DecryptsWithTheOLTAKeyOnlyOnceLoaded) {
    const std::string key = RandomBytes(32);
    const std::string value = SealGCM("hunter2", key).TagThenNonce();

    auto [before, nokeyErr] = keys().DecryptWithOLTAEncKeyStr(value);
    ASSERT_NE(Coded(nokeyErr), nullptr);
    EXPECT_EQ(Coded(nokeyErr)->Code(), errs::ErrInternalError);
    EXPECT_EQ(Coded(nokeyErr)->Message(), "Failed to decrypt the cred, nocred");

    LoadOLTAKey(key);
    auto [plain, err] = keys().DecryptWithOLTAEncKeyStr(value);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(plain, "hunter2");

    auto [bad, badErr] = keys().DecryptWithOLTAEncKeyStr(value.substr(1));
    ASSERT_NE(Coded(badErr), nullptr);
    EXPECT_EQ(Coded(badErr)->Code(), errs::ErrInternalError);
    EXPECT_EQ(Coded(badErr)->Message(), "Failed to decrypt the cred");
    EXPECT_EQ(CauseOf(badErr).Text(), "cipher: message authentication failed");
    EXPECT_EQ(bad, "");
}

TEST_F(CryptCredTest, GetEncryptedFromZKReadsThenDecrypts) {
    const std::string key = RandomBytes(32);
    LoadOLTAKey(key);
    params_.params["db_cred"] = SealGCM("pw", key).TagThenNonce();
    auto [plain, err] = keys().GetEncryptedFromZK("db_cred");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(plain, "pw");

    const errs::Error storeDown = errs::NewText("zk: connection closed");
    params_.paramErrs["db_cred"] = storeDown;
    auto [none, readErr] = keys().GetEncryptedFromZK("db_cred");
    EXPECT_TRUE(readErr == storeDown) << "the read error comes back unchanged: " << readErr.Text();
}

// ---- database settings ----

using CryptDBTest = CryptTest;

// What the service was given for the database outside the configuration tree.
const config::DbSettings kFallback{"env-host:3306", "env-user", "env-pass", {}};

TEST_F(CryptDBTest, CredentialsFromTheTreeIgnoreTheFallback) {
    const std::string key = RandomBytes(32);
    LoadOLTAKey(key);
    params_.params["dburi"] = "db.example:3306";
    params_.params["dbuser"] = "collector";
    params_.params["db_cred"] = SealGCM("zk-pass", key).TagThenNonce();

    auto [creds, err] = keys().GetDBCreds(kFallback);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(creds.address, "db.example:3306");
    EXPECT_EQ(creds.user, "collector");
    EXPECT_EQ(creds.password, "zk-pass");
    EXPECT_NE(log_.find("Read DB info from ZK"), std::string::npos);
}

TEST_F(CryptDBTest, TreeFailuresDoNotFallBack) {
    const std::string key = RandomBytes(32);
    struct Case {
        const char* name;
        bool oltaKeyLoaded;
        std::function<void(testsupport::FakeParams&)> setup;
        std::string user;
        bool credRead;
    };
    const Case cases[] = {
        {"undecryptable db_cred", true,
         [](testsupport::FakeParams& p) { p.params["db_cred"] = "garbage that will not open"; }, "collector",
         true},
        {"db_cred without OLTA key", false, [](testsupport::FakeParams&) {}, "collector", true},
        {"dbuser read fails", true,
         [](testsupport::FakeParams& p) { p.paramErrs["dbuser"] = errs::NewText("zk: node gone"); }, "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeParams params({{"dburi", "db.example:3306"}, {"dbuser", "collector"}});
        const auto keys = MakeKeys(params);
        if (c.oltaKeyLoaded) LoadOLTAKey(*keys, params, key);
        params.reads.clear();
        c.setup(params);

        auto [creds, err] = keys->GetDBCreds(kFallback);
        ASSERT_NE(Coded(err), nullptr) << err.Text();
        EXPECT_EQ(Coded(err)->Code(), errs::ErrInitDBFailed);
        EXPECT_EQ(Coded(err)->Message(), "Failed to get DB details");
        EXPECT_TRUE(Coded(err)->OrigErrs().empty());
        EXPECT_EQ(creds.address, "db.example:3306");
        EXPECT_EQ(creds.user, c.user);
        EXPECT_EQ(creds.password, "");
        EXPECT_EQ(std::find(params.reads.begin(), params.reads.end(), "db_cred") != params.reads.end(),
                  c.credRead);
    }
}

TEST_F(CryptDBTest, FallbackWhenTheTreeHasNoAddress) {
    config::DbSettings noPassword = kFallback;
    noPassword.password.clear();
    struct Case {
        const char* name;
        std::function<void(testsupport::FakeParams&)> setup;
        const config::DbSettings& fallback;
    };
    const Case cases[] = {
        {"empty dburi", [](testsupport::FakeParams& p) { p.params["dburi"] = ""; }, kFallback},
        {"empty dburi, no fall-back password", [](testsupport::FakeParams& p) { p.params["dburi"] = ""; },
         noPassword},
        {"dburi read fails",
         [](testsupport::FakeParams& p) { p.paramErrs["dburi"] = errs::NewText("zk: connection closed"); },
         kFallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeParams params;
        params.params["dbuser"] = "zk-user";
        c.setup(params);
        const auto keys = MakeKeys(params);

        auto [creds, err] = keys->GetDBCreds(c.fallback);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(creds.address, "env-host:3306");
        EXPECT_EQ(creds.user, "env-user");
        EXPECT_EQ(creds.password, c.fallback.password);
        EXPECT_EQ(params.reads, std::vector<std::string>{"dburi"});
    }
}

TEST_F(CryptDBTest, SecureInfoReadsFourSettingsAndFixesPaths) {
    params_.params = {
        {"dbsecure", "yes"},
        {"dbclientca", "/opt/olta_prefixes/letc_olta/certs/ca.pem"},
        {"dbclientcert", "/opt/olta/certs/client.pem"},
        {"dbclientkey", "/opt/olta/certs/client.key"},
    };
    auto [info, err] = keys().GetDBSecureInfo();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(info.secure, "yes");
    EXPECT_EQ(info.caFile, "/opt/olta/certs/ca.pem");
    EXPECT_EQ(info.certFile, "/opt/olta/certs/client.pem");
    EXPECT_EQ(info.keyFile, "/opt/olta/certs/client.key");
    EXPECT_EQ(params_.reads,
              (std::vector<std::string>{"dbsecure", "dbclientca", "dbclientcert", "dbclientkey"}));
    using Write = std::pair<std::string, std::string>;
    EXPECT_EQ(params_.writes, (std::vector<Write>{{"dbclientca", "/opt/olta/certs/ca.pem"}}));
}

TEST_F(CryptDBTest, SecureInfoStopsAtTheFirstFailingRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"dbsecure", "Error obtaining Db secure flag: zk: boom"},
        {"dbclientca", "Error obtaining Db client CA: zk: boom"},
        {"dbclientcert", "Error obtaining Db client cert: zk: boom"},
        {"dbclientkey", "Error obtaining Db client key: zk: boom"},
    };
    for (const auto& [param, message] : cases) {
        SCOPED_TRACE(param);
        testsupport::FakeParams params;
        const errs::Error boom = errs::NewText("zk: boom");
        params.paramErrs[param] = boom;
        const auto keys = MakeKeys(params);
        log_.clear();

        auto [info, err] = keys->GetDBSecureInfo();
        EXPECT_TRUE(err == boom) << err.Text();
        EXPECT_EQ(params.reads.back(), param) << "nothing is read after the failure";
        EXPECT_NE(log_.find(message), std::string::npos) << log_;
    }
}

TEST_F(CryptDBTest, FixPathRewritesOldPrefixesAndStoresThem) {
    struct Case {
        std::string in;
        std::string out;
        bool written;
    };
    const Case cases[] = {
        {"/opt/olta_prefixes/letc_olta/certs/ca.pem", "/opt/olta/certs/ca.pem", true},
        {"/a/olta_prefixes/letc_olta/x/olta_prefixes/letc_olta/y", "/a/olta/x/olta/y", true},
        {"/opt/olta_prefixes/other/ca.pem", "/opt/olta_prefixes/other/ca.pem", true},
        {"/opt/olta/certs/ca.pem", "/opt/olta/certs/ca.pem", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        params_.writes.clear();
        EXPECT_EQ(keys().FixPath(c.in, "dbclientkey"), c.out);
        using Write = std::pair<std::string, std::string>;
        const std::vector<Write> expected =
            c.written ? std::vector<Write>{{"dbclientkey", c.out}} : std::vector<Write>{};
        EXPECT_EQ(params_.writes, expected);
    }
}

TEST_F(CryptDBTest, FixPathStillReturnsTheCorrectionWhenTheWriteFails) {
    params_.setErr = errs::NewText("zk: bad version");
    EXPECT_EQ(keys().FixPath("/opt/olta_prefixes/letc_olta/k.pem", "dbclientkey"), "/opt/olta/k.pem");
    EXPECT_NE(log_.find("Error setting dbclientkey in zk : zk: bad version"), std::string::npos) << log_;
}

TEST_F(CryptDBTest, ConnParamIsReadOrItsErrorReturned) {
    params_.params["dbconnparam"] = ";TrustServerCertificate=false";
    auto [value, err] = keys().GetDBConnParam();
    ASSERT_FALSE(err);
    EXPECT_EQ(value, ";TrustServerCertificate=false");

    const errs::Error boom = errs::NewText("zk: boom");
    params_.paramErrs["dbconnparam"] = boom;
    auto [none, readErr] = keys().GetDBConnParam();
    EXPECT_TRUE(readErr == boom);
    EXPECT_NE(log_.find("zk: boom"), std::string::npos) << log_;
}

// ---- secrecy ----

using CryptLogTest = CryptTest;

TEST_F(CryptLogTest, NoSecretReachesTheLogEvenAtDebugLevel) {
    ASSERT_EQ(logging::CurrentLevel(), logging::Level::Debug);
    // A printable key, so that a key logged as text would be found verbatim.
    std::string key = Hex(RandomBytes(16));
    const std::string wrapped = Wrap(key);
    const std::string password = "s3cr3t-Pa55word";
    params_.params["oltakey"] = wrapped;
    params_.params["dburi"] = "db.example:3306";
    params_.params["dbuser"] = "collector";
    params_.params["db_cred"] = SealGCM(password, key).TagThenNonce();

    ASSERT_FALSE(keys().InitOLTAKeys());
    auto [creds, err] = keys().GetDBCreds(config::DbSettings{});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(creds.password, password);
    // Failure paths too: a bad password value and a wrapped key that does not open.
    params_.params["db_cred"] = SealGCM(password, RandomBytes(32)).TagThenNonce();
    EXPECT_TRUE(keys().GetDBCreds(config::DbSettings{}).err);
    EXPECT_TRUE(keys().UnwrapOLTAKey(Wrap(key, EVP_sha1(), EVP_sha1())).err);

    ASSERT_NE(log_.find("Read DB info from ZK"), std::string::npos) << "debug lines were captured";
    for (const std::string& secret : {key, Hex(key), wrapped, Hex(wrapped), password}) {
        EXPECT_EQ(log_.find(secret), std::string::npos);
    }
}

}  // namespace
