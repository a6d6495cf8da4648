#pragma once

#include <QString>
#include <QStringList>

// Command line of ostrel-hub.
struct HubOptions {
  enum Mode { MODE_SERVE, MODE_REPORT, MODE_MAKE_CERT, MODE_REVOKE, MODE_APPROVE, MODE_LIST_PENDING, MODE_HELP, MODE_ERROR };

  Mode mode = MODE_SERVE;
  QString data_dir;  // TLS files, database, per-workstation state
  QString address = QStringLiteral("127.0.0.1");
  quint16 port = 5500;
  QString webapp_dir;  // the web application served to workstations
  QString cert_dir;    // --make-cert target
  QString trust_dir;   // where the CA certificate is copied for the workstation
  QStringList cert_hosts;
  QString revoke_uid;
  QString approve_uid;
  bool auto_approve = false;  // every new workstation is approved on its first request
  QString error;

  static HubOptions Parse(const QStringList& arguments);
  static QString Usage();
  static QString DefaultDataDir();
  static QString DefaultTrustDir();
};
