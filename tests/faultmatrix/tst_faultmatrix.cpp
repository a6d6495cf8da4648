// The money invariant under faults. A workstation (faultmatrix-station, a process of its own)
// makes a cash sale or a card sale against the fiscal register's and the card terminal's
// simulators and the project's own hub; at one step of the receipt's command sequence or of the
// card exchange a fault from the table strikes. After recovery (a restart from what reached the
// disk where the fault killed the workstation), a second cash sale and a cash collection, the row
// checks:
//   - each sale is registered once at the register or kept once in the rejected store, never
//     both (unless the kept one is marked as possibly registered), never neither once the page
//     was told that the job was taken;
//   - each card purchase the terminal approved is settled by a receipt or recorded as unsettled;
//   - the collection took the cash total to the hub's "collections" journal once, and the total
//     left is 0;
//   - the page was never told "registered" or "printed" for a job the register does not have.
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <signal.h>

#include "core/variantfile.h"
#include "hubcert.h"
#include "hubtestfixture.h"
#include "payonlinesim.h"
#include "hub/cardpurchasestore.h"
#include "printers/rejectedtaskfile.h"
#include "terminalsim.h"

namespace {

const char kDeviceUid[] = "ws-faultmatrix";
const int kCashAmount = 12345;
const int kCardAmount = 23456;
const int kSecondAmount = 1000;
const int kPhaseMsec = 10000;

enum Device { REGISTER, TERMINAL };

// Register command codes of a receipt.
const quint16 kStatus = 0x10;
const quint16 kPrintLine = 0x17;
const quint16 kClose = 0x85;
const quint16 kCancel = 0x88;
const quint16 kTlv = 0xFF0C;
const quint16 kSale = 0xFF46;

QString CmdName(quint16 cmd) {
  return QString::number(cmd, 16).toUpper();
}

// Where and what to inject, shared with the simulators' threads. The step is the occurrence-th
// request of the command (register) or command with the prefix (terminal) after arming.
class Injector {
 public:
  void Arm(Device d, quint16 c, const QByteArray& p, int occurrence, const QString& f) {
    std::lock_guard<std::mutex> lock(mutex);
    device = d;
    cmd = c;
    prefix = p;
    wanted = occurrence;
    seen = 0;
    fault = f;
    armed = true;
  }
  void SetPid(qint64 p) { pid = p; }
  bool Fired() const { return fired; }

  // The register holds the receipt's first request until the page is done with the sale (Print
  // returned, so the job is on disk; a cash sale's cash is in the box): a fault then meets a sale
  // in its usual state, not one whose files are still being written.
  void HoldRegister() { hold = true; }
  void ReleaseRegister() { hold = false; }

  // The register's request hook (under the simulator's lock).
  void OnRegister(PayonlineSimCore& core, quint16 c) {
    QElapsedTimer held;
    held.start();
    while (hold && held.elapsed() < 3000) QThread::msleep(1);
    hold = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!armed || device != REGISTER || c != cmd || ++seen != wanted) return;
    armed = false;
    fired = true;
    if (fault.startsWith(QLatin1String("code"))) {
      // "code50": the request answered with 50 and not carried out; "code50+88": the cancel that
      // follows a refused close is refused with the same code.
      const unsigned char code = static_cast<unsigned char>(fault.mid(4, 2).toUInt(nullptr, 16));
      core.FailNext(c, code, 1, 0);
      if (fault.endsWith(QLatin1String("+88"))) core.FailNext(kCancel, code, 1, 0);
    } else if (fault == QLatin1String("silence")) {
      // Neither this request nor the next handshakes are answered: a register that hangs for a
      // while, then comes back.
      core.SetFault(PayonlineSimCore::FAULT_FRAME_SILENT, 1, c);
      core.SetFault(PayonlineSimCore::FAULT_ENQ_SILENT, 8);
    } else if (fault == QLatin1String("lostanswer")) {
      core.SetFault(PayonlineSimCore::FAULT_NO_ANSWER, 1, c);
    } else if (fault == QLatin1String("lostline")) {
      core.SetFault(PayonlineSimCore::FAULT_NO_ANSWER, 1, c);
      drop_line = true;
    } else if (fault == QLatin1String("reload")) {
      AskTest(&reload);
    } else if (fault == QLatin1String("hub")) {
      AskTest(&hub_down);
    } else if (fault == QLatin1String("kill")) {
      core.SetFault(PayonlineSimCore::FAULT_FRAME_SILENT, 1, c);  // the register never took it
      Kill();
    } else if (fault == QLatin1String("killdone")) {
      core.SetFault(PayonlineSimCore::FAULT_NO_ANSWER, 1, c);  // carried out, the answer unheard
      Kill();
    }
  }

