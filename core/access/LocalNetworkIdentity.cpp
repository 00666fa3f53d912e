/*
 * Gives the device listeners their TLS identity: one self-signed P-256 certificate with its key,
 * kept as a JSON file in a private directory. `open` reads that file, or generates and publishes
 * an identity when there is none; either way the result must pass `validate` before
 * `serverContext` builds a TLS context from it. A file that exists but fails a check, expiry
 * included, is refused and left in place, and no new identity is generated. The file is reached
 * through one directory descriptor, so reading and publishing act on the directory whose owner and
 * mode were checked.
 */
#include "core/access/LocalNetworkIdentity.h"

#include <cerrno>
#include <cmath>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/TemporaryFiles.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

constexpr std::size_t maximumIdentityBytes = 65'536;
constexpr std::string_view identityFileName = "lan-identity.json";
// A publication's working file: this, an upper-case UUID, ".tmp".
constexpr std::string_view identityTemporaryPrefix = ".lan-identity-";
// A full name is 8 + 36 + 6 = 50 characters, within the 64 that X.509 allows a common name, so
// prefix and suffix together can grow by 14 at most.
constexpr std::string_view serverNamePrefix = "bouncer-";
constexpr std::string_view serverNameSuffix = ".local";

APIError accessRefused() { return APIError{500, std::string(LocalNetworkIdentity::accessRefusal)}; }
// What the file holds does not read as an identity: a retry reads the same.
APIError identityRefused() {
    return APIError{500, std::string(LocalNetworkIdentity::identityRefusal), Recurrence::lasting};
}

// Closes the descriptor on every way out of the owning scope. Copying is deleted because two
// owners would close the same number twice.
struct IdentityDescriptor {
    int fd = -1;
    explicit IdentityDescriptor(int fd) : fd(fd) {}
    IdentityDescriptor(const IdentityDescriptor&) = delete;
    IdentityDescriptor& operator=(const IdentityDescriptor&) = delete;
    ~IdentityDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// This and the deleters below let unique_ptr free OpenSSL objects on each early return.
struct PKeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BIOFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct BNFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const noexcept { GENERAL_NAMES_free(names); }
};
struct BasicConstraintsFree {
    void operator()(BASIC_CONSTRAINTS* constraints) const noexcept { BASIC_CONSTRAINTS_free(constraints); }
};
struct ExtendedKeyUsageFree {
    void operator()(EXTENDED_KEY_USAGE* usage) const noexcept { EXTENDED_KEY_USAGE_free(usage); }
};
struct BitStringFree {
    void operator()(ASN1_BIT_STRING* bits) const noexcept { ASN1_BIT_STRING_free(bits); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BIOFree>;

struct StoredIdentity {
    std::int64_t version = 1;
    std::string serverName;
    std::string certificateDER;  // raw bytes; Base64 in the file
    std::string privateKeyPEM;
};

// MARK: file

Result<int> openPrivateDirectory(const std::filesystem::path& directory) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path; links in earlier parts are
    // still followed.
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return accessRefused();
    struct stat info {};
    // The mask covers all group and other permission bits: 0700 passes, while 0750 leaves 050 and
    // is refused.
    if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        ::close(fd);
        return accessRefused();
    }
    return fd;
}

// An empty optional means that no file exists, and is what makes `open` generate an identity.
// Every other failure is an error, so an identity that cannot be read is not mistaken for a
// missing one.
Result<std::optional<std::string>> readIdentity(int directoryFd) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the
    // S_ISREG check then refuses.
    int fd = ::openat(directoryFd, std::string(identityFileName).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return accessRefused();
    }
    IdentityDescriptor file(fd);
    struct stat info {};
    // Accepts 1 to 65,536 bytes. Wider permissions on the file are narrowed to 0600 through the
    // descriptor, not refused as they are on the directory.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() || info.st_size < 1 ||
        static_cast<std::uint64_t>(info.st_size) > maximumIdentityBytes || ::fchmod(fd, 0600) != 0)
        return accessRefused();
    std::string bytes;
    char buffer[4096];
    for (;;) {
        auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return accessRefused();
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
        // Checked again because the file can grow after fstat gave its size.
        if (bytes.size() > maximumIdentityBytes) return identityRefused();
    }
    return std::optional<std::string>(std::move(bytes));
}

