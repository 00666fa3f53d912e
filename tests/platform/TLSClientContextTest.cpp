#include "core/platform/TLSClientContext.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/platform/TLSClientContextImpl.h"
#include "support/TempDirectory.h"

using namespace velkin::platform;
namespace fs = std::filesystem;

namespace {

// Certificates made once for the suite with the openssl tool: authorities, and for each a
// server certificate it signed. "twin-a" and "twin-b" share the subject "/CN=twin" with
// different keys, as a renewed root does.
class TLSTrustRootsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new velkin::testing::TempDirectory;
        made = true;
        // The key identifier lets a check pick the right one of two roots with one subject.
        std::ofstream(folder->path() / "server.cnf") << "authorityKeyIdentifier=keyid:always\nbasicConstraints=CA:FALSE\n";
        for (const char* authority : {"first", "second", "outside", "twin-a", "twin-b"}) {
            std::string subject = std::string(authority).starts_with("twin") ? "twin" : authority;
            made = made && run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                               subject + " -keyout " + path(authority, "key") + " -out " + path(authority, "ca")) &&
                   run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=server." +
                       std::string(authority) + " -keyout " + path(authority, "server-key") + " -out " +
                       path(authority, "csr")) &&
                   run("openssl x509 -req -in " + path(authority, "csr") + " -CA " + path(authority, "ca") +
                       " -CAkey " + path(authority, "key") + " -CAcreateserial -days 2 -extfile " +
                       (folder->path() / "server.cnf").string() + " -out " +
                       path(authority, "server"));
        }
        // The same authorities as "TRUSTED CERTIFICATE" blocks with OpenSSL's trust settings.
        made = made &&
               run("openssl x509 -in " + path("first", "ca") + " -addreject serverAuth -trustout -out " +
                   path("first", "rejected")) &&
               run("openssl x509 -in " + path("second", "ca") + " -addtrust serverAuth -trustout -out " +
                   path("second", "trusted"));
    }
    static void TearDownTestSuite() { delete folder; }

    void SetUp() override { ASSERT_TRUE(made); }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }

    static std::string path(const std::string& authority, const std::string& kind) {
        return (folder->path() / (authority + "-" + kind + ".pem")).string();
    }
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    static std::string read(const std::string& file) {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // A bundle of the given parts, each a file's contents or literal text.
    static fs::path bundle(const std::string& name, const std::vector<std::string>& parts) {
        auto file = folder->path() / name;
        std::ofstream out(file);
        for (const auto& part : parts) out << (part.starts_with("/") ? read(part) : part);
        return file;
    }

    // A hashed directory as c_rehash makes it: each certificate under its subject's hash.
    static fs::path hashedDirectory(const std::string& name, const std::vector<std::string>& certificates) {
        auto dir = folder->path() / name;
        fs::create_directories(dir);
        for (const auto& certificate : certificates) {
            FILE* in = std::fopen(certificate.c_str(), "r");
            X509* x509 = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
            if (in) std::fclose(in);
            if (!x509) continue;
            char hash[16];
            std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(x509));
            X509_free(x509);
            int index = 0;
            while (fs::exists(dir / (std::string(hash) + "." + std::to_string(index)))) ++index;
            fs::copy_file(certificate, dir / (std::string(hash) + "." + std::to_string(index)));
        }
        return dir;
    }

    // What a TLS client's check of this server certificate answers against the store.
    static int verify(X509_STORE* store, const std::string& serverCertificate) {
        FILE* in = std::fopen(serverCertificate.c_str(), "r");
        X509* server = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
        if (in) std::fclose(in);
        if (!server) return -1;
        X509_STORE_CTX* check = X509_STORE_CTX_new();
        X509_STORE_CTX_init(check, store, server, nullptr);
        X509_STORE_CTX_set_default(check, "ssl_server");
        int result = X509_verify_cert(check) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(check);
        X509_STORE_CTX_free(check);
        X509_free(server);
        return result;
    }
    static X509_STORE* storeOf(TLSClientContext& context) {
        return SSL_CTX_get_cert_store(context.impl().context.native_handle());
    }

    static velkin::testing::TempDirectory* folder;
    static bool made;
};

