// The bank card terminal driver end to end: the driver's own Port on one side of a pseudo-terminal,
// the terminal simulator on the other, the simulator's bank host on 127.0.0.1.

#include <QApplication>
#include <QDir>
#include <QSemaphore>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "core/log.h"
#include "hardcore/cardpurchase.h"
#include "hardcore/port.h"
#include "payment/ingenico.h"
#include "payment/ingenicoprotocol.h"
#include "support/logtail.h"
#include "support/ptyrig.h"
#include "support/testhome.h"
#include "terminalsim.h"
#include "support/threadspy.h"

namespace {

// Bytes holds one exchange's commands or replies in order.
typedef QList<QByteArray> Bytes;

// Every test starts from these timings, and the silent cases shorten frame_timeout_msec to 300–500
// ms so they do not wait the full 3 s.
Ingenico::Timing FastTiming() {
  Ingenico::Timing t;
  t.frame_timeout_msec = 3000;  // room for a loaded machine; only the silent cases wait it out
  t.socket_timeout_msec = 3000;
  t.pass_interval_msec = 20;
  t.stop_slice_msec = 20;
  return t;
}

// A loopback port on which nothing listens.
int ClosedPort() {
  // Binding port 0 on loopback gets a port from the kernel, and getsockname reads it back. The
  // socket is closed without listening, so a CONNECT to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A few turns of the loop at the short pass interval the tests give it: whatever it was going
// to start next it has started by then.
void WaitSomePasses() {
  // With the 20 ms pass interval this waits 100 ms, enough for the loop to start any further
  // exchange that a test asserts never comes.
  QTest::qWait(5 * FastTiming().pass_interval_msec);
}

// The terminal with its bank on a pseudo-terminal, and the driver on the other end.
class Rig : public PtyRig<TerminalSimulator, Ingenico> {
 public:
  // The pseudo-terminal link is created under the test's home directory.
  explicit Rig(const QString& dir) : PtyRig(dir + QStringLiteral("/ingenico")) {}
  bool Open(Ingenico::Timing timing = FastTiming()) {
    // The simulator's bank host starts first, so its port is known when the terminal relays to it.
    // The driver, with device uid "ingenico:0", is then opened on the rig's port.
    if (!sim.StartBank() || !PtyRig::Open(new Ingenico(QStringLiteral("ingenico:0")), timing)) return false;
    // Going by the 10 ms ticks noted in outcomes_data, 300 ticks is a 3 s read wait, matching
    // socket_timeout_msec. It is also the 300 the default dialogue sends in IOCTL.
    sim.SetSocketTicks(300);
    return true;
  }
  // Runs one purchase and waits for its Result.
  QVariantMap Purchase(int amount) {
    // The spy is connected before StartPurchase, so a Result emitted on the driver's thread
    // straight away is not missed.
    ThreadSpy spy(device.get(), &Ingenico::Result);
    // An empty map comes back when the purchase is refused or no Result arrives within 20 s. The
    // field comparisons callers make on it then fail.
    if (!device->StartPurchase(amount)) return QVariantMap();
    if (!spy.wait(20000)) return QVariantMap();
    // The Result signal carries one argument, the outcome map.
    return spy.takeFirst().at(0).toMap();
  }
  // Replies to the commands of the last exchange, in order.
  Bytes Replies(int from = 0) const {
    Bytes out;
    const auto commands = sim.Commands();
    for (int i = from; i < commands.size(); ++i) out << commands[i].second;
    return out;
  }
  QByteArray ReplyTo(const QByteArray& prefix) const {
    for (const auto& c : sim.Commands())
      if (c.first.startsWith(prefix)) return c.second;
    return QByteArray("<none>");
  }

  // device is another name for the rig's driver pointer, so tests can write rig.device.
  std::unique_ptr<Ingenico>& device = driver;
};

// Keeps the purchases it is given, and what the Result listeners had seen by then.
class MemoryLedger : public CardPurchaseLedger {
 public:
  // Ids count up from 1 in record order, and the id is written back into the caller's purchase so
  // later Update calls can find it.
  bool Record(CardPurchase& purchase) override {
    std::lock_guard<std::mutex> lock(mutex);
    purchase.id = purchases.size() + 1;
    purchases << purchase;
    return !fail;
  }
  // Update finds the stored purchase by id and replaces only its outcome fields. An unknown id
  // gives false.
  bool Update(const CardPurchase& outcome) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (CardPurchase& p : purchases) {
      if (p.id != outcome.id) continue;
      p.approved = outcome.approved;
      p.uncertain = outcome.uncertain;
      p.code = outcome.code;
      p.cheque = outcome.cheque;
      return !fail;
    }
    return false;
  }
  // An approved or uncertain purchase is still open. An empty device_uid matches every device.
  CardPurchaseList Unsettled(const QString& device_uid) override {
    std::lock_guard<std::mutex> lock(mutex);
    CardPurchaseList out;
    for (const CardPurchase& p : purchases)
      if ((p.approved || p.uncertain) && (device_uid.isEmpty() || p.device_uid == device_uid)) out << p;
    return out;
  }
  // A copy is returned under the lock, because the driver's thread records and updates while the
  // test and simulator threads read.
  CardPurchaseList Purchases() {
    std::lock_guard<std::mutex> lock(mutex);
    return purchases;
  }
  bool fail = false;

 private:
  std::mutex mutex;
  CardPurchaseList purchases;
};

// Cheque builds a cheque in the driver's form: each PRINT line followed by '\n', the last one
// included.
QString Cheque(const QStringList& lines) {
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace

class TestIngenico : public QObject {
  Q_OBJECT
 private slots:
  void init();
  // Each test slot gets a fresh TestHome from init, and cleanup drops it so no files carry over to
  // the next slot.
  void cleanup() { home.reset(); }

  void requests_data();
  void requests();
  void purchaseFromPageScript();
  void outcomes_data();
  void outcomes();
  void commandTable_data();
  void commandTable();
  void twoSocketsAndNextExchange();
  void frames_data();
  void frames();
  void resultCodes_data();
  void resultCodes();
  void purchaseRecords_data();
  void purchaseRecords();
  void approvalOnDiskBeforeTheTerminalHearsOk();
  void amountsAndBusy();
  void laterAmountReplacesEarlier();
  void reconciliationRepeatsUntilDone();
  void menus_data();
  void menus();
  void stopEndsExchangeAndClosesSockets();
  void probe_data();
  void probe();
  void readiness();
  void terminalUnplugged_data();
  void terminalUnplugged();
  void allowedHostsParameter_data();
  void allowedHostsParameter();
  void socketsPastTheCapRefused();
  void chequeIsBounded_data();
  void chequeIsBounded();
  void payloadInLogLine_data();
  void payloadInLogLine();
  void terminalTextsReadable_data();
  void terminalTextsReadable();
  void relayLogLines();

 private:
  std::unique_ptr<TestHome> home;
};

void TestIngenico::init() {
  home.reset(new TestHome(TestHome::DIRECTORY_ONLY));
  QVERIFY(home->IsValid());
  // The larger message list keeps the lines that relayLogLines reads back through
  // GetLogMessageList.
  Log::log.SetLogMessageListSize(20000);
}

// A purchase payload is six ESC-terminated fields, the last two empty. The amount comes in minor
// units and is written with two decimals, for example 15050 → "150.50", 7 → "0.07" and 2147483647
// → "21474836.47".
void TestIngenico::requests_data() {
  QTest::addColumn<int>("amount");
  QTest::addColumn<QByteArray>("payload");
  QTest::newRow("150.50") << 15050
                          << QByteArray(
                                 "1\x1b"
                                 "1\x1b"
                                 "643\x1b"
                                 "150.50\x1b\x1b");
  QTest::newRow("1.00") << 100
                        << QByteArray(
                               "1\x1b"
                               "1\x1b"
                               "643\x1b"
                               "1.00\x1b\x1b");
  QTest::newRow("0.07") << 7
                        << QByteArray(
                               "1\x1b"
                               "1\x1b"
                               "643\x1b"
                               "0.07\x1b\x1b");
  QTest::newRow("large") << 2147483647
                         << QByteArray(
                                "1\x1b"
                                "1\x1b"
                                "643\x1b"
                                "21474836.47\x1b\x1b");
}

void TestIngenico::requests() {
  QFETCH(int, amount);
  QFETCH(QByteArray, payload);
  QCOMPARE(IngenicoProtocol::PurchaseRequest(amount), payload);
  // The service requests have the same layout, with two leading fields and three empty ones.
  QCOMPARE(IngenicoProtocol::ReconciliationRequest(), QByteArray("2\x1b"
                                                                 "1\x1b\x1b\x1b\x1b"));
  QCOMPARE(IngenicoProtocol::CashierMenuRequest(), QByteArray("2\x1b"
                                                              "2\x1b\x1b\x1b\x1b"));
  QCOMPARE(IngenicoProtocol::AdminMenuRequest(), QByteArray("3\x1b"
                                                            "5\x1b\x1b\x1b\x1b"));
  // The frame as it goes on the line.
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // The scenario ends the exchange at once, so only the bytes the terminal received matter and the
  // result is ignored.
  rig.sim.SetScenario([](TerminalDialogue& d) { d.End(); });
  rig.Start();
  rig.Purchase(amount);
  QVERIFY(rig.sim.Received().startsWith(QByteArray("\x01", 1) + char(payload.size() >> 8) +
                                        char(payload.size()) + payload));
}

void TestIngenico::purchaseFromPageScript() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.Start();
  QWebPage page;
  // The page reaches the driver as bankcard_processor. Its Result and Event signals connect to
  // JavaScript callbacks, and Purchase is called as a slot that returns a bool.
  page.mainFrame()->addToJavaScriptWindowObject(QStringLiteral("bankcard_processor"), rig.device.get());
  page.mainFrame()->evaluateJavaScript(QStringLiteral(
      "var results = [], messages = [];"
      "bankcard_processor.Result.connect(function (r) { results.push(r); });"
      "bankcard_processor.Event.connect(function (e, d) { messages.push(e + ': ' + d.text); });"
      "var started = bankcard_processor.Purchase(15050);"));
  QCOMPARE(page.mainFrame()->evaluateJavaScript(QStringLiteral("started")).toBool(), true);
  // The page is polled until one result has arrived, so the exchange runs on the driver's thread
  // while the test's event loop turns.
  QTRY_COMPARE_WITH_TIMEOUT(page.mainFrame()->evaluateJavaScript(QStringLiteral("results.length")).toInt(), 1,
                            20000);
  const QVariantMap result = page.mainFrame()->evaluateJavaScript(QStringLiteral("results[0]")).toMap();

  // The request as the terminal read it.
  QCOMPARE(rig.sim.Requests().size(), 1);
  QCOMPARE(rig.sim.Requests()[0].fields, Bytes({"1", "1", "643", "150.50", "", ""}));
  // The dialogue: every command answered as the table says.
  QCOMPARE(rig.ReplyTo("DEVICEOPEN:SOCKET"), QByteArray("OK:0"));
  QCOMPARE(rig.ReplyTo("IOCTL:0:300:0"), QByteArray("OK"));
  QCOMPARE(rig.ReplyTo("CONNECT:0:127.0.0.1:"), QByteArray("OK"));
  QCOMPARE(rig.ReplyTo("WRITE:0:"), QByteArray("OK"));
  QCOMPARE(rig.ReplyTo("DISCONNECT:0"), QByteArray("OK"));
  QCOMPARE(rig.ReplyTo("STATUS:"), QByteArray("OK"));
  QCOMPARE(rig.ReplyTo("ENDTR"), QByteArray("OK"));
  // The relayed bytes reach the bank and come back unchanged (zero bytes, colons, 0x01, ESC).
  QByteArray written, read;
  for (const auto& c : rig.sim.Commands()) {
    if (c.first.startsWith("WRITE:0:")) written += c.first.mid(8);
    if (c.first.startsWith("READ:0:") && c.second.startsWith("0:")) read += c.second.mid(2);
  }
  // The bank traffic holds NUL, colon and ESC, and it must still arrive whole, so the relay cannot
  // treat any of them as a separator.
  QVERIFY(written.contains('\0') && written.contains(':') && written.contains('\x1b'));
  QCOMPARE(rig.sim.Bank().Received(), written);
  QCOMPARE(read, rig.sim.Bank().Sent());
  // The socket was closed with the exchange.
  QVERIFY(rig.sim.Bank().WaitForClosed(1, 5000));

  QCOMPARE(result.value(QStringLiteral("amount")).toInt(), 15050);
  QCOMPARE(result.value(QStringLiteral("result")).toBool(), true);
  QCOMPARE(result.value(QStringLiteral("cheque")).toString(),
           Cheque({QStringLiteral("ОПЛАТА ПОКУПКИ"), QStringLiteral("Сумма: 150.50 руб."),
                   QStringLiteral("Карта: ************1234"),
                   QStringLiteral("ОДОБРЕНО, код авторизации 100001")}));
  // The map has exactly three keys (amount, result and cheque), so pages see nothing more from a
  // plain approved purchase.
  QCOMPARE(result.size(), 3);
  // The terminal's texts reached the page while the purchase ran.
  const QStringList messages =
      page.mainFrame()->evaluateJavaScript(QStringLiteral("messages")).toStringList();
  QVERIFY2(messages.contains(QStringLiteral("status: Приложите или вставьте карту")),
           qPrintable(messages.join(QLatin1Char('|'))));
  QVERIFY(messages.contains(QStringLiteral("status: Одобрено")));
}

void TestIngenico::outcomes_data() {
  // BankHost::Mode decides how the bank answers. With -1 the bank is stopped, so CONNECT reaches
  // no listener.
  QTest::addColumn<int>("bank");  // BankHost::Mode, or -1: no bank listening
  QTest::addColumn<bool>("approved");
  QTest::addColumn<QByteArray>("connect_reply");
  QTest::addColumn<QByteArray>("last_read_reply");
  QTest::addColumn<QString>("verdict");

  QTest::newRow("approve") << int(BankHost::APPROVE) << true << QByteArray("OK") << QByteArray("<none>")
                           << QStringLiteral("ОДОБРЕНО, код авторизации 100001");
  QTest::newRow("decline") << int(BankHost::DECLINE) << false << QByteArray("OK") << QByteArray("<none>")
                           << QStringLiteral("ОТКАЗ, код 05");
  // READ waits the socket's time-out (IOCTL 30 x 10 ms here) and answers the index and a colon.
  QTest::newRow("bank silent") << int(BankHost::SILENT) << false << QByteArray("OK") << QByteArray("0:")
                               << QStringLiteral("ОТКАЗ: банк не ответил");
  QTest::newRow("no bank") << -1 << false << QByteArray("ER") << QByteArray("<none>")
                           << QStringLiteral("ОТКАЗ: нет связи с банком");
}

void TestIngenico::outcomes() {
  QFETCH(int, bank);
  QFETCH(bool, approved);
  QFETCH(QByteArray, connect_reply);
  QFETCH(QByteArray, last_read_reply);
  QFETCH(QString, verdict);

  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // 30 ticks cut each READ to 300 ms, so the silent-bank row ends quickly.
  rig.sim.SetSocketTicks(30);
  if (bank < 0)
    rig.sim.Bank().Stop();
  else
    rig.sim.Bank().SetMode(BankHost::Mode(bank));
  rig.Start();
  const QVariantMap result = rig.Purchase(4200);
  // Waiting for the simulator to count the exchange makes its command log complete before ReplyTo
  // reads it.
  QVERIFY(rig.sim.WaitForExchanges(1, 5000));
  QCOMPARE(result.value(QStringLiteral("amount")).toInt(), 4200);
  QCOMPARE(result.value(QStringLiteral("result")).toBool(), approved);
  // The verdict must be a whole cheque line, with its '\n'.
  QVERIFY2(result.value(QStringLiteral("cheque")).toString().contains(verdict + QLatin1Char('\n')),
           qPrintable(result.value(QStringLiteral("cheque")).toString()));
  QCOMPARE(rig.ReplyTo("CONNECT:"), connect_reply);
  if (last_read_reply != "<none>") {
    QByteArray last;
    for (const auto& c : rig.sim.Commands())
      if (c.first.startsWith("READ:")) last = c.second;
    QCOMPARE(last, last_read_reply);
  }
  QCOMPARE(rig.ReplyTo("ENDTR"), QByteArray("OK"));
}

void TestIngenico::commandTable_data() {
  // Commands sent in one exchange after "DEVICEOPEN:SOCKET" (answered OK:0), and the replies.
  // $bank stands for the bank's port, $closed for a loopback port where nothing listens.
  QTest::addColumn<Bytes>("commands");
  // Each row runs in one exchange on socket 0, opened first. That is why a second DEVICEOPEN gets
  // index 1.
  QTest::addColumn<Bytes>("replies");

  QTest::newRow("second socket") << Bytes{"DEVICEOPEN:SOCKET"} << Bytes{"OK:1"};
  // IOCTL needs three fields and an index that is open: a missing field, index 1 or -1, or no
  // fields at all give ER.
  QTest::newRow("ioctl") << Bytes{"IOCTL:0:500:0", "IOCTL:0:500", "IOCTL:1:5:0", "IOCTL:-1:5:0", "IOCTL"}
                         << Bytes{"OK", "ER", "ER", "ER", "ER"};
  // CONNECT fails with ER when the port is missing, the index is not open, nothing listens on the
  // port, or the port is out of range (70000).
  QTest::newRow("connect") << Bytes{"CONNECT:0:127.0.0.1:$bank", "CONNECT:0:127.0.0.1",
                                    "CONNECT:3:127.0.0.1:$bank", "CONNECT:0:127.0.0.1:$closed",
                                    "CONNECT:0:127.0.0.1:70000"}
                           << Bytes{"OK", "ER", "ER", "ER", "ER"};
  // Disconnecting socket 0 a second time still answers OK.
  QTest::newRow("disconnect") << Bytes{"DISCONNECT:0", "DISCONNECT", "DISCONNECT:2", "DISCONNECT:0"}
                              << Bytes{"OK", "ER", "ER", "OK"};
  // An empty index or an index that is not open gives ER. Empty data after the index is a valid
  // write.
  QTest::newRow("write") << Bytes{"WRITE:0:abc", "WRITE:0", "WRITE::abc", "WRITE:9:abc", "WRITE:0:"}
                         << Bytes{"OK", "ER", "ER", "ER", "OK"};
  // A read length of 0 or a negative one gives ER. READ:0:10 on an idle bank connection times out
  // and answers "0:" with no data.
  QTest::newRow("read") << Bytes{"READ:0:0", "READ:7:10", "READ:0", "READ:0:10", "READ:0:-3"}
                        << Bytes{"ER", "ER", "ER", "0:", "ER"};
  // A field that is not a number counts as 0.
  QTest::newRow("text index") << Bytes{"READ:x:10", "IOCTL:zero:1:0"} << Bytes{"0:", "OK"};
  // Text commands are always answered OK, whatever their content. STORERC is answered OK even with
  // a code that is not a number; whether the code counts is checked in resultCodes.
  QTest::newRow("texts") << Bytes{"STATUS:\xc3\xee\xf2\xee\xe2", "WARNING:", "PRINT:x", "STORERC:0",
                                  "STORERC:abc"}
                         << Bytes{"OK", "OK", "OK", "OK", "OK"};
  // An unknown command answers OK, and an empty frame gets no reply. ENDTRX starts with ENDTR, so
  // the scenario sends it as its last command.
  QTest::newRow("others") << Bytes{"HELLO", "", "ENDTRX"} << Bytes{"OK", "<no reply>", "OK"};
}

void TestIngenico::commandTable() {
  QFETCH(Bytes, commands);
  QFETCH(Bytes, replies);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  const QByteArray bank_port = QByteArray::number(rig.sim.Bank().Port());
  const QByteArray closed_port = QByteArray::number(ClosedPort());
  Bytes got;
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    // If the first socket is not index 0 the scenario stops early, and the shorter got list fails
    // the comparison.
    if (d.OpenSocket() != 0) return;
    for (QByteArray c : commands) {
      c.replace("$bank", bank_port).replace("$closed", closed_port);
      // A command starting with ENDTR ends the exchange itself, so the scenario returns without
      // End.
      if (c.startsWith("ENDTR")) {
        got << d.Command(c);
        return;
      }
      if (c.isEmpty()) {
        // An empty frame gets no reply: the next reply belongs to the next frame.
        const QByteArray reply = d.SendRaw(QByteArray("\x01\x00\x00", 3), 300);
        got << (reply.isNull() ? QByteArray("<no reply>") : reply);
        continue;
      }
      got << d.Command(c);
    }
    d.End();
  });
  rig.Start();
  // A Result is reported even though the scenario never sends STORERC.
  QVERIFY(!rig.Purchase(100).isEmpty());
  QVERIFY(rig.sim.WaitForExchanges(1, 5000));
  QCOMPARE(got, replies);
}