// Writes a working file in full, syncs it, and only then links it to the final name, so a reader
// finds either no identity or a complete one. The closing sync of the directory makes the new name
// itself last through a crash.
Status publishIdentity(std::string_view bytes, int directoryFd) {
    auto temporary = std::string(identityTemporaryPrefix) + platform::UUID::random().uppercase() + ".tmp";
    int fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return accessRefused();
    IdentityDescriptor file(fd);
    auto fail = [&] {
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        return accessRefused();
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        // A count of zero is a failure too: `written` would not advance and the loop would not
        // end.
        if (count <= 0) return fail();
        written += static_cast<std::size_t>(count);
    }
    // Must come before the link, or a crash could leave the final name pointing at content that
    // was not yet on disk.
    if (::fsync(fd) != 0) return fail();
    // A link, not a rename: it fails when an identity appeared meanwhile, which is never
    // overwritten.
    if (::linkat(directoryFd, temporary.c_str(), directoryFd, std::string(identityFileName).c_str(), 0) != 0)
        return fail();
    // The identity is already in place here. A failure refuses this `open`, but the next one finds
    // the file and reads it; a working file that stays behind matches what removeLeftovers looks
    // for.
    if (::unlinkat(directoryFd, temporary.c_str(), 0) != 0 || ::fsync(directoryFd) != 0) return accessRefused();
    return {};
}

std::string encodeStored(const StoredIdentity& stored) {
    bj::object object;
    object["version"] = stored.version;
    object["serverName"] = stored.serverName;
    object["certificateDER"] = platform::base64Encode(stored.certificateDER);
    object["privateKeyPEM"] = stored.privateKeyPEM;
    return json::serialize(object);
}

std::optional<StoredIdentity> decodeStored(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return std::nullopt;
    auto reader = json::Reader::of(*value);
    if (!reader) return std::nullopt;
    auto version = reader->int64("version");
    auto serverName = reader->string("serverName");
    auto certificate = reader->string("certificateDER");
    auto key = reader->string("privateKeyPEM");
    if (!version || !serverName || !certificate || !key) return std::nullopt;
    auto der = platform::base64Decode(*certificate);
    if (!der) return std::nullopt;
    return StoredIdentity{*version, std::move(*serverName), std::move(*der), std::move(*key)};
}

// MARK: generation

std::time_t roundedSeconds(platform::WallTime time) {
    // Rounds to the nearest second instead of cutting off: 10.6 becomes 11. The result can lie up
    // to half a second ahead of the clock, which the backdated start of the validity absorbs.
    auto seconds = std::chrono::duration<double>(time.time_since_epoch()).count();
    return static_cast<std::time_t>(std::llround(seconds));
}

// X509_add_ext stores a copy, so the extension made here is freed whether or not adding it worked.
bool addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (!extension) return false;
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

Result<StoredIdentity> generateIdentity(platform::WallTime now) {
    auto serverName = std::string(serverNamePrefix) + platform::UUID::random().lowercase() + std::string(serverNameSuffix);
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate) return APIError::internal();
    auto* x = certificate.get();

    // Twenty random bytes with the top bit cleared: a positive INTEGER of at most the 20
    // octets RFC 5280 allows (with the top bit set it would need a 21st, zero, octet).
    auto serialBytes = platform::randomBytes(20);
    serialBytes[0] = static_cast<char>(static_cast<unsigned char>(serialBytes[0]) & 0x7F);
    std::unique_ptr<BIGNUM, BNFree> serial(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes.data()), 20, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x))) return APIError::internal();

    // Points into the certificate, so adding the entry below sets the subject in place. The same
    // name is then copied as issuer, and `validate` requires the two to be equal.
    X509_NAME* name = X509_get_subject_name(x);
    // The version field counts from zero: 2 means X.509 v3, the version that carries extensions.
    if (X509_set_version(x, 2) != 1 ||
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(serverName.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(x, name) != 1)
        return APIError::internal();

    // One reading of the clock for both ends of the validity.
    auto issued = roundedSeconds(now);
    // Validity starts 300 seconds, five minutes, early, so a device whose clock is slightly behind
    // still accepts the certificate. It ends after 315,360,000 seconds, which is 3,650 days of
    // 86,400.
    if (!ASN1_TIME_set(X509_getm_notBefore(x), issued - 300) ||
        !ASN1_TIME_set(X509_getm_notAfter(x), issued + 315'360'000) || X509_set_pubkey(x, key.get()) != 1)
        return APIError::internal();

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    auto alternativeName = "DNS:" + serverName;
    // These four must agree with the checks at the end of `validate`. `open` publishes before it
    // validates, so a mismatch would leave a file on disk that every later `open` refuses.
    if (!addExtension(x, &context, NID_basic_constraints, "CA:FALSE") ||
        !addExtension(x, &context, NID_key_usage, "digitalSignature") ||
        !addExtension(x, &context, NID_ext_key_usage, "serverAuth") ||
        !addExtension(x, &context, NID_subject_alt_name, alternativeName.c_str()))
        return APIError::internal();
    // Comes after all fields and extensions are set, since the signature covers them.
    if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return APIError::internal();

    // A null pointer makes i2d_X509 allocate the buffer itself; it is copied into the string and
    // then released with OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_X509(x, &der);
    if (length <= 0) return APIError::internal();
    std::string certificateDER(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);

    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted, as p256Key expects when it reads it
    // back.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return APIError::internal();
    char* pem = nullptr;
    auto pemLength = BIO_get_mem_data(bio.get(), &pem);
    if (pemLength <= 0) return APIError::internal();
    return StoredIdentity{1, serverName, certificateDER, std::string(pem, static_cast<std::size_t>(pemLength))};
}

