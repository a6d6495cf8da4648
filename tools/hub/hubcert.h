#pragma once

#include <QString>
#include <QStringList>

namespace HubCert {

// Whether the hub's TLS files ("private.pem", "cert.pem", "cacert.pem") are all in the directory.
bool Exists(const QString& dir);

// Makes a self-signed CA ("cacert.pem", its key "ca-private.pem") and a server key and
// certificate ("private.pem", "cert.pem") for the given host names and addresses with
// libcrypto (no openssl command needed). Keys are readable by the owner only. Existing files
// are left alone (*created false). Returns false with the library's reason on failure.
bool Make(const QString& dir, const QStringList& hosts, bool* created, QString* error);

// Copies the CA certificate to "cacert.pem" of a workstation configuration directory.
bool InstallCa(const QString& dir, const QString& workstation_config_dir, QString* error);

}  // namespace HubCert