void TestIngenico::twoSocketsAndNextExchange() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // In MIRROR mode the bank echoes each connection's bytes back on that connection.
  rig.sim.Bank().SetMode(BankHost::MIRROR);
  const int port = rig.sim.Bank().Port();
  QList<int> indexes;
  Bytes echoes;
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    const int a = d.OpenSocket(), b = d.OpenSocket();
    indexes << a << b;
    // The second socket connects through "localhost", so the host name is resolved as well as
    // taken literally.
    if (d.Connect(a, "127.0.0.1", port) && d.Connect(b, "localhost", port)) {
      // The writes go b then a and the reads a then b, so the echoes show that each index keeps
      // its own connection.
      d.Write(b, "to b");
      d.Write(a, "to a");
      echoes << d.Read(a, 100) << d.Read(b, 100);
    }
    d.End();  // no DISCONNECT: the exchange's end closes both
  });
  rig.Start();
  rig.Purchase(100);
  QVERIFY(rig.sim.WaitForExchanges(1, 5000));
  QCOMPARE(indexes, QList<int>({0, 1}));
  QCOMPARE(echoes, Bytes({"to a", "to b"}));
  // Both bank connections close even though no DISCONNECT was sent.
  QVERIFY(rig.sim.Bank().WaitForClosed(2, 5000));
  QCOMPARE(rig.sim.Bank().OpenConnections(), 0);
  // The next exchange starts with an empty table.
  rig.Purchase(100);
  QVERIFY(rig.sim.WaitForExchanges(2, 5000));
  QCOMPARE(indexes, QList<int>({0, 1, 0, 1}));
}