// MARK: validation

bool validServerName(std::string_view name) {
    // Prefix and suffix cannot overlap, because the prefix has no dot, so a name that passes both
    // tests has at least 14 characters and the subtraction below cannot wrap around.
    if (!name.starts_with(serverNamePrefix) || !name.ends_with(serverNameSuffix)) return false;
    auto middle = name.substr(serverNamePrefix.size(), name.size() - serverNamePrefix.size() - serverNameSuffix.size());
    auto uuid = platform::UUID::parse(middle);
    // Comparing with the lower-case form refuses a UUID written in capitals, so each identity has
    // a single spelling.
    return uuid && uuid->lowercase() == middle;
}

// Our keys are never encrypted. Without a callback of its own the library asks the
// controlling terminal for a pass phrase and the loop waits there for an answer.
int refusePassphrase(char*, int, int, void*) { return -1; }

// Returns null for anything but an unencrypted key on P-256. The curve is compared as
// "prime256v1", OpenSSL's own name for the "P-256" asked for in generateIdentity.
PKey p256Key(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
        std::string_view(group) != "prime256v1")
        return nullptr;
    return key;
}

Certificate parsedCertificate(std::string_view der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves `bytes` past what it consumed, which is how the next check notices a
    // remainder.
    Certificate certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    // Trailing bytes after the certificate are not a certificate either.
    if (certificate && bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return certificate;
}

// X509_get_ext_d2i gives null when the extension is missing, malformed or present twice, so all
// three are refused, here and in the three checks below. The name is compared over its full stored
// length, so an embedded zero byte does not cut it short.
bool onlyDNSName(X509* certificate, std::string_view serverName) {
    int critical = 0;
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, &critical, nullptr)));
    if (!names || sk_GENERAL_NAME_num(names.get()) != 1) return false;
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), 0);
    if (entry->type != GEN_DNS) return false;
    const auto* text = entry->d.dNSName;
    return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                            static_cast<std::size_t>(ASN1_STRING_length(text))) == serverName;
}

bool notAuthority(X509* certificate) {
    int critical = 0;
    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> constraints(static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate, NID_basic_constraints, &critical, nullptr)));
    return constraints && !constraints->ca;
}

bool onlyServerAuth(X509* certificate) {
    int critical = 0;
    std::unique_ptr<EXTENDED_KEY_USAGE, ExtendedKeyUsageFree> usage(static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr)));
    return usage && sk_ASN1_OBJECT_num(usage.get()) == 1 &&
           OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), 0)) == NID_server_auth;
}

bool onlyDigitalSignature(X509* certificate) {
    int critical = 0;
    std::unique_ptr<ASN1_BIT_STRING, BitStringFree> usage(
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(certificate, NID_key_usage, &critical, nullptr)));
    if (!usage) return false;
    // Bit 0 is digitalSignature and must be the only one set; bits past the end of the string read
    // as 0. A first byte of 0x80 passes, while 0xA0, which adds keyEncipherment, fails at bit 2.
    for (int bit = 0; bit < 16; ++bit) {
        if (ASN1_BIT_STRING_get_bit(usage.get(), bit) != (bit == 0 ? 1 : 0)) return false;
    }
    // No bit past the ones named by RFC 5280 either.
    for (int byte = 2; byte < ASN1_STRING_length(usage.get()); ++byte) {
        if (ASN1_STRING_get0_data(usage.get())[byte] != 0) return false;
    }
    return true;
}

