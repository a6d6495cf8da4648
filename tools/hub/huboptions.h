#pragma once

#include <QString>
#include <QStringList>

// Command line of ostrel-hub.
struct HubOptions {
  enum Mode {
    MODE_SERVE,
    MODE_REPORT,
    MODE_MAKE_CERT,
    MODE_REVOKE,
    MODE_APPROVE,
    MODE_LIST_PENDING,
    MODE_HELP,
    MODE_ERROR
  };

  Mode mode = MODE_SERVE;
  QString data_dir;  // TLS files and the SQLite database
  // "postgresql://..." for a PostgreSQL database (several hubs may share one); empty: hub.sqlite
  // in the data directory.
  QString database;
  int listen_backlog = 0;  // connections the kernel queues before the hub accepts them; 0: its most
  QString address = QStringLiteral("127.0.0.1");
  quint16 port = 5500;
  QString webapp_dir;  // the web application served to workstations
  QString cert_dir;    // --make-cert target
  QString trust_dir;   // where the CA certificate is copied for the workstation
  QStringList cert_hosts;
  QString revoke_uid;
  QString approve_uid;
  bool auto_approve = false;  // every new workstation is approved on its first request
  // Bounds on strangers; the defaults are the hub server's own (main checks that they agree).
  static constexpr int kDefaultMaxUnauthenticated = 1024;
  static constexpr int kDefaultMaxUnauthenticatedPerAddress = 16;
  static constexpr int kDefaultAuthTimeoutS = 30;
  static constexpr int kDefaultMaxPending = 100;
  int max_unauthenticated = kDefaultMaxUnauthenticated;
  int max_unauthenticated_per_address = kDefaultMaxUnauthenticatedPerAddress;
  int auth_timeout_s = kDefaultAuthTimeoutS;
  int max_pending = kDefaultMaxPending;
  QString error;
  QString config_path;  // the configuration file read, empty when none

  // Reads the configuration file first (--config FILE, else $OSTREL_HUB_CONFIG, else
  // /etc/ostrel-hub/hub.conf when it exists), then the command line, whose options win.
  static HubOptions Parse(const QStringList& arguments);
  // "key = value" lines, '#' starts a comment: data_dir, address, port, webapp, approval
  // (manual | auto), cert_hosts (names separated by commas or blanks), database, listen_backlog, max_pending,
  // max_unauthenticated, max_unauthenticated_per_address, auth_timeout. False, with error set to
  // the file, line and what is wrong, on an unknown key or a bad value.
  bool ReadConfig(const QString& path);
  static QString DefaultConfigPath();
  static QString Usage();
  static QString DefaultDataDir();
  static QString DefaultTrustDir();
};