void TestIngenico::frames_data() {
  // raw is what the terminal sends as is, reply is the driver's answer (null if none), and
  // ends_exchange marks rows where the driver gives up on the exchange.
  QTest::addColumn<QByteArray>("raw");
  QTest::addColumn<QByteArray>("reply");
  QTest::addColumn<bool>("ends_exchange");

  // 0x55 comes before the frame header 0x01, and the frame that follows carries "OK", an unknown
  // command answered OK.
  QTest::newRow("stray byte before a frame")
      << QByteArray("\x55\x01\x00\x02OK", 6) << QByteArray("OK") << false;
  QTest::newRow("several stray bytes")
      << QByteArray("\xff\x00\x1b\x01\x00\x05PRINT", 11) << QByteArray("OK") << false;
  // The empty frame gets no reply. The READ:0:0 after it is answered ER, like a zero-length read
  // in commandTable.
  QTest::newRow("empty frame, then a frame")
      << QByteArray("\x01\x00\x00\x01\x00\x07READ:0:0", 13) << QByteArray("ER") << false;
  // The length promises more than comes: the driver gives up after the frame time-out.
  QTest::newRow("truncated frame") << QByteArray("\x01\x01\x00STATUS", 9) << QByteArray() << true;
  // Only two of the three header bytes arrive.
  QTest::newRow("header cut short") << QByteArray("\x01\x00", 2) << QByteArray() << true;
}

