/*
 * Creates a private certificate authority and a server certificate signed by it with OpenSSL's
 * libcrypto, then writes both keys and both certificates as PEM files into one directory. Make
 * drives the helpers in a fixed order: NewKey for each RSA key, NewCert for the bare certificate,
 * AddExtensions, X509_sign, then Pem and WriteNew. Each helper reports failure only by a null,
 * empty or false result, and Fail turns the library's queued error into the caller's message.
 * InstallCa separately copies the CA certificate into another directory.
 */
#include "hubcert.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QPair>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace HubCert {

namespace {

// RSA modulus size in bits, and the validity of the CA and server certificates in days, which
// NewCert turns into seconds.
const int kKeyBits = 2048;
const long kCaDays = 3650;
const long kServerDays = 825;

struct FreeKey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeCert {
  void operator()(X509* p) const { X509_free(p); }
};
struct FreeBio {
  void operator()(BIO* p) const { BIO_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, FreeKey> Key;
typedef std::unique_ptr<X509, FreeCert> Cert;

// "what failed: the library's reason", and the library's error queue emptied.
QString Failure(const char* what) {
  QString text = QString::fromLatin1(what);
  // Only the oldest queued error is reported; ERR_clear_error then drops the rest so a later
  // failure does not show a stale reason.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += QStringLiteral(": ") + QString::fromLatin1(reason);
  }
  ERR_clear_error();
  return text;
}

// Always false, so callers can write return Fail(error, ...); error may be null.
bool Fail(QString* error, const char* what) {
  if (error) *error = Failure(what);
  return false;
}

Key NewKey() {
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kKeyBits)));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate is where extensions such as the authority key identifier take their
  // values from; the subject is the certificate being built.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // Parses the text form, e.g. "critical,CA:TRUE", into an extension; null when the text is not
  // accepted.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A version 3 certificate for key, valid from now for days, with a random serial. The issuer
// is the certificate itself when issuer is null.
Cert NewCert(EVP_PKEY* key, const QString& common_name, X509* issuer, long days) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means a version 3 certificate, which extensions need.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // With the top bit clear, the 16 bytes encode as a positive integer without an extra leading
  // zero byte.
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!serial_ok) return nullptr;
  // Valid from the current time; for the server, 825 days become 825 × 86400 = 71,280,000 seconds
  // after it.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600))
    return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  const QByteArray cn = common_name.toUtf8();
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.constData()), cn.size(), -1,
                                 0) != 1)
    return nullptr;
  // With no issuer, the subject name doubles as issuer name, so the certificate names itself as
  // its issuer.
  if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1) return nullptr;
  // Signing comes later in Make, after the extensions, because the signature covers them.
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  return cert;
}

bool AddExtensions(X509* cert, X509* issuer, const QList<QPair<int, QByteArray>>& extensions) {
  // Stops at the first extension the library rejects; a null issuer makes the certificate its own
  // issuer.
  for (const auto& ext : extensions)
    if (!AddExtension(cert, issuer ? issuer : cert, ext.first, ext.second.constData())) return false;
  return true;
}

// PEM text of a key (traditional form, as "openssl genrsa -traditional" writes it) or a certificate.
QByteArray Pem(EVP_PKEY* key, X509* cert) {
  // A memory buffer collects the PEM text; QByteArray copies it out before the buffer is freed.
  std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
  if (!bio) return QByteArray();
  // Writes the key when one is given, else the certificate; no cipher or passphrase is passed, so
  // the key text is not encrypted.
  const int ok =
      key ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_bio_X509(bio.get(), cert);
  if (ok != 1) return QByteArray();
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? QByteArray(data, static_cast<int>(size)) : QByteArray();
}

// Writes a new file; a secret one is created readable by the owner only.
bool WriteNew(const QString& path, const QByteArray& bytes, bool secret, QString* error) {
  const QByteArray native = QFile::encodeName(path);
  // The mode given to open applies only when the file is created and is reduced by the umask;
  // O_TRUNC empties an existing file.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  // fchmod forces owner-only access even when the file existed before with wider permissions.
  bool ok = fd >= 0 && (!secret || ::fchmod(fd, 0600) == 0);
  qint64 done = 0;
  // Loops because write may take fewer bytes than asked; a zero or failed write ends it as a
  // failure.
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n <= 0) ok = false;
    done += n > 0 ? n : 0;
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok && error) *error = QStringLiteral("cannot write ") + path;
  return ok;
}

}  // namespace

bool Exists(const QString& dir) {
  // Only the three files the hub serves with are checked; the CA key is not required.
  const QDir d(dir);
  return QFile::exists(d.filePath(QStringLiteral("private.pem"))) &&
         QFile::exists(d.filePath(QStringLiteral("cert.pem"))) &&
         QFile::exists(d.filePath(QStringLiteral("cacert.pem")));
}

