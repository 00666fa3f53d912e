/*
 * Drives LocalNetworkIdentity::open against a temporary directory and checks what it creates, what
 * it loads again and what it turns away. Generated identities cover the normal path, while
 * CraftedCertificate builds identity files with a chosen property bent, so that a refusal can be
 * traced to that property. The tests share one fixed instant, used both to date crafted
 * certificates and as the time handed to open. Refusals come in two sentences: accessRefusal for
 * the file or directory itself, identityRefusal for its content. Two tests go further: one runs
 * TLS handshakes in memory, the other loads a key in a forked child attached to a pseudo-terminal.
 */
#include "core/access/LocalNetworkIdentity.h"

#include <filesystem>
#include <fstream>

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/platform/Crypto.h"
#include "support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;
using velkin::access::LocalNetworkIdentity;
using velkin::platform::WallTime;

// 20,800 days after the clock's epoch is midnight UTC on 2026-12-13. A fixed instant keeps the
// validity verdicts independent of the day the tests run.
const WallTime now = WallTime{} + std::chrono::hours(24 * 20'800);

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are on file before the next call reads them. Existing content is truncated, but the file keeps
// its mode.
void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
    // empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A certificate built to order, for the checks a generated one always passes.
struct CraftedCertificate {
    std::string serverName = "bouncer-0f8fad5b-d9cb-469f-a165-70867728950e.local";
    // Copied from serverName at construction. A case that assigns serverName afterwards changes
    // the JSON field alone, and the certificate keeps the lower-case name in its subject.
    std::string commonName = serverName;
    // Both bounds are seconds relative to now, so the default window runs from five minutes before
    // it to one hour after.
    long notBefore = -300;
    long notAfter = 3600;
    // Added to the certificate in this order. The values use OpenSSL's configuration syntax, so a
    // case can widen one simply by appending to its text.
    std::vector<std::pair<int, std::string>> extensions = {
        {NID_basic_constraints, "CA:FALSE"},
        {NID_key_usage, "digitalSignature"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_alt_name, "DNS:bouncer-0f8fad5b-d9cb-469f-a165-70867728950e.local"},
    };
    // The two flags break different links: this one spoils the signature while certificate and
    // private key still match, the next stores a private key that does not belong to the
    // certificate's public key.
    bool signWithOtherKey = false;
    bool pemOfOtherKey = false;
    std::string curve = "P-256";

    // Builds the certificate from the fields, signs it and wraps it with its key in the JSON
    // layout that open reads. Nothing is checked here, because the point is to produce files that
    // the loader must judge.
    std::string file() const {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
        EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* x = X509_new();
        // X.509 counts versions from zero, so 2 means version 3, the one that permits extensions.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        // This is the certificate's own subject object, so adding an entry changes the certificate
        // directly. Using the same name as issuer below makes it self-issued.
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        X509_set_issuer_name(x, name);
        auto seconds = std::chrono::system_clock::to_time_t(now);
        ASN1_TIME_set(X509_getm_notBefore(x), seconds + notBefore);
        ASN1_TIME_set(X509_getm_notAfter(x), seconds + notAfter);
        X509_set_pubkey(x, key);
        X509V3_CTX context;
        // The extension values are complete in themselves, so the context needs no configuration
        // database. It names the certificate as both issuer and subject.
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
            X509_add_ext(x, extension, -1);
            // X509_add_ext stores a copy, so this one still belongs to the loop and has to be
            // freed.
            X509_EXTENSION_free(extension);
        }
        // Signing has to come last, since the signature covers the names, dates, public key and
        // extensions set above. A later change to one of them would invalidate it.
        X509_sign(x, signWithOtherKey ? other : key, EVP_sha256());
        unsigned char* der = nullptr;
        // With a null output pointer OpenSSL allocates the buffer itself, hence the copy into a
        // string followed by OPENSSL_free.
        int length = i2d_X509(x, &der);
        std::string certificate(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, pemOfOtherKey ? other : key, nullptr, nullptr, 0, nullptr, nullptr);
        char* pem = nullptr;
        // The pointer refers to memory inside the BIO, so the text is copied out before BIO_free.
        auto pemLength = BIO_get_mem_data(bio, &pem);
        std::string keyPEM(pem, static_cast<std::size_t>(pemLength));
        BIO_free(bio);
        X509_free(x);
        EVP_PKEY_free(key);
        EVP_PKEY_free(other);
        boost::json::object object{{"version", 1},
                                   {"serverName", serverName},
                                   {"certificateDER", velkin::platform::base64Encode(certificate)},
                                   {"privateKeyPEM", keyPEM}};
        return boost::json::serialize(object);
    }
};