void TestIngenico::frames() {
  QFETCH(QByteArray, raw);
  QFETCH(QByteArray, reply);
  QFETCH(bool, ends_exchange);
  Ingenico::Timing timing = FastTiming();
  // A 300 ms frame time-out lets the truncated rows end quickly.
  timing.frame_timeout_msec = 300;
  Rig rig(home->Path());
  QVERIFY(rig.Open(timing));
  QByteArray got;
  QByteArray after;
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    got = d.SendRaw(raw, 2000);
    // End is sent only after an answered frame. In the other rows the driver's own time-out ends
    // the exchange.
    if (!ends_exchange && !got.isNull()) after = d.End();
  });
  LogTail log;
  rig.Start();
  const QVariantMap result = rig.Purchase(100);
  QVERIFY(rig.sim.WaitForExchanges(1, 5000));
  QCOMPARE(got, reply);
  QCOMPARE(result.value(QStringLiteral("result")).toBool(), false);  // no STORERC
  if (!ends_exchange) QCOMPARE(after, QByteArray("OK"));
  // The driver logs the stray byte in hex and goes on reading for a frame header.
  if (raw.startsWith('\x55')) QVERIFY(log.Contains(QStringLiteral("Invalid response 55 , skip")));
}

void TestIngenico::resultCodes_data() {
  QTest::addColumn<Bytes>("commands");
  QTest::addColumn<bool>("approved");
  QTest::addColumn<QString>("cheque");

  // The last STORERC decides, so "0 then 5" declines and "5 then 0" approves. Cheques are empty
  // because these rows send no PRINT.
  QTest::newRow("code 0") << Bytes{"STORERC:0"} << true << QString();
  QTest::newRow("no code") << Bytes{} << false << QString();
  QTest::newRow("code 5") << Bytes{"STORERC:5"} << false << QString();
  QTest::newRow("0 then 5") << Bytes{"STORERC:0", "STORERC:5"} << false << QString();
  QTest::newRow("5 then 0") << Bytes{"STORERC:5", "STORERC:0"} << true << QString();
  // A code nobody can read never approves.
  QTest::newRow("text code") << Bytes{"STORERC:abc"} << false << QString();
  QTest::newRow("empty code") << Bytes{"STORERC:"} << false << QString();
  // Texts, an empty code, "-0", and 4294967296 (2^32) all count as unreadable and decline.
  QTest::newRow("negative code") << Bytes{"STORERC:-0"} << false << QString();
  QTest::newRow("overflowing code") << Bytes{"STORERC:4294967296"} << false << QString();
  // An unreadable code after a 0 replaces the 0 and declines.
  QTest::newRow("0 then unreadable") << Bytes{"STORERC:0", "STORERC:x"} << false << QString();
  // PRINT texts are decoded from the terminal's code page into cheque lines, and an empty PRINT
  // gives an empty line.
  QTest::newRow("cp1251 lines") << Bytes{"PRINT:\xd7\xc5\xca", "PRINT:", "PRINT:\xd1\xf3\xec\xec\xe0: 1.00",
                                         "STORERC:0"}
                                << true << QStringLiteral("ЧЕК\n\nСумма: 1.00\n");
}

void TestIngenico::resultCodes() {
  QFETCH(Bytes, commands);
  QFETCH(bool, approved);
  QFETCH(QString, cheque);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    for (const QByteArray& c : commands) d.Command(c);
    d.End();
  });
  rig.Start();
  const QVariantMap result = rig.Purchase(100);
  QCOMPARE(result.value(QStringLiteral("result")).toBool(), approved);
  QCOMPARE(result.value(QStringLiteral("cheque")).toString(), cheque);
}

// What the page hears and what is recorded, for the ends an exchange can have. "silence": the
// terminal says no more (a lost line) before "ENDTR".
void TestIngenico::purchaseRecords_data() {
  QTest::addColumn<Bytes>("commands");
  QTest::addColumn<bool>("ends");
  QTest::addColumn<bool>("approved");
  QTest::addColumn<bool>("uncertain");

  QTest::newRow("approved") << Bytes{"PRINT:OK", "STORERC:0"} << true << true << false;
  QTest::newRow("declined") << Bytes{"PRINT:NO", "STORERC:5"} << true << false << false;
  // "Silence" rows return from the scenario without End, so the driver waits out the 500 ms frame
  // time-out. An approval left that way comes out not approved but uncertain.
  QTest::newRow("approved, then silence") << Bytes{"PRINT:OK", "STORERC:0"} << false << false << true;
  QTest::newRow("declined, then silence") << Bytes{"STORERC:5"} << false << false << false;
  QTest::newRow("no code, then silence") << Bytes{"PRINT:OK"} << false << false << false;
}

void TestIngenico::purchaseRecords() {
  QFETCH(Bytes, commands);
  QFETCH(bool, ends);
  QFETCH(bool, approved);
  QFETCH(bool, uncertain);
  Ingenico::Timing timing = FastTiming();
  // 500 ms is how long the silent rows wait before the exchange is treated as lost.
  timing.frame_timeout_msec = 500;
  Rig rig(home->Path());
  QVERIFY(rig.Open(timing));
  MemoryLedger ledger;
  rig.device->SetLedger(&ledger);
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    for (const QByteArray& c : commands) d.Command(c);
    if (ends) d.End();
  });
  // The record is there before anyone hears the result.
  int recorded_at_result = -1;
  // A direct connection runs the lambda on the emitting thread at the moment of emission. It
  // therefore counts the ledger exactly as it stands when Result goes out.
  QObject::connect(
      rig.device.get(), &Ingenico::Result, rig.device.get(),
      [&](const QVariantMap&) { recorded_at_result = ledger.Purchases().size(); }, Qt::DirectConnection);
  rig.Start();
  const QVariantMap result = rig.Purchase(4200);
  QCOMPARE(result.value(QStringLiteral("amount")).toInt(), 4200);
  QCOMPARE(result.value(QStringLiteral("result")).toBool(), approved);
  QCOMPARE(result.value(QStringLiteral("uncertain")).toBool(), uncertain);
  // Pages that know nothing of these keys see the map they always saw.
  QCOMPARE(result.contains(QStringLiteral("uncertain")), uncertain);
  const CardPurchaseList records = ledger.Purchases();
  if (!approved && !uncertain) {
    // No debt: nothing recorded, or an approval that the exchange took back, not listed.
    QVERIFY(ledger.Unsettled(QString()).isEmpty());
    QVERIFY(!result.contains(QStringLiteral("purchase_id")));
    QCOMPARE(rig.device->GetState().toMap().value(QStringLiteral("unsettled_purchases")).toInt(), 0);
    return;
  }
  QCOMPARE(recorded_at_result, 1);
  QCOMPARE(records.size(), 1);
  // purchase_id ties the page's result to the ledger record, which is the first one with id 1.
  QCOMPARE(result.value(QStringLiteral("purchase_id")).toLongLong(), records[0].id);
  QCOMPARE(records[0].amount, 4200);
  QCOMPARE(records[0].device_uid, QStringLiteral("ingenico:0"));
  QCOMPARE(records[0].approved, approved);
  QCOMPARE(records[0].uncertain, uncertain);
  QCOMPARE(records[0].code, 0);
  // The cheque comes from the single "PRINT:OK".
  QCOMPARE(records[0].cheque, QStringLiteral("OK\n"));
  QVERIFY(records[0].time > 0);
  // Until a receipt settles it, the published state warns of it.
  const QVariantMap state = rig.device->GetState().toMap();
  QCOMPARE(state.value(QStringLiteral("unsettled_purchases")).toInt(), 1);
  QCOMPARE(state.value(QStringLiteral("warning")).toString(),
           QString::fromLatin1(BankCardProcessorDevice::kWarningUnsettled));
}

