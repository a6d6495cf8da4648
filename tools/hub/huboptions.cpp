/*
 * Builds the hub's settings from built-in defaults, then an optional key = value file, then the
 * command line, each later source overriding the earlier. Parse picks and reads the file through
 * ReadConfig before it walks the arguments, so a ReadConfig error ends Parse in MODE_ERROR with
 * the file's message. Options that select a run mode overwrite mode, so the last one given
 * decides; Usage holds the help text for these options.
 */
#include "huboptions.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>

QString HubOptions::DefaultDataDir() {
  // Under the home directory only; unlike the trust directory it ignores OSTREL_HOME.
  return QDir::home().filePath(QStringLiteral(".ostrel-hub"));
}

QString HubOptions::DefaultTrustDir() {
  // OSTREL_HOME replaces the home directory, e.g. /srv/ws gives /srv/ws/.ostrel.
  const QString home =
      QProcessEnvironment::systemEnvironment().value(QStringLiteral("OSTREL_HOME"), QDir::homePath());
  return QDir(home).filePath(QStringLiteral(".ostrel"));
}

QString HubOptions::DefaultConfigPath() {
  const QString path = QProcessEnvironment::systemEnvironment().value(QStringLiteral("OSTREL_HUB_CONFIG"));
  // An empty variable counts as unset and gives the system-wide path.
  return path.isEmpty() ? QStringLiteral("/etc/ostrel-hub/hub.conf") : path;
}

bool HubOptions::ReadConfig(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    error = QStringLiteral("cannot read the configuration file ") + path;
    return false;
  }
  // Recorded only after the file opened; the first bad line stops reading, and settings from
  // earlier lines stay in place.
  config_path = path;
  int number = 0;
  while (!file.atEnd()) {
    // Counted before blank and comment lines are skipped, so messages give the file's own line
    // numbers.
    ++number;
    QString line = QString::fromUtf8(file.readLine());
    const int hash = line.indexOf(QLatin1Char('#'));
    // A '#' anywhere starts a comment, so no value can contain one.
    if (hash >= 0) line.truncate(hash);
    line = line.trimmed();
    if (line.isEmpty()) continue;
    const int equals = line.indexOf(QLatin1Char('='));
    const QString where = QStringLiteral("%1 line %2: ").arg(path).arg(number);
    // Fails when there is no '=' or the key is empty, as in "= 5".
    if (equals <= 0) {
      error = where + QStringLiteral("expected key = value");
      return false;
    }
    // Only the first '=' splits, and both sides are trimmed: "port = 5500 # x" gives key "port"
    // and value "5500".
    const QString key = line.left(equals).trimmed();
    const QString value = line.mid(equals + 1).trimmed();
    // Accepts whole numbers from low to high inclusive and writes *out only then; text such as
    // "12a" or "5.0" fails.
    auto whole = [&](int low, int high, int* out) {
      bool ok = false;
      const int n = value.toInt(&ok);
      if (!ok || n < low || n > high) {
        error = where + QStringLiteral("%1 needs a number from %2 to %3").arg(key).arg(low).arg(high);
        return false;
      }
      *out = n;
      return true;
    };
    int n = 0;
    if (key == QLatin1String("data_dir")) {
      // A key given twice keeps its last value; paths and addresses are taken without checks.
      data_dir = value;
    } else if (key == QLatin1String("address")) {
      address = value;
    } else if (key == QLatin1String("port")) {
      if (!whole(1, 65535, &n)) return false;
      port = static_cast<quint16>(n);
    } else if (key == QLatin1String("webapp")) {
      webapp_dir = value;
    } else if (key == QLatin1String("approval")) {
      // Only the two lowercase words are accepted; manual sets auto_approve false, so the file can
      // switch it either way.
      if (value != QLatin1String("manual") && value != QLatin1String("auto")) {
        error = where + QStringLiteral("approval is manual or auto");
        return false;
      }
      auto_approve = value == QLatin1String("auto");
    } else if (key == QLatin1String("cert_hosts")) {
      cert_hosts = value.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    } else if (key == QLatin1String("database")) {
      database = value;
    } else if (key == QLatin1String("listen_backlog")) {
      if (!whole(1, 1000000, &listen_backlog)) return false;
    } else if (key == QLatin1String("max_pending")) {
      if (!whole(1, 1000000, &max_pending)) return false;
    } else if (key == QLatin1String("max_unauthenticated")) {
      if (!whole(1, 1000000, &max_unauthenticated)) return false;
    } else if (key == QLatin1String("max_unauthenticated_per_address")) {
      if (!whole(1, 1000000, &max_unauthenticated_per_address)) return false;
    } else if (key == QLatin1String("auth_timeout")) {
      if (!whole(1, 86400, &auth_timeout_s)) return false;
    } else {
      // An unknown key is an error, not ignored.
      error = where + QStringLiteral("unknown key ") + key;
      return false;
    }
  }
  return true;
}