class LocalNetworkIdentityTest : public ::testing::Test {
protected:
    fs::path file() const { return directory / "lan-identity.json"; }
    velkin::Result<LocalNetworkIdentity> open(WallTime at = now) {
        return LocalNetworkIdentity::open(directory.path(), at);
    }
    // A failed ASSERT leaves this helper but not the calling test, so a loop over cases carries
    // on. The label in `what` then tells which case went wrong.
    void expectRefusal(std::string_view sentence, const std::string& what) {
        auto identity = open();
        ASSERT_FALSE(identity) << what;
        EXPECT_EQ(identity.error().status, 500) << what;
        EXPECT_EQ(identity.error().description, sentence) << what;
    }

    velkin::testing::TempDirectory directory;
};

TEST_F(LocalNetworkIdentityTest, CreatesAPrivateIdentityOnceAndLoadsItAgain) {
    auto created = open();
    ASSERT_TRUE(created) << created.error().description;
    // "bouncer-" has 8 characters, the UUID 36 and ".local" 6, which makes 50.
    EXPECT_EQ(created->serverName().size(), 50u);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A single directory entry shows that creation left no temporary or lock file beside the
    // identity.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path()), fs::directory_iterator()), 1);

    auto bytes = readFile(file());
    auto loaded = open();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->serverName(), created->serverName());
    // Equal certificate bytes and, below, equal file bytes show that the second open loaded the
    // stored identity instead of generating another.
    EXPECT_EQ(loaded->certificateDER(), created->certificateDER());
    EXPECT_EQ(readFile(file()), bytes);

    // The certificate's profile: serial of at most 20 octets, positive, and the key in PKCS#8.
    const auto* der = reinterpret_cast<const unsigned char*>(created->certificateDER().data());
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(created->certificateDER().size()));
    ASSERT_NE(x, nullptr);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    // OpenSSL keeps an integer's magnitude in the bytes and its sign in the type, so length and
    // sign are checked separately.
    EXPECT_LE(ASN1_STRING_length(serial), 20);
    EXPECT_NE(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);
    EXPECT_EQ(X509_get_version(x), 2);
    EXPECT_EQ(X509_get_ext_count(x), 4);
    // The index pins the order as well as the presence: basic constraints first, the alternative
    // name last of four.
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 0))), NID_basic_constraints);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 3))), NID_subject_alt_name);
    X509_free(x);
    // This label marks unencrypted PKCS#8. The older EC form and the encrypted form carry an extra
    // word after BEGIN and would not match.
    EXPECT_NE(bytes.find("BEGIN PRIVATE KEY"), std::string::npos);
}