// The terminal may finish the charge as soon as it has the bank's approval: the purchase is on
// disk before the terminal hears the answer to its result code, and the end of the exchange then
// completes that one record (a kill in between leaves it listed as uncertain, never unrecorded).
void TestIngenico::approvalOnDiskBeforeTheTerminalHearsOk() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  MemoryLedger ledger;
  rig.device->SetLedger(&ledger);
  // The scenario runs on the simulator's thread, so its copy of the ledger is handed to the test
  // thread under this mutex.
  std::mutex at_ok_mutex;  // the simulator's thread writes it
  CardPurchaseList at_ok_seen;
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    d.Print(QStringLiteral("ОДОБРЕНО"));
    d.StoreRc(0);
    // StoreRc has returned with the driver's reply. At this point the driver must already have
    // recorded the purchase as uncertain, and not yet as approved.
    const CardPurchaseList now = ledger.Purchases();  // the terminal has its "OK" now
    {
      std::lock_guard<std::mutex> lock(at_ok_mutex);
      at_ok_seen = now;
    }
    d.End();
  });
  rig.Start();
  const QVariantMap result = rig.Purchase(4200);
  CardPurchaseList at_ok;
  {
    std::lock_guard<std::mutex> lock(at_ok_mutex);
    at_ok = at_ok_seen;
  }
  QCOMPARE(at_ok.size(), 1);
  QCOMPARE(at_ok[0].amount, 4200);
  QVERIFY(at_ok[0].uncertain);
  QVERIFY(!at_ok[0].approved);
  QVERIFY(result.value(QStringLiteral("result")).toBool());
  const CardPurchaseList records = ledger.Purchases();
  QCOMPARE(records.size(), 1);
  // The end of the exchange updates that same record, with the same id, to approved and not
  // uncertain, and sets its cheque.
  QCOMPARE(records[0].id, at_ok[0].id);
  QCOMPARE(result.value(QStringLiteral("purchase_id")).toLongLong(), records[0].id);
  QVERIFY(records[0].approved);
  QVERIFY(!records[0].uncertain);
  QCOMPARE(records[0].cheque, QStringLiteral("ОДОБРЕНО\n"));
}

void TestIngenico::amountsAndBusy() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // entered tells the test the scenario is inside the exchange. release holds the scenario there
  // until the test has checked the busy state.
  QSemaphore entered, release;
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    d.Status(QStringLiteral("Ждём"));
    entered.release();
    release.acquire();
    d.StoreRc(0);
    d.End();
  });
  rig.Start();
  // Amounts that can never be charged are refused at once.
  QCOMPARE(rig.device->StartPurchase(0), false);
  QCOMPARE(rig.device->StartPurchase(-500), false);
  // A fractional amount or a text that is not a number is refused. A numeric string such as "150"
  // is taken as 150 minor units.
  QCOMPARE(rig.device->Purchase(QVariant(12.5)).toBool(), false);
  QCOMPARE(rig.device->Purchase(QVariant(QStringLiteral("abc"))).toBool(), false);

  ThreadSpy spy(rig.device.get(), &Ingenico::Result);
  QCOMPARE(rig.device->Purchase(QVariant(QStringLiteral("150"))).toBool(), true);
  QVERIFY(entered.tryAcquire(1, 10000));
  QVERIFY(rig.device->IsBusy());
  // While an exchange runs, a new purchase is refused rather than queued.
  QCOMPARE(rig.device->StartPurchase(200), false);
  release.release();
  QVERIFY(spy.wait(10000));
  QCOMPARE(spy.takeFirst().at(0).toMap().value(QStringLiteral("amount")).toInt(), 150);
  QTRY_VERIFY(!rig.device->IsBusy());
  // Only the one purchase ever reached the terminal.
  QCOMPARE(rig.sim.Requests().size(), 1);
}

void TestIngenico::laterAmountReplacesEarlier() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  ThreadSpy spy(rig.device.get(), &Ingenico::Result);
  // Before the loop runs both are taken; the later one is the purchase.
  QCOMPARE(rig.device->StartPurchase(100), true);
  QCOMPARE(rig.device->StartPurchase(250), true);
  rig.Start();
  QVERIFY(spy.wait(10000));
  QVERIFY(rig.sim.WaitForExchanges(1, 5000));
  // The pause leaves the loop time to start any second exchange, which would show up in the counts
  // below.
  WaitSomePasses();
  QCOMPARE(spy.size(), 1);
  QCOMPARE(spy.at(0).at(0).toMap().value(QStringLiteral("amount")).toInt(), 250);
  QCOMPARE(rig.sim.Requests().size(), 1);
  QCOMPARE(rig.sim.Requests()[0].amount_text, QByteArray("2.50"));
}

void TestIngenico::reconciliationRepeatsUntilDone() {
  Ingenico::Timing timing = FastTiming();
  timing.frame_timeout_msec = 300;  // a failed reconciliation ends without ENDTR
  Rig rig(home->Path());
  QVERIFY(rig.Open(timing));
  rig.sim.Bank().SetMode(BankHost::DECLINE);
  rig.Start();
  // Results and ServiceResults are spied on separately, so a reconciliation must not show up as a
  // purchase Result.
  ThreadSpy results(rig.device.get(), &Ingenico::Result);
  ThreadSpy outcomes(rig.device.get(), &Ingenico::ServiceResult);
  rig.device->StartReconciliation();
  // While the bank declines, the reconciliation runs again. Two exchanges prove it repeats before
  // the bank is switched to approve.
  QVERIFY(rig.sim.WaitForExchanges(2, 10000));
  rig.sim.Bank().SetMode(BankHost::APPROVE);
  const int before = rig.sim.ExchangeCount();
  // Commands holds the last exchange's commands, so this waits for an exchange that ends with
  // ENDTR.
  QTRY_VERIFY_WITH_TIMEOUT(rig.sim.Commands().last().first == "ENDTR", 10000);
  QVERIFY(rig.sim.WaitForExchanges(before + 1, 5000));
  // After a reconciliation that ended with ENDTR no more are asked for.
  const int done = rig.sim.ExchangeCount();
  QVERIFY(done > before);
  // After that finished reconciliation, the pause must bring no further exchange.
  WaitSomePasses();
  QCOMPARE(rig.sim.ExchangeCount(), done);
  for (const TerminalRequest& r : rig.sim.Requests()) QCOMPARE(r.operation, TerminalRequest::RECONCILIATION);
  QCOMPARE(results.size(), 0);  // only purchases are reported to the page
  // The operator hears of the first failed attempt once, then of the completed one with its slip.
  QTRY_COMPARE(outcomes.size(), 2);
  const QVariantMap failed = outcomes.at(0).at(0).toMap();
  QCOMPARE(failed.value(QStringLiteral("operation")).toString(), QStringLiteral("reconciliation"));
  QCOMPARE(failed.value(QStringLiteral("result")).toBool(), false);
  const QVariantMap done_outcome = outcomes.at(1).at(0).toMap();
  QCOMPARE(done_outcome.value(QStringLiteral("result")).toBool(), true);
  QCOMPARE(done_outcome.value(QStringLiteral("code")).toInt(), 0);
  QCOMPARE(done_outcome.value(QStringLiteral("cheque")).toString(),
           QStringLiteral("СВЕРКА ИТОГОВ\nИтоги совпали\n"));
}