QString HubOptions::Usage() {
  return QStringLiteral(
      "Usage: ostrel-hub [options]\n"
      "The local hub for Ostrel workstations: TLS on the given address and port, the web\n"
      "application directory served over the \"ostrel\" channel, journals and status in SQLite\n"
      "or PostgreSQL.\n"
      "A new workstation waits as pending until it is approved with --approve.\n"
      "\n"
      "  --config FILE         read these settings from FILE first (key = value lines: data_dir,\n"
      "                        address, port, webapp, approval = manual|auto, cert_hosts, and\n"
      "                        the limits below without their dashes); default\n"
      "                        $OSTREL_HUB_CONFIG, else /etc/ostrel-hub/hub.conf when it\n"
      "                        exists; options given on the command line win\n"
      "  --data-dir DIR        hub data: private.pem, cert.pem, cacert.pem, hub.sqlite\n"
      "                        (default ~/.ostrel-hub)\n"
      "  --database URL        postgresql://[user[:password]@][host][:port]/dbname[?host=/socket/dir]\n"
      "                        (several hubs may share one database); default: hub.sqlite in\n"
      "                        the data directory. A password is better kept in ~/.pgpass\n"
      "  --address ADDR        address to listen on (default 127.0.0.1; 0.0.0.0 for every one)\n"
      "  --port N              port to listen on (default 5500)\n"
      "  --webapp DIR          web application directory to serve (required to serve pages)\n"
      "  --report              print the stored status trees and journal rows, then exit\n"
      "  --make-cert [DIR]     create a local CA and a server certificate in DIR (default: the\n"
      "                        data directory) unless they exist, copy the CA certificate to the\n"
      "                        workstation's configuration directory, then exit\n"
      "  --cert-host NAME      host name or address for the server certificate (repeatable;\n"
      "                        default localhost and 127.0.0.1)\n"
      "  --trust-dir DIR       the workstation configuration directory that gets cacert.pem\n"
      "                        (default $OSTREL_HOME/.ostrel, else ~/.ostrel)\n"
      "  --revoke DEVICE_UID   forget a workstation's token and approval so that it enrols\n"
      "                        again (after a new approval), then exit\n"
      "  --list-pending        print the workstations that wait for approval, then exit\n"
      "  --approve DEVICE_UID  approve a workstation (pending or not yet seen), then exit\n"
      "  --auto-approve        approve every new workstation on its first request (for a\n"
      "                        hub that only trusted machines can reach, e.g. on loopback)\n"
      "  --help                this text\n"
      "\n"
      "Strangers (connections that have not authenticated yet) are kept at bay:\n"
      "  --max-unauthenticated N\n"
      "                        connections waiting to authenticate at once (default 1024); a\n"
      "                        newcomer beyond that takes the place of the oldest waiting one\n"
      "  --max-unauthenticated-per-address N\n"
      "                        of those from one address (default 16); more are refused\n"
      "  --auth-timeout S      seconds a connection may take to authenticate (default 30);\n"
      "                        before that it may send at most 64 KiB\n"
      "  --listen-backlog N    connections the kernel queues until the hub accepts them (default:\n"
      "                        the system's most, /proc/sys/net/core/somaxconn)\n"
      "  --max-pending N       workstations waiting for approval (default 100); a new device\n"
      "                        uid beyond that is refused and not listed\n"
      "Device uids and names that workstations send appear escaped in the log and the listings\n"
      "(\\n, \\xHH, \\\\); --approve and --revoke take a uid in that form.\n");
}

