/*
 * Entry point of the hub. It parses the options, then does one of four things: prints help, makes
 * the TLS files and copies the CA, runs one store command (report, list pending, approve, revoke)
 * on an existing database, or serves. Serving checks the data directory, the certificate files,
 * the database and the web application directory in that order, and stops at the first failure. It
 * then configures a HubServer from the options. Only once the server listens does it print the
 * ready line and notify systemd. LogLine is installed first, so every later message passes through
 * its escaping.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/systemd.h"
#include "core/terminationsignals.h"
#include "hubcert.h"
#include "huboptions.h"
#include "hubserver.h"
#include "hubstore.h"
#include "hubtext.h"
#include "webappdir.h"

namespace {

// The database named by --database, else hub.sqlite in the data directory.
QString Database(const HubOptions& options) {
  // For example, data directory /var/lib/hub with no --database gives /var/lib/hub/hub.sqlite.
  return options.database.isEmpty() ? QDir(options.data_dir).filePath(QStringLiteral("hub.sqlite"))
                                    : options.database;
}

// The build fails if the defaults that the help text states drift from the server's. The auth
// timeout is in seconds here and in milliseconds there, hence the * 1000.
static_assert(HubOptions::kDefaultMaxUnauthenticated == Sync::Server::kDefaultMaxUnauthenticated &&
                  HubOptions::kDefaultMaxUnauthenticatedPerAddress ==
                      Sync::Server::kDefaultMaxUnauthenticatedPerAddress &&
                  HubOptions::kDefaultAuthTimeoutS * 1000 == Sync::Server::kDefaultUnauthenticatedLifetime &&
                  HubOptions::kDefaultMaxPending == HubServer::kDefaultMaxPending,
              "ostrel-hub --help states the server's defaults");

// The log goes to stderr one message per line, formatted as Qt does by default. Messages carry
// text that peers chose (device uids, names): the hub's own lines escape it, and control
// characters left in any message (the sync library's lines among them) are written as escapes,
// so that no message can start a line of its own.
void LogLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Escaping runs on the formatted line, so whatever the message pattern adds is checked as well.
  const QString formatted = qFormatLogMessage(type, context, message);
  QString line;
  line.reserve(formatted.size());
  for (const QChar c : formatted) {
    // Only controls and line or paragraph separators are rewritten here. A backslash or a format
    // character passes through as it is, and a newline becomes the two characters \n.
    const QChar::Category category = c.category();
    if (category == QChar::Other_Control || category == QChar::Separator_Line ||
        category == QChar::Separator_Paragraph)
      line += HubText::Printable(QString(c));
    else
      line += c;
  }
  // Under systemd stderr is the journal: each line carries its priority.
  static const bool journal = Systemd::StderrIsJournal();
  const QByteArray priority =
      journal ? '<' + QByteArray::number(Systemd::JournalPriority(type)) + '>' : QByteArray();
  // Each message ends in exactly one newline. The flush sends it at once, before any abort below.
  const QByteArray bytes = priority + line.toUtf8() + '\n';
  fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  fflush(stderr);
  // Replacing Qt's default handler also replaces its abort on fatal messages, so the abort is done
  // here, after the line is out.
  if (type == QtFatalMsg) abort();
}

// Files that root makes in a data directory of the hub's own user would be root's, and the hub
// service could no longer open them: root is sent to run the command as that user.
bool ForeignDataDir(const QString& dir, QTextStream& err) {
  struct stat st;
  // Refuses only when running as root and the directory exists and has a non-root owner. A missing
  // or root-owned directory lets root go on.
  if (::geteuid() != 0 || ::stat(QFile::encodeName(dir).constData(), &st) != 0 || st.st_uid == 0)
    return false;
  const struct passwd* owner = ::getpwuid(st.st_uid);
  // A uid with no passwd entry is shown as its number.
  const QString name = owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(st.st_uid);
  err << "ostrel-hub: " << dir << " belongs to " << name << "; run this as that user: sudo -u " << name
      << " ostrel-hub ...\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Installed before parsing, so every message from here on is escaped.
  qInstallMessageHandler(LogLine);
  QTextStream out(stdout);
  QTextStream err(stderr);
  const HubOptions options = HubOptions::Parse(QCoreApplication::arguments());

  switch (options.mode) {
    case HubOptions::MODE_HELP:
      out << HubOptions::Usage();
      return 0;
    case HubOptions::MODE_ERROR:
      err << "ostrel-hub: " << options.error << "\n\n" << HubOptions::Usage();
      // Exit code 2 is for usage errors; the failures below return 1.
      return 2;
    case HubOptions::MODE_MAKE_CERT: {
      if (ForeignDataDir(options.cert_dir, err)) return 1;
      bool created = false;
      QString error;
      // With no hosts given, the certificate names localhost and 127.0.0.1.
      const QStringList hosts = options.cert_hosts.isEmpty()
                                    ? QStringList{QStringLiteral("localhost"), QStringLiteral("127.0.0.1")}
                                    : options.cert_hosts;
      if (!HubCert::Make(options.cert_dir, hosts, &created, &error)) {
        err << "ostrel-hub: " << error << "\n";
        return 1;
      }
      out << (created ? "created" : "kept the existing") << " TLS files in " << options.cert_dir << "\n";
      if (!HubCert::InstallCa(options.cert_dir, options.trust_dir, &error)) {
        err << "ostrel-hub: " << error << "\n";
        return 1;
      }
      out << "CA certificate copied to " << QDir(options.trust_dir).filePath(QStringLiteral("cacert.pem"))
          << "\n";
      return 0;
    }
    case HubOptions::MODE_REPORT:
    case HubOptions::MODE_APPROVE:
    case HubOptions::MODE_LIST_PENDING:
    case HubOptions::MODE_REVOKE: {
      if (ForeignDataDir(options.data_dir, err)) return 1;
      HubStore store;
      // Only the default database in the data directory must already exist. A --database value
      // goes straight to Open.
      if (options.database.isEmpty() && !QFile::exists(Database(options))) {
        err << "ostrel-hub: no hub database in " << options.data_dir << "\n";
        return 1;
      }
      if (!store.Open(Database(options))) {
        err << "ostrel-hub: cannot open the database " << HubStore::ShownDatabase(Database(options)) << ": "
            << store.LastError() << "\n";
        return 1;
      }
      if (options.mode == HubOptions::MODE_REPORT) {
        out << store.Report();
        return 0;
      }
      if (options.mode == HubOptions::MODE_LIST_PENDING) {
        // Uids are printed escaped, so a uid containing a newline stays on one line. Approve and
        // revoke unescape their argument to get back the stored uid.
        for (const QString& uid : store.PendingDevices()) out << HubText::Printable(uid) << "\n";
        return 0;
      }
      if (options.mode == HubOptions::MODE_APPROVE) {
        // The store sees the unescaped uid, while the messages repeat the text exactly as the user
        // typed it.
        if (!store.Approve(HubText::Unescape(options.approve_uid))) {
          err << "ostrel-hub: cannot approve " << options.approve_uid << ": " << store.LastError() << "\n";
          return 1;
        }
        out << options.approve_uid << " approved\n";
        return 0;
      }
      // Only MODE_REVOKE reaches this point of the group.
      if (!store.RemoveToken(HubText::Unescape(options.revoke_uid))) {
        err << "ostrel-hub: no token for " << options.revoke_uid << "\n";
        return 1;
      }
      out << "token of " << options.revoke_uid << " removed\n";
      return 0;
    }
    case HubOptions::MODE_SERVE:
      break;
  }

  if (ForeignDataDir(options.data_dir, err)) return 1;
  // mkpath also succeeds when the directory already exists.
  if (!QDir().mkpath(options.data_dir)) {
    err << "ostrel-hub: cannot create " << options.data_dir << "\n";
    return 1;
  }
  // Owner-only rights are set on every start, not just on creation, so a directory made earlier
  // with wider rights is narrowed too.
  QFile::setPermissions(options.data_dir,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Serving needs the files that --make-cert writes; none are made here.
  if (!HubCert::Exists(options.data_dir)) {
    err << "ostrel-hub: no private.pem, cert.pem and cacert.pem in " << options.data_dir
        << "; make them with: ostrel-hub --data-dir " << options.data_dir << " --make-cert\n";
    return 1;
  }
  HubStore store;
  if (!store.Open(Database(options))) {
    err << "ostrel-hub: cannot open the database: " << store.LastError() << "\n";
    return 1;
  }
  WebAppDir webapp(options.webapp_dir);
  if (!options.webapp_dir.isEmpty() && !webapp.IsValid()) {
    err << "ostrel-hub: no web application directory " << options.webapp_dir << "\n";
    return 1;
  }
  // An empty --webapp is allowed: webapp stays invalid and the server still starts.
  if (options.webapp_dir.isEmpty()) err << "ostrel-hub: no --webapp given, every page answers 404\n";

  HubServer server(&store, &webapp, options.data_dir);
  server.SetAutoApprove(options.auto_approve);
  server.SetMaxPending(options.max_pending);
  server.SetListenBacklog(options.listen_backlog);
  server.SetUnauthenticatedCaps(options.max_unauthenticated, options.max_unauthenticated_per_address);
  // The byte limit keeps the library default; only the time comes from the options, turned from
  // seconds into milliseconds.
  server.SetUnauthenticatedLimits(Sync::Server::kDefaultUnauthenticatedBytes, options.auth_timeout_s * 1000);
  if (options.auto_approve) err << "ostrel-hub: every new workstation is approved (--auto-approve)\n";
  // Only a literal address is accepted here; anything else gives a null address.
  const QHostAddress address(options.address);
  if (address.isNull()) {
    err << "ostrel-hub: not an address: " << options.address << "\n";
    return 1;
  }
  // The data directory is passed as an absolute path ending in a slash.
  if (!server.Start(QDir(options.data_dir).absolutePath() + QLatin1Char('/'), address, options.port)) {
    err << "ostrel-hub: cannot listen on " << options.address << ":" << options.port << "\n";
    return 1;
  }
  out << "ostrel-hub listening on " << options.address << ":" << options.port << ", data in "
      << options.data_dir << ", database " << HubStore::ShownDatabase(Database(options)) << "\n";
  out.flush();
  err.flush();                 // the warnings above reach the log now, not at exit
  Systemd::Notify("READY=1");  // run by systemd: the hub is listening
  // After exec returns, the locals are destroyed in reverse order, so the server goes before the
  // webapp and the store it points to.
  QuitOnTerminationSignals(&app);
  return app.exec();
}