void TestIngenico::menus_data() {
  QTest::addColumn<bool>("admin");
  QTest::addColumn<bool>("cashier");
  QTest::addColumn<int>("operation");
  QTest::newRow("administrator") << true << false << int(TerminalRequest::ADMIN_MENU);
  QTest::newRow("cashier") << false << true << int(TerminalRequest::CASHIER_MENU);
  // When both menus are asked for before the loop runs, only the administrator menu is run.
  QTest::newRow("both: administrator only") << true << true << int(TerminalRequest::ADMIN_MENU);
}

void TestIngenico::menus() {
  QFETCH(bool, admin);
  QFETCH(bool, cashier);
  QFETCH(int, operation);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  if (admin) rig.device->AdminMenu();
  if (cashier) rig.device->CashierMenu();
  rig.Start();
  QVERIFY(rig.sim.WaitForExchanges(1, 10000));
  WaitSomePasses();
  // A single request shows that the other menu was dropped, not run after the first.
  QCOMPARE(rig.sim.Requests().size(), 1);
  QCOMPARE(int(rig.sim.Requests()[0].operation), operation);
  QCOMPARE(rig.ReplyTo("ENDTR"), QByteArray("OK"));
}

void TestIngenico::stopEndsExchangeAndClosesSockets() {
  Ingenico::Timing timing = FastTiming();
  // The 60 s time-outs on both sides mean only Stop can end the exchange within the test's waits.
  timing.socket_timeout_msec = 60000;
  timing.frame_timeout_msec = 60000;
  Rig rig(home->Path());
  QVERIFY(rig.Open(timing));
  rig.sim.Bank().SetMode(BankHost::SILENT);
  rig.sim.SetSocketTicks(6000);  // 60 s for each READ
  // The simulator also waits 120 s for replies, so it does not end the exchange from its side.
  rig.sim.SetReplyTimeout(120000);
  ThreadSpy spy(rig.device.get(), &Ingenico::Result);
  rig.Start();
  QVERIFY(rig.device->StartPurchase(100));
  // Bytes at the bank mean the driver is past CONNECT and WRITE and is relaying.
  QTRY_VERIFY_WITH_TIMEOUT(rig.sim.Bank().Received().size() > 0, 10000);
  // The driver now waits in READ for a bank that never answers; Stop ends it at once.
  QVERIFY(rig.device->Stop(3000));
  QVERIFY(rig.sim.Bank().WaitForClosed(1, 5000));
  QTRY_COMPARE(spy.size(), 1);
  QCOMPARE(spy.at(0).at(0).toMap().value(QStringLiteral("result")).toBool(), false);
  QVERIFY(!rig.device->IsBusy());
}

void TestIngenico::probe_data() {
  QTest::addColumn<bool>("terminal_answers");
  QTest::newRow("terminal") << true;
  QTest::newRow("silence") << false;
}

void TestIngenico::probe() {
  QFETCH(bool, terminal_answers);
  Ingenico::Timing timing = FastTiming();
  timing.frame_timeout_msec = 300;
  Rig rig(home->Path());
  QVERIFY(rig.Open(timing));
  // An empty scenario reads the request and answers nothing, so Probe runs into the 300 ms frame
  // time-out.
  if (!terminal_answers) rig.sim.SetScenario([](TerminalDialogue&) {});
  PortSettings settings = rig.device->GetRecommendedSettings();
  // Probe works on the rig's port directly, without starting the driver. It sends one purchase
  // request for 0.00 and is true only if the terminal answers.
  QCOMPARE(rig.device->Probe(rig.port.get(), settings), terminal_answers);
  // The settings passed in must come back unchanged.
  QCOMPARE(settings, rig.device->GetRecommendedSettings());
  QCOMPARE(rig.sim.Requests().size(), 1);
  QCOMPARE(rig.sim.Requests()[0].amount_text, QByteArray("0.00"));
  // Probe closes the port it opened before it returns.
  QVERIFY(!rig.port->IsOpen());
}

void TestIngenico::readiness() {
  Ingenico::Timing timing = FastTiming();
  timing.frame_timeout_msec = 300;
  Rig rig(home->Path());
  QVERIFY(rig.Open(timing));
  QCOMPARE(rig.device->IsReady(), false);  // no loop yet
  rig.Start();
  QTRY_VERIFY(rig.device->IsReady());
  QCOMPARE(rig.device->GetState().toMap().value(QStringLiteral("ready")).toBool(), true);
  // A terminal that does not answer makes the device not ready until it answers again.
  rig.sim.SetScenario([](TerminalDialogue&) {});
  rig.Purchase(100);
  QCOMPARE(rig.device->IsReady(), false);
  QVERIFY(rig.device->HasError(QStringLiteral("error_connect")));
  // A null scenario brings back the simulator's default dialogue, and with it approvals and
  // readiness.
  rig.sim.SetScenario(nullptr);
  QCOMPARE(rig.Purchase(100).value(QStringLiteral("result")).toBool(), true);
  QCOMPARE(rig.device->IsReady(), true);
  // A port that cannot be opened.
  Ingenico nowhere(QStringLiteral("ingenico:1"));
  Port missing(home->Path() + QStringLiteral("/missing"));
  // A port path with nothing behind it cannot be opened. Once the driver thread has finished, the
  // driver reports not ready.
  nowhere.Start(&missing, nowhere.GetRecommendedSettings(), QVariantMap());
  QVERIFY(nowhere.WaitForThread(5000));
  QCOMPARE(nowhere.IsReady(), false);
}

void TestIngenico::terminalUnplugged_data() {
  QTest::addColumn<bool>("mid_exchange");  // the line goes while a purchase talks to the bank
  QTest::newRow("idle") << false;
  QTest::newRow("during a purchase") << true;
}

void TestIngenico::terminalUnplugged() {
  QFETCH(bool, mid_exchange);
  Ingenico::Timing timing = FastTiming();
  timing.socket_timeout_msec = 300;
  Rig rig(home->Path());
  QVERIFY(rig.Open(timing));
  // A 20 ms reconnect interval lets the driver notice the terminal again soon after the link comes
  // back.
  rig.device->SetReconnectIntervalMsec(20);
  ThreadSpy results(rig.device.get(), &Ingenico::Result);
  rig.Start();
  QTRY_VERIFY(rig.device->IsReady());
  // The connection error is expected as a latched error, so it stays in the error set until the
  // terminal is back.
  const Device::Error gone(QString::fromLatin1(Device::kErrorConnect), Device::Error::DEVICE_ERROR_LATCHED);

  if (mid_exchange) {
    // The simulator gives up 1.5 s after the line goes. The bank stays silent, so the purchase is
    // still waiting on the relay when the pty closes.
    rig.sim.SetReplyTimeout(1500);
    rig.sim.Bank().SetMode(BankHost::SILENT);
    QVERIFY(rig.device->StartPurchase(500));
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.Bank().Received().size() > 0, 10000);
  }
  // Closing the pty stands for unplugging the terminal.
  rig.sim.ClosePty();
  QTRY_VERIFY(rig.device->GetErrorSet().contains(gone));
  QVERIFY(!rig.device->IsReady());
  if (mid_exchange) {
    // The cut exchange fails, and its bank connection is closed.
    QTRY_COMPARE(results.size(), 1);
    QCOMPARE(results.at(0).at(0).toMap().value(QStringLiteral("amount")).toInt(), 500);
    QCOMPARE(results.at(0).at(0).toMap().value(QStringLiteral("result")).toBool(), false);
    QVERIFY(rig.sim.Bank().WaitForClosed(1, 5000));
    rig.sim.Bank().SetMode(BankHost::APPROVE);
    // The terminal's side of the cut exchange gives up before it is plugged in again.
    QVERIFY(rig.sim.WaitForExchanges(1, 10000));
  }
  // No purchase is taken while the terminal is away.
  QVERIFY(!rig.device->StartPurchase(700));
  QVERIFY(!rig.device->IsBusy());

  // Plugged in again at the same link: ready again, and the next purchase goes through.
  QVERIFY(rig.sim.Start(rig.link));
  QTRY_VERIFY(!rig.device->GetErrorSet().contains(gone));
  QTRY_VERIFY(rig.device->IsReady());
  const QVariantMap result = rig.Purchase(700);
  QCOMPARE(result.value(QStringLiteral("amount")).toInt(), 700);
  QCOMPARE(result.value(QStringLiteral("result")).toBool(), true);
  // The failed purchase from the cut exchange, if there was one, plus this approved one.
  QCOMPARE(results.size(), mid_exchange ? 2 : 1);
}