  // The terminal's command hook; false: the terminal falls silent from this command on.
  bool OnTerminal(const QByteArray& command, bool answered) {
    std::lock_guard<std::mutex> lock(mutex);
    if (answered) {
      if (kill_after_reply && command.startsWith(prefix)) {
        kill_after_reply = false;
        Kill();
      }
      return true;
    }
    if (!armed || device != TERMINAL || !command.startsWith(prefix) || ++seen != wanted) return true;
    armed = false;
    fired = true;
    if (fault == QLatin1String("silence")) return false;
    if (fault == QLatin1String("lostline")) {
      drop_line = true;
      return false;
    }
    if (fault == QLatin1String("reload")) AskTest(&reload);
    if (fault == QLatin1String("hub")) AskTest(&hub_down);
    if (fault == QLatin1String("kill")) {
      Kill();
      return false;
    }
    if (fault == QLatin1String("killdone")) kill_after_reply = true;
    return true;
  }

  // What the test's thread must do (each taken once); reload and hub_down are cleared by the test
  // once done, and the device waits for that: the fault strikes at the step, not somewhere after.
  std::atomic<bool> drop_line{false};
  std::atomic<bool> reload{false};
  std::atomic<bool> hub_down{false};

 private:
  void AskTest(std::atomic<bool>* flag) {
    *flag = true;
    QElapsedTimer waited;
    waited.start();
    while (*flag && waited.elapsed() < 2000) QThread::msleep(1);
  }

  void Kill() {
    if (pid > 0) ::kill(static_cast<pid_t>(pid.load()), SIGKILL);
  }

  std::mutex mutex;
  bool armed = false;
  Device device = REGISTER;
  quint16 cmd = 0;
  QByteArray prefix;
  int wanted = 0;
  int seen = 0;
  QString fault;
  bool kill_after_reply = false;
  std::atomic<bool> fired{false};
  std::atomic<bool> hold{false};
  std::atomic<qint64> pid{0};
};

}  // namespace