// A handshake between the identity's server context and a client offering `groups`, over
// memory: the group they agreed on ("" when the server refused).
std::string agreedGroup(const LocalNetworkIdentity& identity, const char* groups, int version) {
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    // Equal minimum and maximum pin the protocol version, so a case cannot pass by settling on
    // another one.
    SSL_CTX_set_min_proto_version(clientContext, version);
    SSL_CTX_set_max_proto_version(clientContext, version);
    EXPECT_EQ(SSL_CTX_set1_groups_list(clientContext, groups), 1) << groups;
    SSL* client = SSL_new(clientContext);
    SSL* server = SSL_new(identity.tlsContext()->native_handle());
    BIO *clientSide = nullptr, *serverSide = nullptr;
    BIO_new_bio_pair(&clientSide, 0, &serverSide, 0);
    // One BIO serves for reading and writing, and SSL_set_bio takes over the single reference.
    // SSL_free therefore releases it, and no BIO_free follows.
    SSL_set_bio(client, clientSide, clientSide);
    SSL_set_bio(server, serverSide, serverSide);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    int clientDone = 0, serverDone = 0;
    // Each turn lets a side run until it needs bytes from the other. A plain TLS 1.3 handshake
    // takes two turns: hello and server flight, then both Finished messages. A retried hello adds
    // a third. The cap of 16 stops a stalled exchange.
    for (int turn = 0; turn < 16 && (clientDone != 1 || serverDone != 1); ++turn) {
        clientDone = SSL_do_handshake(client);
        serverDone = SSL_do_handshake(server);
        // Waiting for more input also returns a value below 1, so the error code is what separates
        // a refusal from a pause.
        if (serverDone <= 0 && SSL_get_error(server, serverDone) == SSL_ERROR_SSL) break;
    }
    std::string agreed;
    // The name comes from OpenSSL's own table, which is why a client offering "P-256" is reported
    // as "secp256r1".
    if (clientDone == 1 && serverDone == 1) agreed = SSL_group_to_name(server, SSL_get_negotiated_group(server));
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(clientContext);
    // A refused handshake leaves entries in the thread's error queue. SSL_get_error looks at that
    // queue, so a leftover could make the next handshake's pause look like a failure.
    ERR_clear_error();
    return agreed;
}

struct GroupCase {
    const char* name;
    const char* offered;
    int version;
    // Empty stands for a handshake the server must refuse.
    std::string agreed;
};

TEST_F(LocalNetworkIdentityTest, DevicesAgreeOnX25519OrP256AndFiniteFieldGroupsAreRefused) {
    auto identity = open();
    ASSERT_TRUE(identity) << identity.error().description;
    for (const auto& c : std::vector<GroupCase>{
             {"X25519 over TLS 1.3", "X25519", TLS1_3_VERSION, "x25519"},
             {"P-256 over TLS 1.3", "P-256", TLS1_3_VERSION, "secp256r1"},
             {"P-256 over TLS 1.2", "P-256", TLS1_2_VERSION, "secp256r1"},
             {"X25519 after ffdhe8192, so a retried hello", "ffdhe8192:X25519", TLS1_3_VERSION, "x25519"},
             {"ffdhe8192 alone", "ffdhe8192", TLS1_3_VERSION, ""},
             {"every finite-field group", "ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192", TLS1_3_VERSION, ""},
             {"P-384 and P-521", "P-384:P-521", TLS1_3_VERSION, ""},
             {"X448", "X448", TLS1_3_VERSION, ""},
             {"P-384 over TLS 1.2", "P-384", TLS1_2_VERSION, ""},
         })
        EXPECT_EQ(agreedGroup(*identity, c.offered, c.version), c.agreed) << c.name;
}

TEST_F(LocalNetworkIdentityTest, CertificatesOutsideTheirValidityAreRefusedAndKept) {
    ASSERT_TRUE(open());
    auto bytes = readFile(file());
    // The identity was created at now and is valid 299 seconds earlier but not 301, so its start
    // lies about five minutes before creation. That leaves room for a clock running slightly
    // behind.
    EXPECT_FALSE(open(now - std::chrono::seconds(301)));
    EXPECT_TRUE(open(now - std::chrono::seconds(299)));
    // 315,360,000 seconds are 3,650 days of 86,400 seconds. At that offset the certificate counts
    // as expired.
    EXPECT_FALSE(open(now + std::chrono::seconds(315'360'000)));
    // A refused identity is neither replaced nor rewritten: the bytes match those of the first
    // open.
    EXPECT_EQ(readFile(file()), bytes);
}

