// The device's TLS certificate: a key of its own made at the first start when
// the certificate or the key is missing, with a self-signed certificate naming
// the device by its MAC address.
#include "webman.h"

#include "devroot.h"
#include "initval.h"
#include "qx_log.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Both paths go through DEV_Path before each file access, so they name files under the device's
// root, not necessarily these absolute paths.
constexpr const char kCertFile[] = "/home/zvr/misc/ydek.crt";
constexpr const char kKeyFile[] = "/home/zvr/misc/ydek.key";
constexpr long kValidDays = 3650 * 2;

// The deleters let unique_ptr free the key and certificate on every early return below.
struct PkeyFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free
{
    void operator()(X509 *p) const { X509_free(p); }
};

// The context names the certificate as both issuer and subject, which the subject key identifier
// "hash" and self-signed extensions need. Returns false when OpenSSL cannot parse the value
// string. X509_add_ext keeps its own copy, so the extension is freed here either way.
bool AddExtension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Writes through a temporary file and renames it into place.
bool WritePem(const std::string &devicePath, mode_t mode, bool (*write)(FILE *, void *), void *obj)
{
    // The temporary file sits beside the target, so the rename replaces it within one directory.
    std::string tmp = DEV_Path(devicePath) + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // fchmod applies the mode even when umask narrows it or the ".new" file already existed with
    // other permissions.
    fchmod(fd, mode);
    FILE *f = fdopen(fd, "wb");
    if (!f)
    {
        ::close(fd);
        return false;
    }
    bool ok = write(f, obj);
    // Flush and fsync must both succeed before the rename. On any failure the temporary file is
    // removed and the existing target is left untouched.
    ok = (std::fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    std::fclose(f);
    if (!ok || std::rename(tmp.c_str(), DEV_Path(devicePath).c_str()) != 0)
    {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}
} // namespace

int WEBMAN_EnsureCertificate(void)
{
    struct stat st;
    // Returns early only when both files exist and are non-empty. A missing or empty one makes a
    // new key and certificate, replacing both.
    if (::stat(DEV_Path(kCertFile).c_str(), &st) == 0 && st.st_size > 0 &&
        ::stat(DEV_Path(kKeyFile).c_str(), &st) == 0 && st.st_size > 0)
        return 0;
    if (DEV_MakeDirs("/home/zvr/misc") != 0)
        return -1;

    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!key || !cert)
    {
        LOG_ERR("cannot make the TLS key");
        return -1;
    }
    const uint8_t *m = gInitVal.NET_MAC;
    char name[64];
    // For a MAC of 00:11:22:aa:bb:cc the name is "ipcam-001122aabbcc", and the SAN then lists that
    // name and "ipcam-001122aabbcc.local".
    std::snprintf(name, sizeof name, "ipcam-%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    std::string san = std::string("DNS:") + name + ",DNS:" + name + ".local";

    BIGNUM *bn = BN_new();
    // 127 random bits give a non-negative serial well under the 20-octet limit for serials.
    bool ok = bn && BN_rand(bn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    X509_NAME *subject = X509_get_subject_name(cert.get());
    // Version value 2 means X.509 v3. notBefore is set a day back, so a client clock up to a day
    // behind still accepts it. The public key is set before the extensions because the "hash" key
    // identifier is computed from it. Signing comes last because any later change would invalidate
    // the signature.
    ok = ok && X509_set_version(cert.get(), 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24L * 3600) != nullptr &&
         X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(name), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
         AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") &&
         AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
         AddExtension(cert.get(), NID_subject_alt_name, san.c_str()) &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok)
    {
        LOG_ERR("cannot make the TLS certificate");
        return -1;
    }
    // The key is written first with 0600 permissions. If that write fails, the certificate is not
    // written.
    ok = WritePem(
             kKeyFile, 0600,
             [](FILE *f, void *k) {
                 return PEM_write_PrivateKey(f, static_cast<EVP_PKEY *>(k), nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1;
             },
             key.get()) &&
         WritePem(
             kCertFile, 0644, [](FILE *f, void *c) { return PEM_write_X509(f, static_cast<X509 *>(c)) == 1; },
             cert.get());
    if (!ok)
    {
        LOG_ERR("cannot store the TLS certificate or key under /home/zvr/misc");
        return -1;
    }
    LOG_INFO("made the device's TLS certificate for %s", name);
    return 0;
}