void TestIngenico::allowedHostsParameter_data() {
  // allowed_hosts is given as one text, as a list, or not at all.
  QTest::addColumn<QVariant>("allowed");  // $bank: the bank's port
  QTest::addColumn<QByteArray>("connect_reply");
  QTest::addColumn<bool>("unlimited_warning");  // the start warns that any host is reachable
  QTest::newRow("not set") << QVariant() << QByteArray("OK") << true;
  // An entry without a port matches nothing, so the value counts as unset: connections stay
  // unlimited, with the same start-up warning.
  QTest::newRow("nothing readable") << QVariant(QStringLiteral("bank.example")) << QByteArray("OK") << true;
  QTest::newRow("the bank") << QVariant(QStringLiteral("127.0.0.1:$bank")) << QByteArray("OK") << false;
  QTest::newRow("list with the bank")
      << QVariant(QVariantList{QStringLiteral("10.0.0.1:443"), QStringLiteral("127.0.0.1:$bank")})
      << QByteArray("OK") << false;
  // One text may hold several host:port entries separated by commas.
  QTest::newRow("several in one text")
      << QVariant(QStringLiteral("10.0.0.1:443, 127.0.0.1:$bank")) << QByteArray("OK") << false;
  QTest::newRow("other port") << QVariant(QStringLiteral("127.0.0.1:1")) << QByteArray("ER") << false;
  QTest::newRow("other host") << QVariant(QStringLiteral("localhost:$bank")) << QByteArray("ER") << false;
}

void TestIngenico::allowedHostsParameter() {
  QFETCH(QVariant, allowed);
  QFETCH(QByteArray, connect_reply);
  QFETCH(bool, unlimited_warning);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVariantMap params;
  if (allowed.isValid()) {
    const QString bank = QString::number(rig.sim.Bank().Port());
    // A list value stays a list, so both forms of the parameter reach the driver.
    if (allowed.type() == QVariant::List) {
      QVariantList list;
      for (const QVariant& v : allowed.toList()) list << v.toString().replace(QStringLiteral("$bank"), bank);
      params.insert(QStringLiteral("allowed_hosts"), list);
    } else {
      params.insert(QStringLiteral("allowed_hosts"),
                    allowed.toString().replace(QStringLiteral("$bank"), bank));
    }
  }
  LogTail log;
  rig.Start(params);
  rig.Purchase(100);
  QCOMPARE(rig.ReplyTo("CONNECT:"), connect_reply);
  // A refused CONNECT never reaches the bank, and the refusal is logged with "not in
  // allowed_hosts".
  QCOMPARE(rig.sim.Bank().ConnectionCount(), connect_reply == "OK" ? 1 : 0);
  QCOMPARE(log.Contains(QStringLiteral("not in allowed_hosts")), connect_reply == "ER");
  QCOMPARE(log.Contains(QStringLiteral("the terminal may connect to any host"), QtWarningMsg),
           unlimited_warning);
}

void TestIngenico::socketsPastTheCapRefused() {
  // A terminal that asks for socket after socket gets "ER" past the cap, and the workstation's
  // descriptors grow by the capped sockets at most (each also has the bank's end in this process).
  const int cap = 4, asked = 12;
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  Ingenico::Limits limits;
  limits.max_sockets = cap;
  rig.device->SetLimits(limits);
  const int port = rig.sim.Bank().Port();
  Bytes open_replies, connect_replies;
  int descriptors_before = 0, descriptors_after = 0;
  // The count of /proc/self/fd is this process's open descriptors. It is read on the simulator's
  // thread, inside the exchange, before and after the socket requests.
  const auto descriptors = [] {
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)
        .size();
  };
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    descriptors_before = descriptors();
    for (int i = 0; i < asked; ++i) {
      // Socket i is connected right after it is asked for. For i ≥ cap the open is refused, so the
      // CONNECT names an index that is not open and gets ER.
      open_replies << d.Command("DEVICEOPEN:SOCKET");
      connect_replies << d.Command("CONNECT:" + QByteArray::number(i) +
                                   ":127.0.0.1:" + QByteArray::number(port));
    }
    descriptors_after = descriptors();
    d.StoreRc(0);
    d.End();
  });
  LogTail log;
  rig.Start();
  QCOMPARE(rig.Purchase(100).value(QStringLiteral("result")).toBool(), true);
  QVERIFY(rig.sim.WaitForExchanges(1, 5000));
  Bytes expected_open, expected_connect;
  for (int i = 0; i < asked; ++i) {
    // With a cap of 4, indexes 0..3 open and connect, and requests 4..11 are refused.
    expected_open << (i < cap ? "OK:" + QByteArray::number(i) : QByteArray("ER"));
    expected_connect << (i < cap ? QByteArray("OK") : QByteArray("ER"));
  }
  QCOMPARE(open_replies, expected_open);
  QCOMPARE(connect_replies, expected_connect);
  QCOMPARE(rig.sim.Bank().ConnectionCount(), cap);
  // Each capped socket adds at most two descriptors: the driver's end and the bank host's end in
  // this same process. So 4 sockets allow 8.
  QVERIFY2(descriptors_after - descriptors_before <= 2 * cap,
           qPrintable(QStringLiteral("%1 -> %2").arg(descriptors_before).arg(descriptors_after)));
  QCOMPARE(log.Contains(QStringLiteral("socket refused"), QtWarningMsg), true);
  int refusals = 0;
  // The refusal warning is counted only in lines logged under "ingenico:0".
  for (const LogLine& line : log.Lines(QStringLiteral("ingenico:0")))
    if (line.text.contains(QLatin1String("socket refused"))) ++refusals;
  QCOMPARE(refusals, 1);  // once per exchange, not once per request
  // The exchange's end closes them all; the next exchange has the whole table again.
  QVERIFY(rig.sim.Bank().WaitForClosed(cap, 5000));
  // A second exchange opens cap sockets again and must get indexes 0..3, so the table was emptied
  // when the first exchange ended.
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    open_replies.clear();
    for (int i = 0; i < cap; ++i) open_replies << d.Command("DEVICEOPEN:SOCKET");
    d.End();
  });
  rig.Purchase(100);
  QVERIFY(rig.sim.WaitForExchanges(2, 5000));
  QCOMPARE(open_replies, expected_open.mid(0, cap));
}