HubOptions HubOptions::Parse(const QStringList& arguments) {
  HubOptions options;
  // Set before the file is read, so data_dir in the file overrides the default; trust_dir has no
  // key in the file.
  options.data_dir = DefaultDataDir();
  options.trust_dir = DefaultTrustDir();
  // Returns a copy that carries the message, so each error ends Parse at once.
  auto fail = [&options](const QString& text) {
    options.mode = MODE_ERROR;
    options.error = text;
    return options;
  };
  // The configuration file first, so that every option on the command line overrides it. One
  // that was named must be there; the system-wide one is read when it exists.
  QString config = DefaultConfigPath();
  // Setting the variable makes the file required even when the value is empty, in which case the
  // system-wide path must exist.
  bool named = qEnvironmentVariableIsSet("OSTREL_HUB_CONFIG");
  // A pre-scan finds the first --config; index 0, the program name, is skipped, and a next
  // argument starting with "--" counts as no file.
  const int at = arguments.indexOf(QStringLiteral("--config"));
  if (at > 0) {
    if (at + 1 >= arguments.size() || arguments.at(at + 1).startsWith(QLatin1String("--")))
      return fail(QStringLiteral("--config needs a file"));
    config = arguments.at(at + 1);
    named = true;
  }
  // A named file must be readable; the system-wide one is read only when it exists.
  if ((named || QFile::exists(config)) && !options.ReadConfig(config)) return fail(options.error);
  // Snapshot of the file's hosts, compared with the current list at each --cert-host.
  const QStringList configured_hosts = options.cert_hosts;
  for (int i = 1; i < arguments.size(); ++i) {
    const QString arg = arguments.at(i);
    // Takes the next argument as the value and moves i past it; a missing one or one starting with
    // "--" is refused.
    auto value = [&](QString* out) {
      if (i + 1 >= arguments.size() || arguments.at(i + 1).startsWith(QLatin1String("--"))) return false;
      *out = arguments.at(++i);
      return true;
    };
    QString text;
    if (arg == QLatin1String("--config")) {
      // The file was read above; here its name is only skipped, so a second --config has no
      // effect.
      if (!value(&text)) return fail(QStringLiteral("--config needs a file"));
    } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
      // Mode options overwrite each other: "--help --report" ends in MODE_REPORT.
      options.mode = MODE_HELP;
    } else if (arg == QLatin1String("--data-dir")) {
      if (!value(&options.data_dir)) return fail(QStringLiteral("--data-dir needs a directory"));
    } else if (arg == QLatin1String("--database")) {
      if (!value(&options.database)) return fail(QStringLiteral("--database needs a database"));
    } else if (arg == QLatin1String("--address")) {
      if (!value(&options.address)) return fail(QStringLiteral("--address needs an address"));
    } else if (arg == QLatin1String("--port")) {
      bool ok = false;
      // toUInt rejects a sign, so "-1" fails just as "0" and "65536" do.
      const uint port = value(&text) ? text.toUInt(&ok) : 0;
      if (!ok || port == 0 || port > 65535)
        return fail(QStringLiteral("--port needs a number from 1 to 65535"));
      options.port = static_cast<quint16>(port);
    } else if (arg == QLatin1String("--webapp")) {
      if (!value(&options.webapp_dir)) return fail(QStringLiteral("--webapp needs a directory"));
    } else if (arg == QLatin1String("--report")) {
      options.mode = MODE_REPORT;
    } else if (arg == QLatin1String("--make-cert")) {
      options.mode = MODE_MAKE_CERT;
      // The directory is optional: without one, or when the next argument starts with "--",
      // cert_dir stays empty and gets data_dir at the end.
      value(&options.cert_dir);
    } else if (arg == QLatin1String("--cert-host")) {
      if (!value(&text)) return fail(QStringLiteral("--cert-host needs a name"));
      // Names on the command line replace those of the configuration file.
      if (options.cert_hosts == configured_hosts) options.cert_hosts.clear();
      options.cert_hosts << text;
    } else if (arg == QLatin1String("--trust-dir")) {
      if (!value(&options.trust_dir)) return fail(QStringLiteral("--trust-dir needs a directory"));
    } else if (arg == QLatin1String("--approve")) {
      options.mode = MODE_APPROVE;
      if (!value(&options.approve_uid)) return fail(QStringLiteral("--approve needs a device uid"));
    } else if (arg == QLatin1String("--list-pending")) {
      options.mode = MODE_LIST_PENDING;
    } else if (arg == QLatin1String("--auto-approve")) {
      // Only switches automatic approval on; approval = auto from the file cannot be switched off
      // here.
      options.auto_approve = true;
    } else if (arg == QLatin1String("--max-unauthenticated") ||
               arg == QLatin1String("--max-unauthenticated-per-address") ||
               arg == QLatin1String("--auth-timeout") || arg == QLatin1String("--max-pending") ||
               arg == QLatin1String("--listen-backlog")) {
      bool ok = false;
      // All five limits share one range, so here --auth-timeout accepts up to 1000000, while the
      // file allows at most 86400.
      const int number = value(&text) ? text.toInt(&ok) : 0;
      if (!ok || number < 1 || number > 1000000)
        return fail(arg + QStringLiteral(" needs a number from 1 to 1000000"));
      if (arg == QLatin1String("--max-unauthenticated"))
        options.max_unauthenticated = number;
      else if (arg == QLatin1String("--max-unauthenticated-per-address"))
        options.max_unauthenticated_per_address = number;
      else if (arg == QLatin1String("--auth-timeout"))
        options.auth_timeout_s = number;
      else if (arg == QLatin1String("--listen-backlog"))
        options.listen_backlog = number;
      else
        options.max_pending = number;
    } else if (arg == QLatin1String("--revoke")) {
      options.mode = MODE_REVOKE;
      if (!value(&options.revoke_uid)) return fail(QStringLiteral("--revoke needs a device uid"));
    } else {
      // Anything else, a bare word included, is rejected.
      return fail(QStringLiteral("unknown option ") + arg);
    }
  }
  // Filled after the loop, so "--make-cert --data-dir /d" still makes cert_dir /d.
  if (options.cert_dir.isEmpty()) options.cert_dir = options.data_dir;
  return options;
}