Status validate(const StoredIdentity& stored, platform::WallTime now) {
    if (stored.version != 1 || !validServerName(stored.serverName)) return identityRefused();
    auto key = p256Key(stored.privateKeyPEM);
    auto certificate = parsedCertificate(stored.certificateDER);
    if (!key || !certificate) return identityRefused();
    auto* x = certificate.get();
    int critical = 0;
    // Catches an extension that is present but does not decode. A missing one gets past this point
    // and is refused by onlyDNSName.
    if (X509_get_ext_by_NID(x, NID_subject_alt_name, -1) >= 0) {
        auto* names = X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr);
        if (!names) return identityRefused();
        GENERAL_NAMES_free(static_cast<GENERAL_NAMES*>(names));
    }
    EVP_PKEY* publicKey = X509_get0_pubkey(x);
    // EVP_PKEY_eq and X509_verify can return negative values for errors, hence the comparison with
    // 1. Together the tests show that the stored key belongs to the certificate and that the
    // certificate is signed with that same key. `publicKey` is borrowed from the certificate and
    // not freed.
    if (!publicKey || EVP_PKEY_eq(publicKey, key.get()) != 1 || X509_verify(x, publicKey) != 1 ||
        X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)) != 0)
        return identityRefused();
    auto seconds = std::chrono::system_clock::to_time_t(now);
    // The first second of the validity is accepted, the last one is not: a certificate whose end
    // equals the current second is refused.
    if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), seconds) > 0 ||
        ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), seconds) <= 0)
        return identityRefused();
    if (!onlyDNSName(x, stored.serverName) || !notAuthority(x) || !onlyServerAuth(x) || !onlyDigitalSignature(x))
        return identityRefused();
    return {};
}

// The key exchanges the listeners agree to, cheapest first. OpenSSL's server default also
// takes the finite-field groups, and a replayed ClientHello offering only ffdhe8192 costs
// the daemon about 0.1 s of CPU and its sender nothing: twenty a second take the loop. Every
// device's TLS library offers X25519, and P-256 covers one limited to the NIST curves; a
// hello offering neither is refused with an alert before any key is made.
constexpr const char* deviceKeyExchangeGroups = "X25519:P-256";

// Call it only after `validate`: p256Key has then turned away an encrypted key, for which loading
// the PEM here could ask for a pass phrase on the terminal.
Result<std::shared_ptr<boost::asio::ssl::context>> serverContext(const StoredIdentity& stored) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code error;
    context->use_certificate(boost::asio::buffer(stored.certificateDER), ssl::context::asn1, error);
    // Skipped after a certificate error, so that the error is still there for the check below.
    if (!error) context->use_private_key(boost::asio::buffer(stored.privateKeyPEM), ssl::context::pem, error);
    auto* native = context->native_handle();
    if (error || SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set1_groups_list(native, deviceKeyExchangeGroups) != 1)
        return identityRefused();
    return context;
}

}  // namespace

void LocalNetworkIdentity::removeLeftovers(const std::filesystem::path& directory) {
    platform::removeLeftoverFiles(directory, [](std::string_view name) {
        // The prefix and the upper-case UUID must match the names publishIdentity makes.
        return platform::isTemporaryFileName(name, identityTemporaryPrefix, platform::UUIDCase::upper);
    });
}

Result<LocalNetworkIdentity> LocalNetworkIdentity::open(const std::filesystem::path& directory, platform::WallTime now) {
    auto directoryFd = TRY(openPrivateDirectory(directory));
    IdentityDescriptor directoryHandle(directoryFd);

    auto bytes = TRY(readIdentity(directoryFd));
    StoredIdentity stored;
    if (bytes) {
        auto decoded = decodeStored(*bytes);
        if (!decoded) return identityRefused();
        stored = std::move(*decoded);
    } else {
        auto generated = TRY(generateIdentity(now));
        stored = std::move(generated);
        // When another process publishes first, the link fails and this `open` is refused, its own
        // key discarded; the next call reads the identity that won.
        TRY(publishIdentity(encodeStored(stored), directoryFd));
    }
    TRY(validate(stored, now));
    auto context = TRY(serverContext(stored));
    return LocalNetworkIdentity(stored.serverName, stored.certificateDER, std::move(context));
}

std::string LocalNetworkIdentity::certificateBase64() const { return platform::base64Encode(der); }

}  // namespace velkin::access
