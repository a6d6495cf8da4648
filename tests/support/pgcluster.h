#pragma once

// A throwaway PostgreSQL cluster for a suite: initdb into a temporary directory, the server on a
// unix socket in that directory only (no TCP), stopped and removed with the object. The server
// programs come from /usr/lib/postgresql/<version>/bin (Debian's "postgresql" package). The
// server refuses to run as root: under root it runs as the user "nobody", which is given the
// directory. Header only: the suites that use it link QtSql for their own reasons.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

class PgCluster {
 public:
  PgCluster() = default;
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster() { Stop(); }

  // The directory of initdb and pg_ctl, the newest version installed; empty when none is.
  static QString BinDir() {
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toDouble() > b.toDouble(); });
    for (const QString& version : versions) {
      const QString bin = root.filePath(version + QStringLiteral("/bin"));
      if (QFileInfo(bin + QStringLiteral("/initdb")).isExecutable()) return bin;
    }
    return QString();
  }

  // Creates and starts the cluster. fsync off suits tests; a benchmark keeps it on.
  bool Start(QString* error, bool fsync = false) {
    bin = BinDir();
    if (bin.isEmpty()) return Fail(error, QStringLiteral("no PostgreSQL server (Debian package postgresql)"));
    if (!dir.isValid()) return Fail(error, QStringLiteral("no temporary directory"));
    as_root = ::geteuid() == 0;
    if (as_root) {
      const struct passwd* nobody = ::getpwnam("nobody");
      if (!nobody || ::chown(QFile::encodeName(dir.path()).constData(), nobody->pw_uid, nobody->pw_gid) != 0)
        return Fail(error, QStringLiteral("cannot hand the cluster directory to nobody"));
    }
    QString output;
    if (!Run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), DataDir(), QStringLiteral("-U"), QStringLiteral("postgres"),
              QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--locale=C"), QStringLiteral("--no-sync")},
             &output))
      return Fail(error, QStringLiteral("initdb failed: ") + output);
    const QString options = QStringLiteral("-k %1 -c listen_addresses= -c fsync=%2 -c max_connections=200")
                                .arg(dir.path(), fsync ? QStringLiteral("on") : QStringLiteral("off"));
    if (!Run(QStringLiteral("pg_ctl"),
             {QStringLiteral("-D"), DataDir(), QStringLiteral("-l"),
              dir.filePath(QStringLiteral("server.log")), QStringLiteral("-o"), options, QStringLiteral("-w"),
              QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")},
             &output)) {
      QFile log(dir.filePath(QStringLiteral("server.log")));
      log.open(QIODevice::ReadOnly);
      return Fail(error, QStringLiteral("the server did not start: ") + output +
                             QString::fromLocal8Bit(log.readAll()));
    }
    running = true;
    return true;
  }

  void Stop() {
    if (!running) return;
    QString output;
    Run(QStringLiteral("pg_ctl"),
        {QStringLiteral("-D"), DataDir(), QStringLiteral("-m"), QStringLiteral("immediate"),
         QStringLiteral("-w"), QStringLiteral("stop")},
        &output);
    running = false;
  }

  bool IsRunning() const { return running; }

  // A database of its own for a test; false when it cannot be made.
  bool CreateDatabase(const QString& name, QString* error = nullptr) {
    if (!QRegularExpression(QStringLiteral("^[a-z_][a-z0-9_]*$")).match(name).hasMatch())
      return Fail(error, QStringLiteral("not a plain database name: ") + name);
    if (QProcess::execute(
            bin + QStringLiteral("/createdb"),
            {QStringLiteral("-h"), dir.path(), QStringLiteral("-U"), QStringLiteral("postgres"), name}) != 0)
      return Fail(error, QStringLiteral("createdb failed"));
    return true;
  }

  // The address for ostrel-hub's --database and HubStore::Open.
  QString Url(const QString& name) const {
    return QStringLiteral("postgresql:///%1?host=%2&user=postgres").arg(name, dir.path());
  }

  QString SocketDir() const { return dir.path(); }

 private:
  QString DataDir() const { return dir.filePath(QStringLiteral("data")); }

  bool Run(const QString& program, const QStringList& arguments, QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (as_root)
      process.start(QStringLiteral("runuser"),
                    QStringList{QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                                bin + QLatin1Char('/') + program} +
                        arguments);
    else
      process.start(bin + QLatin1Char('/') + program, arguments);
    const bool ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    *output = QString::fromLocal8Bit(process.readAll());
    return ok;
  }

  static bool Fail(QString* error, const QString& text) {
    if (error) *error = text;
    return false;
  }

  // Under root the directory is handed to nobody, who must reach it: always below /tmp.
  QTemporaryDir dir{::geteuid() == 0 ? QStringLiteral("/tmp/ostrel-pg-XXXXXX")
                                     : QDir::tempPath() + QStringLiteral("/ostrel-pg-XXXXXX")};
  QString bin;
  bool as_root = false;
  bool running = false;
};