TEST_F(LocalNetworkIdentityTest, EveryValidationCheckRefusesItsCraftedFile) {
    // The comma operator writes the file before opening it. Without a baseline that passes, a flaw
    // common to the crafted files could account for each refusal below.
    ASSERT_TRUE((writeFile(file(), CraftedCertificate{}.file()), open())) << "the crafted baseline must pass";
    auto withExtensions = [](std::vector<std::pair<int, std::string>> extensions) {
        CraftedCertificate c;
        c.extensions = std::move(extensions);
        return c;
    };
    const std::string san = "DNS:bouncer-0f8fad5b-d9cb-469f-a165-70867728950e.local";
    struct Case {
        std::string name;
        std::string file;
    };
    std::vector<Case> cases = {
        {"version 2", [] {
             auto text = CraftedCertificate{}.file();
             // The searched text is 11 characters long and is found because Boost.JSON serializes
             // without spaces.
             return text.replace(text.find("\"version\":1"), 11, "\"version\":2");
         }()},
        {"upper-case name", [] {
             CraftedCertificate c;
             c.serverName = "bouncer-0F8FAD5B-D9CB-469F-A165-70867728950E.local";
             return c.file();
         }()},
        {"no .local", [] {
             CraftedCertificate c;
             c.serverName = "bouncer-0f8fad5b-d9cb-469f-a165-70867728950e";
             return c.file();
         }()},
        {"P-384 key", [] {
             CraftedCertificate c;
             // The signature is still valid and the private key still matches, leaving the curve
             // as the difference from the baseline.
             c.curve = "P-384";
             return c.file();
         }()},
        {"other key's PEM", [] {
             CraftedCertificate c;
             c.pemOfOtherKey = true;
             return c.file();
         }()},
        {"signed by another key", [] {
             CraftedCertificate c;
             c.signWithOtherKey = true;
             return c.file();
         }()},
        {"not yet valid", [] {
             CraftedCertificate c;
             // Validity starts ten seconds after the instant passed to open.
             c.notBefore = 10;
             return c.file();
         }()},
        {"expired", [] {
             CraftedCertificate c;
             // Expired one second before that instant.
             c.notAfter = -1;
             return c.file();
         }()},
        {"two names", withExtensions({{NID_basic_constraints, "CA:FALSE"},
                                      {NID_key_usage, "digitalSignature"},
                                      {NID_ext_key_usage, "serverAuth"},
                                      {NID_subject_alt_name, san + ",DNS:other.local"}}).file()},
        {"no alternative name", withExtensions({{NID_basic_constraints, "CA:FALSE"},
                                                {NID_key_usage, "digitalSignature"},
                                                {NID_ext_key_usage, "serverAuth"}}).file()},
        {"authority", withExtensions({{NID_basic_constraints, "CA:TRUE"},
                                      {NID_key_usage, "digitalSignature"},
                                      {NID_ext_key_usage, "serverAuth"},
                                      {NID_subject_alt_name, san}}).file()},
        {"clientAuth too", withExtensions({{NID_basic_constraints, "CA:FALSE"},
                                           {NID_key_usage, "digitalSignature"},
                                           {NID_ext_key_usage, "serverAuth,clientAuth"},
                                           {NID_subject_alt_name, san}}).file()},
        {"keyEncipherment too", withExtensions({{NID_basic_constraints, "CA:FALSE"},
                                                {NID_key_usage, "digitalSignature,keyEncipherment"},
                                                {NID_ext_key_usage, "serverAuth"},
                                                {NID_subject_alt_name, san}}).file()},
        {"no key usage", withExtensions({{NID_basic_constraints, "CA:FALSE"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, san}}).file()},
        {"not JSON", "not json"},
        {"65,536 bytes", std::string(65'536, ' ')},
    };
    for (const auto& c : cases) {
        writeFile(file(), c.file);
        expectRefusal(LocalNetworkIdentity::identityRefusal, c.name);
        // The refused file has to stay as it was, so a bad identity is not silently replaced by a
        // new one.
        EXPECT_EQ(readFile(file()), c.file) << c.name;
    }
}

TEST_F(LocalNetworkIdentityTest, UnsafeFilesAndDirectoriesAreRefusedBeforeTheirContent) {
    writeFile(file(), "");
    expectRefusal(LocalNetworkIdentity::accessRefusal, "empty file");
    // One byte past the limit. The 65,536 spaces of the previous test get as far as the content
    // check and earn the other sentence.
    writeFile(file(), std::string(65'537, ' '));
    expectRefusal(LocalNetworkIdentity::accessRefusal, "65,537 bytes");

    // A good file behind a link is still refused.
    writeFile(directory / "real.json", CraftedCertificate{}.file());
    // create_symlink fails when the path already exists, so the oversized file has to go first.
    // The link is removed in turn below, or writeFile would write through it into real.json.
    fs::remove(file());
    fs::create_symlink(directory / "real.json", file());
    expectRefusal(LocalNetworkIdentity::accessRefusal, "symbolic link");
    fs::remove(file());

    // A readable file has its mode repaired.
    writeFile(file(), CraftedCertificate{}.file());
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(open());
    struct stat info {};
    ::stat(file().c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The file has just opened successfully with mode 0600, so this refusal can come from the
    // directory's mode alone.
    fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    expectRefusal(LocalNetworkIdentity::accessRefusal, "directory 0755");
    fs::permissions(directory.path(), fs::perms::owner_all);
}

// A key that wants a pass phrase is refused like any other unusable key. The refusal must
// not come from asking the terminal first: a daemon started from one would wait there.
TEST_F(LocalNetworkIdentityTest, AnEncryptedKeyIsRefusedWithoutAskingTheTerminal) {
    // Starts from a file that would load and swaps the key text, so the rest of the content gives
    // no reason for refusal.
    auto value = boost::json::parse(CraftedCertificate{}.file());
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    static char passphrase[] = "secret";
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_128_cbc(), passphrase, 6, nullptr, nullptr), 1);
    char* pem = nullptr;
    auto pemLength = BIO_get_mem_data(bio, &pem);
    value.as_object()["privateKeyPEM"] = std::string(pem, static_cast<std::size_t>(pemLength));
    BIO_free(bio);
    EVP_PKEY_free(key);
    writeFile(file(), boost::json::serialize(value));

    // The load runs in a child whose controlling terminal is a pseudo-terminal held here.
    int terminal = -1, side = -1;
    if (::openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // setsid gives the child a session without a terminal, and the ioctl then makes the
    // pseudo-terminal its controlling one, which is where OpenSSL's default prompt would go. The
    // child reports through its exit code and leaves with _exit, so it runs neither the rest of
    // the test nor the fixture's destructors on the parent's directory.
    if (child == 0) {
        ::close(terminal);
        ::setsid();
        ::ioctl(side, TIOCSCTTY, 0);
        auto identity = LocalNetworkIdentity::open(directory.path(), now);
        ::_exit(!identity && identity.error().description == LocalNetworkIdentity::identityRefusal ? 0 : 1);
    }
    ::close(side);
    // The terminal stays silent unless asked for a pass phrase, and ends when the child does.
    std::string shown;
    char buffer[256];
    for (;;) {
        // Blocks until the child prints or exits. The parent has closed its copy of the child's
        // side, so on Linux the read fails once the child is gone, and that ends the loop.
        auto count = ::read(terminal, buffer, sizeof buffer);
        if (count <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(count));
        // A prompting child would wait forever for an answer. Killing it lets waitpid return, and
        // the two expectations at the end then fail instead of the test hanging.
        if (shown.find("phrase") != std::string::npos) {
            ::kill(child, SIGKILL);
            break;
        }
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(shown, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