void TestIngenico::chequeIsBounded_data() {
  QTest::addColumn<int>("max_chars");
  QTest::addColumn<QStringList>("lines");
  QTest::addColumn<QString>("cheque");
  QTest::addColumn<bool>("warned");
  const QStringList three{"abc", "def", "ghi"};
  // Every '\n' counts toward the cap: "abc\ndef\nghi\n" is exactly 12 characters.
  QTest::newRow("under the cap") << 100 << three << "abc\ndef\nghi\n" << false;
  QTest::newRow("exactly the cap") << 12 << three << "abc\ndef\nghi\n" << false;
  // With a cap of 6, "abc\n" takes 4 and "d" takes 1, and the closing '\n' makes 6, so everything
  // after is dropped.
  QTest::newRow("cut inside a line") << 6 << QStringList{"abc", "def"} << "abc\nd\n" << true;
  QTest::newRow("later lines dropped") << 6 << three << "abc\nd\n" << true;
  // With a cap of 4, "abc\n" fills it exactly, and the later lines are dropped with a warning.
  QTest::newRow("cut at a line end") << 4 << three << "abc\n" << true;
  QTest::newRow("Cyrillic, one character a byte")
      << 5 << QStringList{QStringLiteral("ОДОБРЕНО")} << QStringLiteral("ОДОБ\n") << true;
}

void TestIngenico::chequeIsBounded() {
  QFETCH(int, max_chars);
  QFETCH(QStringList, lines);
  QFETCH(QString, cheque);
  QFETCH(bool, warned);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  Ingenico::Limits limits;
  limits.max_cheque_chars = max_chars;
  rig.device->SetLimits(limits);
  Bytes replies;
  rig.sim.SetScenario([&](TerminalDialogue& d) {
    // Every PRINT is answered, even the ones past the cap.
    for (const QString& line : lines) replies << d.Print(line);
    d.StoreRc(0);
    d.End();
  });
  LogTail log;
  rig.Start();
  const QVariantMap result = rig.Purchase(100);
  // The purchase itself is not touched: approved, with the cheque as far as it was kept.
  QCOMPARE(result.value(QStringLiteral("result")).toBool(), true);
  QCOMPARE(result.value(QStringLiteral("cheque")).toString(), cheque);
  // The scenario (the simulator's thread) is over once the exchange is counted.
  QVERIFY(rig.sim.WaitForExchanges(1, 5000));
  QCOMPARE(replies.size(), lines.size());
  QCOMPARE(replies.count("OK"), lines.size());
  int warnings = 0;
  for (const LogLine& line : log.Lines(QStringLiteral("ingenico:0")))
    if (line.type == QtWarningMsg && line.text.contains(QLatin1String("the rest is dropped"))) ++warnings;
  // Cutting the cheque logs one warning, however many lines are dropped.
  QCOMPARE(warnings, warned ? 1 : 0);
}

// The frames' log lines are made without a debug stream; they must read exactly as one writes
// the shown payload.
void TestIngenico::payloadInLogLine_data() {
  QTest::addColumn<QByteArray>("payload");
  QByteArray every;
  // Byte values 1 to 255, each once.
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  QTest::newRow("every byte but zero") << every;
  QTest::newRow("request") << IngenicoProtocol::PurchaseRequest(15050);
  QTest::newRow("quotes, backslash, controls") << QByteArray(
      "PRINT:\"a\\b\"\t\r\n\b\f\x7f\xad\xa0"
      "end");
  // The payload has a zero byte inside. The name says the shown text stops there, but the check
  // only compares the two renderings.
  QTest::newRow("cut at zero") << QByteArray("0:ab\0cd", 7);
  QTest::newRow("empty") << QByteArray();
  // Two lengths, one on each side of 256.
  QTest::newRow("256 bytes") << QByteArray(256, 'x');
  QTest::newRow("257 bytes") << QByteArray(257, 'x');
  QTest::newRow("relayed block") << QByteArray("WRITE:0:") + every + every;
  // The terminal's texts are Windows-1251.
  QTest::newRow("status, every byte") << QByteArray("STATUS:") + every;
  QTest::newRow("print, every byte") << QByteArray("PRINT:") + every;
  QTest::newRow("warning") << QByteArray("WARNING:\xcd\xe5\xf2 \xf1\xe2\xff\xe7\xe8");
}

void TestIngenico::terminalTextsReadable_data() {
  QTest::addColumn<QByteArray>("payload");
  QTest::addColumn<QString>("shown");
  // "Одобрено" and "Нет связи" in Windows-1251.
  QTest::newRow("status") << QByteArray("STATUS:\xce\xe4\xee\xe1\xf0\xe5\xed\xee")
                          << QStringLiteral("STATUS:Одобрено");
  QTest::newRow("print") << QByteArray("PRINT:\xce\xe4\xee\xe1\xf0\xe5\xed\xee")
                         << QStringLiteral("PRINT:Одобрено");
  QTest::newRow("warning") << QByteArray("WARNING:\xcd\xe5\xf2 \xf1\xe2\xff\xe7\xe8")
                           << QStringLiteral("WARNING:Нет связи");
  // Relayed bank data is bytes, not text: shown byte for byte.
  QTest::newRow("relayed") << QByteArray("WRITE:0:\xce") << QStringLiteral("WRITE:0:\u00ce");
}

void TestIngenico::terminalTextsReadable() {
  QFETCH(QByteArray, payload);
  QFETCH(QString, shown);
  QCOMPARE(IngenicoProtocol::ShowPayload(payload), shown);
  // QuotedPayload is ShowPayload wrapped in double quotes.
  QCOMPARE(IngenicoProtocol::QuotedPayload(payload), QLatin1Char('"') + shown + QLatin1Char('"'));
}

void TestIngenico::payloadInLogLine() {
  QFETCH(QByteArray, payload);
  QString streamed;
  // QDebug puts quotes around a QString it streams and adds a space after it. The driver's own
  // rendering must give exactly that.
  QDebug(&streamed) << IngenicoProtocol::ShowPayload(payload);
  QCOMPARE(IngenicoProtocol::QuotedPayload(payload) + QLatin1Char(' '), streamed);
}

void TestIngenico::relayLogLines() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // The sequence number is taken before the driver starts, so only this run's messages are read.
  const unsigned long long from = LogTail::NextSeq();
  rig.Start();
  QCOMPARE(rig.Purchase(100).value(QStringLiteral("result")).toBool(), true);
  // Whole lines, the blank after the last item included, as the debug stream ends them.
  QStringList lines;
  for (const Log::LogMessage& m : Log::log.GetLogMessageList(from, QStringLiteral("ingenico:0"), QtDebugMsg))
    lines << m.text.mid(m.text.indexOf(QLatin1String("] ")) + 2);
  const auto has = [&](const QString& line) {
    return lines.contains(QStringLiteral("ingenico:0 : ") + line);
  };
  // The write line gives the bytes written and the bytes asked for, both equal to what the bank
  // received. The read line gives the bytes read and the chunk the terminal asked for.
  QVERIFY(
      has(QStringLiteral("write to socket 0 data, size = %1 / %1 \n").arg(rig.sim.Bank().Received().size())));
  QVERIFY(has(QStringLiteral("read from socket 0 data, size = %1 from %2 \n")
                  .arg(rig.sim.Bank().Sent().size())
                  .arg(TerminalSimulator::kReadChunk)));
  // "->" marks the driver's replies and "<-" the terminal's commands, each quoted and ending in a
  // space and '\n'.
  QVERIFY(has(QStringLiteral("-> \"OK\" \n")));
  QVERIFY(has(QStringLiteral("<- \"ENDTR\" \n")));
  // The terminal's own texts come in its code page and are logged as the text they are.
  QVERIFY2(has(QStringLiteral("<- \"STATUS:Приложите или вставьте карту\" \n")),
           qPrintable(lines.join(QString())));
  QVERIFY(has(QStringLiteral("DEBUG: \"Приложите или вставьте карту\" \n")));
}

int main(int argc, char** argv) {
  // QWebPage needs a full QApplication, so this test cannot use the GUI-less main that the hub
  // test uses.
  QApplication app(argc, argv);
  TestIngenico test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_ingenico.moc"