bool Make(const QString& dir, const QStringList& hosts, bool* created, QString* error) {
  if (created) *created = false;
  if (!QDir().mkpath(dir)) {
    if (error) *error = QStringLiteral("cannot create ") + dir;
    return false;
  }
  // The directory gets owner-only access on every call, also when the files are already there.
  QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // An existing set is kept untouched and *created stays false.
  if (Exists(dir)) return true;
  const QDir d(dir);
  const QString ca_key_path = d.filePath(QStringLiteral("ca-private.pem"));
  const QString ca_cert_path = d.filePath(QStringLiteral("cacert.pem"));
  const QString key_path = d.filePath(QStringLiteral("private.pem"));
  const QString cert_path = d.filePath(QStringLiteral("cert.pem"));

  QStringList names;
  for (const QString& host : hosts) {
    if (host.isEmpty()) continue;
    names << (QHostAddress(host).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + host;
  }
  // When no non-empty host was given, the certificate still covers the loopback name and address.
  if (names.isEmpty()) names << QStringLiteral("DNS:localhost") << QStringLiteral("IP:127.0.0.1");
  // The first host as given, or localhost for an empty list, becomes the server's common name.
  const QString subject_host = hosts.value(0, QStringLiteral("localhost"));

  // Clears leftovers so that Failure reports an error from this call.
  ERR_clear_error();
  const Key ca_key = NewKey();
  if (!ca_key) return Fail(error, "cannot make the CA key");
  const Cert ca = NewCert(ca_key.get(), QStringLiteral("Ostrel hub local CA"), nullptr, kCaDays);
  if (!ca || !AddExtensions(ca.get(), nullptr,
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}}))
    return Fail(error, "cannot make the CA certificate");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0)
    return Fail(error, "cannot sign the CA certificate");

  const Key key = NewKey();
  if (!key) return Fail(error, "cannot make the server key");
  // The CA is the issuer here, and the certificate is signed below with the CA's key, not its own.
  const Cert cert = NewCert(key.get(), subject_host, ca.get(), kServerDays);
  if (!cert || !AddExtensions(cert.get(), ca.get(),
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_subject_alt_name, names.join(QLatin1Char(',')).toUtf8()},
                               {NID_subject_key_identifier, "hash"},
                               {NID_authority_key_identifier, "keyid:always"}}))
    return Fail(error, "cannot make the server certificate");
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0)
    return Fail(error, "cannot sign the server certificate");

  // All four PEM texts are made before any file is written, so a conversion failure writes
  // nothing.
  const QByteArray ca_key_pem = Pem(ca_key.get(), nullptr), ca_pem = Pem(nullptr, ca.get());
  const QByteArray key_pem = Pem(key.get(), nullptr), cert_pem = Pem(nullptr, cert.get());
  if (ca_key_pem.isEmpty() || ca_pem.isEmpty() || key_pem.isEmpty() || cert_pem.isEmpty())
    return Fail(error, "cannot write the keys and certificates as PEM");
  // && stops at the first failing write, whose message is returned; both keys are written as
  // secret files.
  const bool ok = WriteNew(ca_key_path, ca_key_pem, true, error) &&
                  WriteNew(ca_cert_path, ca_pem, false, error) && WriteNew(key_path, key_pem, true, error) &&
                  WriteNew(cert_path, cert_pem, false, error);
  if (!ok) {
    // Removes all four paths, written or not, so that a later Make finds no complete set and
    // starts over.
    for (const QString& path : {ca_key_path, ca_cert_path, key_path, cert_path}) QFile::remove(path);
    return false;
  }
  if (created) *created = true;
  return true;
}
bool InstallCa(const QString& dir, const QString& workstation_config_dir, QString* error) {
  const QString source = QDir(dir).filePath(QStringLiteral("cacert.pem"));
  if (!QDir().mkpath(workstation_config_dir)) {
    if (error) *error = QStringLiteral("cannot create ") + workstation_config_dir;
    return false;
  }
  const QString target = QDir(workstation_config_dir).filePath(QStringLiteral("cacert.pem"));
  // Copies to a ".new" name first, after removing any leftover, because QFile::copy does not
  // overwrite an existing file.
  const QString temp = target + QStringLiteral(".new");
  QFile::remove(temp);
  if (!QFile::copy(source, temp)) {
    if (error) *error = QStringLiteral("cannot copy ") + source + QStringLiteral(" to ") + temp;
    return false;
  }
  // QFile::rename also refuses an existing target, so the old certificate is removed first.
  QFile::remove(target);
  if (!QFile::rename(temp, target)) {
    if (error) *error = QStringLiteral("cannot write ") + target;
    return false;
  }
  return true;
}

}  // namespace HubCert