class TestFaultMatrix : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir cert_dir;

  // One row's world: home, simulators, hub, the station's process and what it said.
  struct World {
    QTemporaryDir dir;
    QString config_dir;
    PayonlineSimulator reg;
    TerminalSimulator terminal;
    std::unique_ptr<TestHub> hub;
    std::unique_ptr<QProcess> station;
    QByteArray out_buffer;
    QStringList said;  // every line of every run of the station, in order
    Injector injector;
    int starts = 0;
    bool line_down = false;
    QElapsedTimer line_down_since;
    bool has_outcome_api = true;
    bool reload_sent = false;
    int reloads = 0;
    bool card = false;
  };
  std::unique_ptr<World> w;

  QString SpoolPath() const { return w->config_dir + QStringLiteral("/pendingdirectprint-payonline_0.xml"); }
  QString RejectedPath() const { return w->config_dir + QStringLiteral("/rejecteddirectprint.xml"); }

  bool WriteConfig() {
    const QString ports = w->dir.filePath(QStringLiteral("ports"));
    QVariantList devices;
    QVariantMap reg;
    reg.insert(QStringLiteral("device_id"), QStringLiteral("payonline"));
    reg.insert(QStringLiteral("uid"), QStringLiteral("payonline:0"));
    reg.insert(QStringLiteral("port_id"), QString(ports + QStringLiteral("/payonline")));
    reg.insert(QStringLiteral("settings"), QStringLiteral("115200:none:8:1"));
    reg.insert(QStringLiteral("params"), QVariantMap{{QStringLiteral("taxmode"), 0}});
    devices << reg;
    QVariantMap terminal;
    terminal.insert(QStringLiteral("device_id"), QStringLiteral("ingenico"));
    terminal.insert(QStringLiteral("uid"), QStringLiteral("ingenico:0"));
    terminal.insert(QStringLiteral("port_id"), QString(ports + QStringLiteral("/ingenico")));
    terminal.insert(QStringLiteral("settings"), QStringLiteral("115200:none:8:1"));
    terminal.insert(QStringLiteral("params"),
                    QVariantMap{{QStringLiteral("allowed_hosts"),
                                 QStringLiteral("127.0.0.1:%1").arg(w->terminal.Bank().Port())}});
    devices << terminal;
    QVariantMap config;
    config.insert(QStringLiteral("devices"), devices);
    config.insert(QStringLiteral("hub"),
                  QVariantMap{{QStringLiteral("url"), QStringLiteral("127.0.0.1:%1").arg(w->hub->port)},
                              {QStringLiteral("device_uid"), QString::fromLatin1(kDeviceUid)}});
    config.insert(QStringLiteral("printer"), QVariantMap{{QStringLiteral("extra_count"), 0}});
    QString error;
    if (!VariantFile::Save(w->config_dir + QStringLiteral("/config.dat"), config, &error)) {
      qWarning() << "config.dat:" << error;
      return false;
    }
    return true;
  }

  bool Running() const { return w->station && w->station->state() != QProcess::NotRunning; }

  bool StartStation() {
    w->station.reset(new QProcess);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OSTREL_HOME"), w->dir.path());
    env.insert(QStringLiteral("OSTREL_PORT_DIR"), w->dir.filePath(QStringLiteral("ports")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    w->station->setProcessEnvironment(env);
    w->station->setStandardErrorFile(w->dir.filePath(QStringLiteral("station.err")), QIODevice::Append);
    const int statuses = w->reg.GetCommands().count(kStatus);
    const int ready_before = w->said.count(QStringLiteral("ready"));
    w->station->start(QStringLiteral(OSTREL_FAULTMATRIX_STATION), QStringList());
    if (!w->station->waitForStarted(5000)) return false;
    w->injector.SetPid(w->station->processId());
    ++w->starts;
    // Ready, and the register's loop is past its start (continue, cancel, the first status).
    return Pump(
        [&] {
          return w->said.count(QStringLiteral("ready")) > ready_before &&
                 w->reg.GetCommands().count(kStatus) > statuses;
        },
        kPhaseMsec);
  }

  void Send(const QByteArray& line) {
    if (Running()) {
      w->station->write(line + '\n');
      w->station->waitForBytesWritten(1000);
    }
  }

  void ReadOutput() {
    if (!w->station) return;
    w->out_buffer.append(w->station->readAllStandardOutput());
    int end;
    while ((end = w->out_buffer.indexOf('\n')) >= 0) {
      const QString line = QString::fromUtf8(w->out_buffer.left(end));
      w->out_buffer.remove(0, end + 1);
      if (line == QLatin1String("nooutcome")) w->has_outcome_api = false;
      w->said << line;
    }
  }

  // Runs the event loop (the hub lives in it), reads the station, and carries out what the
  // injector asked of this thread, until done() or the time is up.
  bool Pump(const std::function<bool()>& done, int timeout_msec) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (w->station) w->station->waitForReadyRead(0);
      ReadOutput();
      if (w->injector.drop_line.exchange(false)) {
        w->reg.ClosePty();
        w->terminal.ClosePty();
        w->line_down = true;
        w->line_down_since.start();
      }
      if (w->line_down && w->line_down_since.elapsed() > 300) {
        w->line_down = false;
        const QString ports = w->dir.filePath(QStringLiteral("ports"));
        if (!w->reg.IsRunning()) w->reg.Start(ports + QStringLiteral("/payonline"));
        if (!w->terminal.IsRunning()) w->terminal.Start(ports + QStringLiteral("/ingenico"));
      }
      // A cash sale is done for the page once the cash is in the box; a card sale once its receipt
      // was handed over (or the purchase declined).
      if (SaidStarting(QStringLiteral("added A ")) || Said(QStringLiteral("print A false")) ||
          (w->card && SaidStarting(QStringLiteral("print A "))) ||
          SaidStarting(QStringLiteral("declined A")) || SaidStarting(QStringLiteral("uncertain A")))
        w->injector.ReleaseRegister();
      if (w->injector.reload && !w->reload_sent) {
        w->reload_sent = true;
        w->reloads = w->said.count(QStringLiteral("reloaded"));
        Send("reload");
      }
      if (w->reload_sent && (w->said.count(QStringLiteral("reloaded")) > w->reloads || !Running())) {
        w->reload_sent = false;
        w->injector.reload = false;
      }
      if (w->injector.hub_down) {
        w->hub->Stop();
        w->injector.hub_down = false;
      }
      if (done()) return true;
      if (clock.elapsed() > timeout_msec) return false;
      QThread::msleep(2);
    }
  }

  bool Said(const QString& line) const { return w->said.contains(line); }
  bool SaidStarting(const QString& prefix) const {
    for (const QString& line : w->said)
      if (line.startsWith(prefix)) return true;
    return false;
  }
  bool SpoolEmpty() const { return !QFile::exists(SpoolPath()); }

  // Waits until the sale has run its course in this run of the station (or the station died).
  void WaitSale(const QString& id, bool card, int exchanges_before) {
    if (card) {
      Pump([&] { return !Running() || w->terminal.ExchangeCount() > exchanges_before; }, kPhaseMsec);
      Pump(
          [&] {
            return !Running() || Said("approved " + id) || Said("declined " + id) || Said("uncertain " + id);
          },
          500);
      if (Said("approved " + id)) Pump([&] { return !Running() || SaidStarting("print " + id + ' '); }, 3000);
    } else {
      Pump([&] { return !Running() || SaidStarting("print " + id + ' '); }, kPhaseMsec);
    }
    WaitQuiet();
  }

  // The register has nothing in hand: no job in the spool, the line up.
  void WaitQuiet() {
    Pump([&] { return !Running() || (SpoolEmpty() && !w->line_down && w->reg.IsRunning()); }, kPhaseMsec);
    Pump([] { return false; }, 50);
  }

  struct SaleRecord {
    int registered = 0;
    int kept = 0;
    int spooled = 0;
    int kept_doubtful = 0;
    qint64 cash_paid = 0;
    qint64 card_paid = 0;
  };

  static bool HasSaleLine(const QString& content, const QString& id) {
    return content.split(QLatin1Char('\n')).contains(QStringLiteral("sale ") + id);
  }

  // For each task of a rejected-task file, in order: whether it carries the mark that the register
  // may have registered it (attribute "possibly_registered").
  static QList<bool> DoubtMarks(const QString& path) {
    QList<bool> marks;
    QFile file(path);
    QDomDocument doc;
    if (!file.open(QIODevice::ReadOnly) || !doc.setContent(&file)) return marks;
    const QDomNodeList tasks = doc.documentElement().elementsByTagName(QStringLiteral("task"));
    for (int i = 0; i < tasks.size(); ++i)
      marks << tasks.at(i).toElement().hasAttribute(QStringLiteral("possibly_registered"));
    return marks;
  }

  SaleRecord Record(const QString& id) {
    SaleRecord r;
    for (const PayonlineSimCore::Document& d : w->reg.GetDocuments()) {
      if (d.kind != PayonlineSimCore::DOC_RECEIPT || !d.text.contains(QStringLiteral("sale ") + id)) continue;
      ++r.registered;
      r.cash_paid += d.payments[0];
      r.card_paid += d.payments[1];
    }
    DirectPrintTaskList tasks;
    QString error;
    RejectedTaskFile::Read(RejectedPath(), &tasks, &error);
    const QList<bool> marks = DoubtMarks(RejectedPath());
    for (int i = 0; i < tasks.size(); ++i) {
      if (!HasSaleLine(tasks.at(i).content, id)) continue;
      ++r.kept;
      if (marks.value(i)) ++r.kept_doubtful;
    }
    tasks.clear();
    RejectedTaskFile::Read(SpoolPath(), &tasks, &error);
    for (const DirectPrintTask& t : tasks)
      if (HasSaleLine(t.content, id)) ++r.spooled;
    return r;
  }

  // Whether the terminal's dialogue approved a purchase as far as the workstation heard it: the
  // result code 0 and the end of the exchange both answered.
  bool TerminalApproved() const {
    bool code_zero = false;
    for (const auto& c : w->terminal.Commands()) {
      if (c.first == "STORERC:0" && !c.second.isNull()) code_zero = true;
      if (c.first.startsWith("ENDTR") && !c.second.isNull() && code_zero) return true;
    }
    return false;
  }

  QStringList Violations(const QString& scenario) {
    QStringList v;
    const QString first = QStringLiteral("A");
    for (const QString& id : {first, QStringLiteral("B")}) {
      const SaleRecord r = Record(id);
      const bool card = id == first && scenario == QLatin1String("card");
      const int amount = id == first ? (card ? kCardAmount : kCashAmount) : kSecondAmount;
      const bool taken = Said("print " + id + " true");
      if (r.spooled) v << id + QStringLiteral(": still in the spool after a normal stop");
      if (r.registered > 1) v << id + QStringLiteral(": registered %1 times").arg(r.registered);
      if (r.kept > 1) v << id + QStringLiteral(": kept %1 times").arg(r.kept);
      if (r.registered && r.kept > r.kept_doubtful)
        v << id +
                 QStringLiteral(": registered and kept for reprint without a mark that it may be registered");
      if (taken && r.registered + r.kept == 0)
        v << id + QStringLiteral(": taken, then neither registered nor kept");
      if (r.registered == 1 && (card ? r.card_paid : r.cash_paid) != amount)
        v << id + QStringLiteral(": registered with payments cash %1 card %2")
                      .arg(r.cash_paid)
                      .arg(r.card_paid);
      for (const QString& line : w->said) {
        if (!line.startsWith("outcome " + id + ' ')) continue;
        const QString outcome = line.section(QLatin1Char(' '), 2);
        if ((outcome == QLatin1String("registered") || outcome == QLatin1String("printed")) &&
            r.registered == 0)
          v << id + QStringLiteral(": the page was told \"%1\", the register has no such receipt")
                        .arg(outcome);
        if (outcome == QLatin1String("kept") && r.kept == 0)
          v << id + QStringLiteral(": the page was told \"kept\", the rejected store has no such job");
      }
    }
    if (scenario == QLatin1String("card")) {
      // What the workstation recorded of the card purchase: settled by the receipt, or listed
      // unsettled for the administrator (never neither, and never a receipt with the purchase
      // still offered for another one).
      const SaleRecord r = Record(first);
      const bool receipt = r.registered + r.kept > 0;
      CardPurchaseStore store;
      CardPurchaseList purchases;
      if (store.Open(w->config_dir)) {
        for (const CardPurchase& p : store.All())
          if (p.amount == kCardAmount && (p.approved || p.uncertain)) purchases << p;
      } else {
        v << QStringLiteral("the card purchase record cannot be opened: ") + store.LastError();
      }
      if (TerminalApproved() && purchases.isEmpty())
        v << QStringLiteral("A: the terminal approved the purchase, the workstation has no record of it");
      if (purchases.size() > 1)
        v << QStringLiteral("A: the purchase is recorded %1 times").arg(purchases.size());
      for (const CardPurchase& p : purchases) {
        if (p.settled && !receipt)
          v << QStringLiteral("A: purchase %1 settled by a receipt that is neither registered nor kept")
                   .arg(p.id);
        if (!p.settled && receipt)
          v << QStringLiteral("A: the receipt was taken, purchase %1 is still listed unsettled").arg(p.id);
      }
      if (receipt && purchases.isEmpty())
        v << QStringLiteral("A: a receipt paid by card with no purchase recorded");
    }
    // The collection took exactly the cash the page put into the box to the hub, once.
    int added = 0;
    for (const QString& line : w->said)
      if (line.startsWith(QLatin1String("added ")) && line.endsWith(QLatin1String(" true")))
        added += line.section(QLatin1Char(' '), 2, 2).toInt();
    int collected = -1;
    for (const QString& line : w->said)
      if (line.startsWith(QLatin1String("collected ")) && line.endsWith(QLatin1String(" true")))
        collected = line.section(QLatin1Char(' '), 1, 1).toInt();
    if (collected != added) v << QStringLiteral("collected %1, the page added %2").arg(collected).arg(added);
    QVariantMap storage;
    VariantFile::Load(w->config_dir + QStringLiteral("/storage.dat"), &storage);
    const uint total =
        storage.value(QStringLiteral("cashbox")).toMap().value(QStringLiteral("total_amount")).toUInt();
    if (total != 0) v << QStringLiteral("cash total after the collection: %1").arg(total);
    const QList<HubStore::JournalRow> rows =
        w->hub->store.GetJournalRows(QString::fromLatin1(kDeviceUid), QStringLiteral("collections"));
    if (rows.size() != 1 || rows.value(0).fields.value(QStringLiteral("bill_amount")).toInt() != collected)
      v << QStringLiteral("the hub has %1 collection rows (first: %2) for a collection of %3")
               .arg(rows.size())
               .arg(rows.isEmpty() ? QString() : rows.at(0).fields.value(QStringLiteral("bill_amount")))
               .arg(collected);
    return v;
  }

  void AddRows(const QString& scenario, const QList<QPair<Device, QPair<QString, int>>>& steps) {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("device");
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<QString>("fault");
    const QStringList register_faults = {QStringLiteral("code50"),     QStringLiteral("code58"),
                                         QStringLiteral("code6B"),     QStringLiteral("silence"),
                                         QStringLiteral("lostanswer"), QStringLiteral("lostline"),
                                         QStringLiteral("reload"),     QStringLiteral("hub"),
                                         QStringLiteral("kill"),       QStringLiteral("killdone")};
    const QStringList terminal_faults = {QStringLiteral("silence"), QStringLiteral("lostline"),
                                         QStringLiteral("reload"),  QStringLiteral("hub"),
                                         QStringLiteral("kill"),    QStringLiteral("killdone")};
    for (const auto& s : steps) {
      QStringList faults = s.first == REGISTER ? register_faults : terminal_faults;
      if (s.first == REGISTER && s.second.first == CmdName(kClose))
        faults << QStringLiteral("code50+88") << QStringLiteral("code58+88") << QStringLiteral("code6B+88");
      for (const QString& fault : faults) {
        const QString name =
            QStringLiteral("%1 %2#%3 %4")
                .arg(s.first == REGISTER ? QStringLiteral("register") : QStringLiteral("terminal"),
                     s.second.first)
                .arg(s.second.second)
                .arg(fault);
        QTest::newRow(qPrintable(name))
            << scenario << int(s.first) << s.second.first << s.second.second << fault;
      }
    }
  }

  void RunRow() {
    QFETCH(QString, scenario);
    QFETCH(int, device);
    QFETCH(QString, step);
    QFETCH(int, occurrence);
    QFETCH(QString, fault);
    const bool card = scenario == QLatin1String("card");

    w.reset(new World);
    w->card = card;
    QVERIFY(w->dir.isValid());
    w->config_dir = w->dir.filePath(QStringLiteral(".ostrel"));
    QVERIFY(QDir().mkpath(w->config_dir));
    const QString ports = w->dir.filePath(QStringLiteral("ports"));
    QVERIFY(QDir().mkpath(ports));
    w->hub.reset(new TestHub(cert_dir.path()));
    QVERIFY(w->hub->Start());
    QVERIFY(HubCert::InstallCa(cert_dir.path(), w->config_dir, nullptr));
    World* world = w.get();
    w->reg.SetRequestHook([world](PayonlineSimCore& core, quint16 cmd, const QByteArray&) {
      world->injector.OnRegister(core, cmd);
    });
    w->terminal.SetCommandHook([world](const QByteArray& command, bool answered) {
      return world->injector.OnTerminal(command, answered);
    });
    w->terminal.SetReplyTimeout(1000);
    w->terminal.SetSocketTicks(100);
    QVERIFY(w->terminal.StartBank());
    QVERIFY(w->reg.Start(ports + QStringLiteral("/payonline")));
    QVERIFY(w->terminal.Start(ports + QStringLiteral("/ingenico")));
    QVERIFY(WriteConfig());
    QVERIFY2(StartStation(), qPrintable(w->said.join(QLatin1Char('|'))));

    // The faulted sale.
    const bool at_register = device == REGISTER;
    const quint16 cmd = at_register ? static_cast<quint16>(step.toUInt(nullptr, 16)) : 0;
    w->injector.Arm(at_register ? REGISTER : TERMINAL, cmd, step.toLatin1(), occurrence, fault);
    const int exchanges = w->terminal.ExchangeCount();
    if (at_register) w->injector.HoldRegister();
    Send(card ? QByteArray("card A ") + QByteArray::number(kCardAmount)
              : QByteArray("cash A ") + QByteArray::number(kCashAmount));
    WaitSale(QStringLiteral("A"), card, exchanges);
    w->injector.ReleaseRegister();
    QVERIFY2(w->injector.Fired(), "the sale never reached the step");

    // Recovery: a killed workstation starts again from its files.
    if (!Running()) {
      w->station->waitForFinished(2000);
      ReadOutput();
      QVERIFY2(StartStation(), "the workstation did not start again after the kill");
      WaitQuiet();
    }

    // The next sale goes through, and the collection.
    Send(QByteArray("cash B ") + QByteArray::number(kSecondAmount));
    WaitSale(QStringLiteral("B"), false, 0);
    Send("collect");
    QVERIFY(Pump([&] { return SaidStarting(QStringLiteral("collected ")); }, kPhaseMsec));
    // A hub that went down comes back only now: the collection's row waited on the disk.
    if (!w->hub->IsRunning()) QVERIFY(w->hub->Start());
    Pump(
        [&] {
          return !w->hub->store.GetJournalRows(QString::fromLatin1(kDeviceUid), QStringLiteral("collections"))
                      .isEmpty();
        },
        5000);
    Send("quit");
    QVERIFY(Pump([&] { return !Running(); }, kPhaseMsec));
    ReadOutput();
    QVERIFY2(Said(QStringLiteral("bye")), qPrintable(w->said.join(QLatin1Char('|'))));

    const QStringList violations = Violations(scenario);
    QVERIFY2(violations.isEmpty(),
             qPrintable(violations.join(QStringLiteral("; ")) + QStringLiteral(" [station said: ") +
                        w->said.join(QLatin1Char('|')) + QLatin1Char(']')));
  }

 private slots:
  void initTestCase() {
    QString error;
    QVERIFY2(MakeLoopbackCerts(cert_dir.path(), &error), qPrintable(error));
  }

  void cleanup() {
    if (w && Running()) {
      w->station->kill();
      w->station->waitForFinished(2000);
    }
    w.reset();
  }

  // A cash sale with one line and the cashier's name: its receipt is the status query, the sale
  // line, the cashier record, the text lines and the close.
  void cashSale_data() {
    AddRows(QStringLiteral("cash"), {{REGISTER, {CmdName(kStatus), 1}},
                                     {REGISTER, {CmdName(kSale), 1}},
                                     {REGISTER, {CmdName(kTlv), 1}},
                                     {REGISTER, {CmdName(kPrintLine), 2}},
                                     {REGISTER, {CmdName(kClose), 1}}});
  }
  void cashSale() { RunRow(); }

  // A card sale: the terminal's purchase dialogue (its steps named by the command), then the
  // receipt paid by card.
  void cardSale_data() {
    AddRows(QStringLiteral("card"), {{TERMINAL, {QStringLiteral("STATUS"), 1}},
                                     {TERMINAL, {QStringLiteral("DEVICEOPEN"), 1}},
                                     {TERMINAL, {QStringLiteral("CONNECT"), 1}},
                                     {TERMINAL, {QStringLiteral("WRITE"), 1}},
                                     {TERMINAL, {QStringLiteral("READ"), 1}},
                                     {TERMINAL, {QStringLiteral("PRINT"), 1}},
                                     {TERMINAL, {QStringLiteral("STORERC"), 1}},
                                     {TERMINAL, {QStringLiteral("ENDTR"), 1}},
                                     {REGISTER, {CmdName(kStatus), 1}},
                                     {REGISTER, {CmdName(kSale), 1}},
                                     {REGISTER, {CmdName(kClose), 1}}});
  }
  void cardSale() { RunRow(); }
};

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
