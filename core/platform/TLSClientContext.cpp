#include "core/platform/TLSClientContext.h"

#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/platform/TLSClientContextImpl.h"

namespace velkin::platform {

namespace {

// The system trust roots as OpenSSL's default paths give them, with one difference in how, not
// in what: OpenSSL's file lookup decodes the whole CA bundle (some 140 certificates, each with
// its public key) into the store when the context is made, which is about 1.4 MB of heap and
// library pages that a daemon whose networks need one or two roots keeps for ever. Here the
// bundle is still read when the context is made, so a later change to the file is not seen,
// just as before; it is kept as its certificates' DER, indexed by subject, and a certificate
// is decoded into the store the first time a chain asks for its subject. OpenSSL asks the
// lookups only when the store holds nothing under that subject, and it asks this one first,
// as it asked the file lookup, so every certificate of the bundle under that subject is in the
// store before any other source is consulted for it: the store answers as the eagerly loaded
// one would. Revocation lists in the bundle are not kept: this context checks no revocation,
// so its store never asks for them.
struct TLSBundleCertificate {
    unsigned long subjectHash = 0;
    bool hashed = false;
    // "TRUSTED CERTIFICATE" blocks carry OpenSSL's trust settings after the certificate.
    bool auxiliary = false;
    std::string der;  // empty once decoded into the store
};

struct TLSBundle {
    std::mutex lock;
    std::vector<TLSBundleCertificate> certificates;
};

// The subject of a DER certificate, read from its outer structure without decoding the rest
// (the public key above all): Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version
// OPTIONAL, serialNumber, signature, issuer, validity, subject, ... }, ... }.
X509_NAME* tlsBundleSubject(const unsigned char* der, long length) {
    const unsigned char* cursor = der;
    long remaining = length;
    long contentLength = 0;
    int tag = 0, tagClass = 0;
    auto enter = [&] {
        const unsigned char* start = cursor;
        int flags = ASN1_get_object(&cursor, &contentLength, &tag, &tagClass, remaining);
        if ((flags & 0x80) != 0 || flags == 0x21 || (flags & V_ASN1_CONSTRUCTED) == 0 || tag != V_ASN1_SEQUENCE ||
            tagClass != V_ASN1_UNIVERSAL)
            return false;
        remaining -= cursor - start;
        return true;
    };
    auto skip = [&]() -> const unsigned char* {
        const unsigned char* start = cursor;
        int flags = ASN1_get_object(&cursor, &contentLength, &tag, &tagClass, remaining);
        // 0x21: an indefinite length, which DER does not use; OpenSSL's full decoder reads it.
        if ((flags & 0x80) != 0 || flags == 0x21 || contentLength > remaining - (cursor - start)) return nullptr;
        cursor += contentLength;
        remaining -= cursor - start;
        return start;
    };
    if (!enter() || !enter()) return nullptr;
    // The optional version is the only context-tagged field before the subject.
    {
        const unsigned char* peek = cursor;
        long peekLength = 0;
        int peekTag = 0, peekClass = 0;
        int flags = ASN1_get_object(&peek, &peekLength, &peekTag, &peekClass, remaining);
        if ((flags & 0x80) != 0) return nullptr;
        if (peekClass == V_ASN1_CONTEXT_SPECIFIC && peekTag == 0 && !skip()) return nullptr;
    }
    for (int field = 0; field < 4; ++field)  // serial number, signature, issuer, validity
        if (!skip()) return nullptr;
    const unsigned char* subject = skip();
    if (!subject) return nullptr;
    return d2i_X509_NAME(nullptr, &subject, cursor - subject);
}

// Reads the bundle as OpenSSL's file lookup does (its PEM reader, the same block names) but
// stops at the DER. A block the PEM reader rejects spoils the whole bundle, as it did there.
std::vector<TLSBundleCertificate> tlsReadBundle(const char* file) {
    std::vector<TLSBundleCertificate> certificates;
    BIO* in = BIO_new_file(file, "r");
    if (!in) return certificates;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(in, &name, &header, &data, &length) == 0) {
            if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) certificates.clear();
            break;
        }
        std::string_view kind = name;
        bool auxiliary = kind == PEM_STRING_X509_TRUSTED;
        if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD || auxiliary) {
            TLSBundleCertificate certificate;
            certificate.auxiliary = auxiliary;
            certificate.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            // A certificate whose subject is not found this way stays unhashed and is decoded
            // whole at every lookup, so that it is never missed.
            if (X509_NAME* subject = tlsBundleSubject(data, length)) {
                int ok = 0;
                certificate.subjectHash = X509_NAME_hash_ex(subject, nullptr, nullptr, &ok);
                certificate.hashed = ok == 1;
                X509_NAME_free(subject);
            }
            certificates.push_back(std::move(certificate));
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(in);
    certificates.shrink_to_fit();
    return certificates;
}

int tlsBundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* result) {
    auto* bundle = static_cast<TLSBundle*>(X509_LOOKUP_get_method_data(lookup));
    if (type != X509_LU_X509 || !bundle || !name) return 0;
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    std::lock_guard guard(bundle->lock);
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    bool added = false;
    for (auto& certificate : bundle->certificates) {
        if (certificate.der.empty() || (ok == 1 && certificate.hashed && certificate.subjectHash != hash)) continue;
        ERR_set_mark();
        auto* cursor = reinterpret_cast<const unsigned char*>(certificate.der.data());
        long length = static_cast<long>(certificate.der.size());
        X509* decoded =
            certificate.auxiliary ? d2i_X509_AUX(nullptr, &cursor, length) : d2i_X509(nullptr, &cursor, length);
        ERR_pop_to_mark();
        if (!decoded) continue;
        // The store takes its own reference (or keeps the equal certificate it already had).
        if (X509_NAME_cmp(X509_get_subject_name(decoded), name) == 0 && X509_STORE_add_cert(store, decoded) == 1) {
            std::string().swap(certificate.der);
            added = true;
        }
        X509_free(decoded);
    }
    if (!added || !X509_STORE_lock(store)) return 0;
    X509_OBJECT* stored = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* certificate = stored ? X509_OBJECT_get0_X509(stored) : nullptr;
    int set = certificate ? X509_OBJECT_set1_X509(result, certificate) : 0;
    X509_STORE_unlock(store);
    // OpenSSL's caller takes a reference of its own to what a lookup answers and never
    // releases the answer itself: its own lookups answer with the store's certificate
    // borrowed, and so does this one (the store keeps it alive).
    if (set == 1) X509_free(certificate);
    return set;
}

void tlsBundleFree(X509_LOOKUP* lookup) { delete static_cast<TLSBundle*>(X509_LOOKUP_get_method_data(lookup)); }

X509_LOOKUP_METHOD* tlsBundleMethod() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("velkin CA bundle, decoded by subject on demand");
        if (made) {
            X509_LOOKUP_meth_set_get_by_subject(made, tlsBundleBySubject);
            X509_LOOKUP_meth_set_free(made, tlsBundleFree);
        }
        return made;
    }();
    return method;
}

// OpenSSL's default paths, in its order: the bundle named by SSL_CERT_FILE or built in, the
// hashed directory named by SSL_CERT_DIR or built in, then any default store.
bool tlsLoadDefaultTrustRoots(SSL_CTX* context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    X509_LOOKUP_METHOD* method = tlsBundleMethod();
    if (!store || !method) return false;
    const char* file = ::secure_getenv(X509_get_default_cert_file_env());
    auto bundle = std::make_unique<TLSBundle>();
    bundle->certificates = tlsReadBundle(file ? file : X509_get_default_cert_file());
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
    if (!lookup || X509_LOOKUP_set_method_data(lookup, bundle.get()) != 1) return false;
    bundle.release();

    lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (!lookup) return false;
    X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
    lookup = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (!lookup) return false;
    X509_LOOKUP_add_store_ex(lookup, nullptr, nullptr, nullptr);
    ERR_clear_error();
    return true;
}

}  // namespace

TLSClientContext::TLSClientContext(std::unique_ptr<Impl> state) : state(std::move(state)) {}
TLSClientContext::~TLSClientContext() = default;

Result<std::shared_ptr<TLSClientContext>> TLSClientContext::make() {
    auto impl = std::make_unique<Impl>();
    SSL_CTX* context = impl->context.native_handle();
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 || !tlsLoadDefaultTrustRoots(context))
        return APIError{500, "The system's TLS trust roots could not be loaded."};
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return std::shared_ptr<TLSClientContext>(new TLSClientContext(std::move(impl)));
}

Result<std::shared_ptr<TLSClientContext>> TLSClientContext::shared() {
    static std::mutex lock;
    static std::shared_ptr<TLSClientContext> cached;
    std::lock_guard guard(lock);
    if (!cached) {
        auto made = TRY(make());
        cached = std::move(made);
    }
    return cached;
}

}  // namespace velkin::platform