velkin::testing::TempDirectory* TLSTrustRootsTest::folder = nullptr;
bool TLSTrustRootsTest::made = false;

struct TrustCase {
    std::string name;
    std::vector<std::string> bundle;     // files (absolute) or text; none: SSL_CERT_FILE names no file
    std::vector<std::string> directory;  // certificates of the hashed SSL_CERT_DIR
    std::vector<std::pair<std::string, bool>> servers;  // server certificate, trusted
};

// Every case is also answered by a context loading OpenSSL's defaults the usual way, which
// the context must match certificate for certificate.
TEST_F(TLSTrustRootsTest, AnswersAsOpenSSLsDefaultPathsDo) {
    auto server = [](const char* authority) { return path(authority, "server"); };
    std::vector<TrustCase> cases{
        {"bundle", {path("first", "ca"), "\n", path("second", "ca")}, {},
         {{server("first"), true}, {server("second"), true}, {server("outside"), false}}},
        {"every root under one subject", {path("twin-a", "ca"), path("twin-b", "ca")}, {},
         {{server("twin-b"), true}, {server("twin-a"), true}}},
        {"the same root twice", {path("first", "ca"), path("first", "ca")}, {},
         {{server("first"), true}, {server("second"), false}}},
        {"trust settings", {path("first", "rejected"), path("second", "trusted")}, {},
         {{server("first"), false}, {server("second"), true}}},
        {"hashed directory", {}, {path("outside", "ca")},
         {{server("outside"), true}, {server("first"), false}}},
        {"bundle first, then the directory", {path("twin-a", "ca")}, {path("twin-b", "ca"), path("second", "ca")},
         {{server("second"), true}, {server("twin-a"), true}, {server("twin-b"), false}}},
        {"a block OpenSSL cannot read spoils the bundle",
         {path("first", "ca"), "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"}, {},
         {{server("first"), false}}},
        {"text between the blocks", {"comment line\n", path("second", "ca"), "another\n"}, {},
         {{server("second"), true}}},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        auto file = c.bundle.empty() ? folder->path() / "no such bundle.pem"
                                     : bundle("bundle" + std::to_string(index) + ".pem", c.bundle);
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", hashedDirectory("dir" + std::to_string(index), c.directory).c_str(), 1);
        auto context = TLSClientContext::make();
        ASSERT_TRUE(context);
        SSL_CTX* reference = SSL_CTX_new(TLS_client_method());
        ASSERT_EQ(SSL_CTX_set_default_verify_paths(reference), 1);
        // Twice: the second check finds what the first put in the store.
        for (int round = 0; round < 2; ++round)
            for (const auto& [certificate, trusted] : c.servers) {
                SCOPED_TRACE(certificate);
                int ours = verify(storeOf(**context), certificate);
                EXPECT_EQ(ours, verify(SSL_CTX_get_cert_store(reference), certificate));
                EXPECT_EQ(ours == X509_V_OK, trusted) << X509_verify_cert_error_string(ours);
            }
        SSL_CTX_free(reference);
    }
}

// The bundle counts as it was when the context was made, as when it was decoded whole then.
TEST_F(TLSTrustRootsTest, KeepsTheBundleAsItWasWhenTheContextWasMade) {
    auto file = bundle("changing.pem", {path("first", "ca"), path("second", "ca")});
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (folder->path() / "no such directory").c_str(), 1);
    auto context = TLSClientContext::make();
    ASSERT_TRUE(context);
    bundle("changing.pem", {path("outside", "ca")});
    EXPECT_EQ(verify(storeOf(**context), path("second", "server")), X509_V_OK);
    EXPECT_NE(verify(storeOf(**context), path("outside", "server")), X509_V_OK);
    fs::remove(file);
    EXPECT_EQ(verify(storeOf(**context), path("first", "server")), X509_V_OK);
}

}  // namespace
