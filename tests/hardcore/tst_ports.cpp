// Serial ports over pseudo-terminals, the port scan, the byte buffer and code-page conversion.

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "core/cheatfactory.h"
#include "core/configfile.h"
#include "core/log.h"
#include "hardcore/buffer.h"
#include "hardcore/devicemap.h"
#include "hardcore/iconv.h"
#include "hardcore/port.h"
#include "hardcore/portmap.h"
#include "simulator.h"

// Makes the four setting enums usable as QVariant and QTest data types.
Q_DECLARE_METATYPE(PortSettings::Baudrate)
Q_DECLARE_METATYPE(PortSettings::Parity)
Q_DECLARE_METATYPE(PortSettings::Bits)
Q_DECLARE_METATYPE(PortSettings::StopBit)

namespace {

// Short alias that keeps the long settings rows in the tables on one readable line.
typedef PortSettings PS;

// A simulated device behind a link in a temporary port directory, and a port on that link.
struct Line {
  // Members are destroyed in reverse order: the port goes first, then the simulator, and the
  // directory holding the link goes last.
  QTemporaryDir dir;
  Simulator sim;
  std::unique_ptr<Port> port;

  // The port is only created when the simulator starts. Otherwise port stays null, and Open
  // returns false without touching it.
  explicit Line(const QString& name = QStringLiteral("printer"), bool trace = false) {
    if (sim.Start(dir.filePath(name))) port.reset(new Port(sim.LinkPath(), trace));
  }
  // By default opens at 9600 baud, no parity, 8 data bits and STOPBIT_DISABLE. The test rows call
  // this combination 8N1.
  bool Open(const PortSettings& s = PortSettings(PS::BAUDRATE_9600, PS::PORT_PARITY_NONE, PS::BITS_8,
                                                 PS::STOPBIT_DISABLE)) {
    return port && port->Open(s);
  }
};

// The log lines of one module written after mark.
QStringList LogLines(const QString& module_uid, unsigned long long mark) {
  // Collects only the text of each message. Tests search it with contains() or check its size.
  QStringList lines;
  // Starts one past mark, so the message that carries the mark itself, written before the action
  // under test, is left out.
  for (const Log::LogMessage& m : Log::log.GetLogMessageList(mark + 1, module_uid, -1)) lines << m.text;
  return lines;
}

// Sequence number of the newest message in the whole log, or 0 when the log is empty. Take it
// right before the action whose log lines a test wants to see.
unsigned long long LogMark() {
  const Log::LogMessageList all = Log::log.GetLogMessageList(Log::log.GetLogStartSeq(), QString(), -1);
  return all.isEmpty() ? 0 : all.last().seq;
}

// 256 bytes holding the values 0 to 255 in order, so every byte value appears exactly once.
QByteArray AllByteValues() {
  QByteArray b;
  for (int i = 0; i < 256; ++i) b.append(static_cast<char>(i));
  return b;
}

// A device that takes its input slowly: a pause after every chunk read (at most 4 KiB).
class SlowReader : public Simulator {
 public:
  // Stops while the SlowReader part still exists, so no call can reach the Answer override after
  // it is gone.
  ~SlowReader() override { Stop(); }

 protected:
  // Sleeps 100 ms per chunk and never answers. A 32 KiB write in chunks of at most 4 KiB therefore
  // takes at least 8 pauses, about 800 ms, to drain.
  QByteArray Answer(const QByteArray&) override {
    QThread::msleep(100);
    return QByteArray();
  }
};

}  // namespace

// Each private slot is a test function. A slot ending in _data supplies the rows for the slot of
// the same name without the suffix.
class TstPorts : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();

  void settingsToString_data();
  void settingsToString();
  void settingsFromString_data();
  void settingsFromString();
  void settingsRoundTrip();

  void openAppliesSettings_data();
  void openAppliesSettings();
  void openKeepsUnsetRateAndBits();
  void openIsExclusive();
  void openFailures_data();
  void openFailures();

  void readChunkReturnsWaitingBytesAtOnce();
  void readChunkWakesOnFirstByte();
  void readChunkTimesOut();
  void readShortReturnsWhatCame();
  void readCollectsChunks();
  void lineIsRawBothWays();
  void flushDiscardsPendingInput_data();
  void flushDiscardsPendingInput();
  void closedPortFails();
  void closeSendsQueuedOutput();
  void vanishedDeviceFailsWithoutSpinning();
  void lineFailedOnlyWhenTheDeviceGoes_data();
  void lineFailedOnlyWhenTheDeviceGoes();
  void simulatorAnswersUnlessSilent();
  void simulatorPacesAsALine_data();
  void simulatorPacesAsALine();

  void traceSwitch_data();
  void traceSwitch();
  void traceFormat();
  void traceHidesSecret_data();
  void traceHidesSecret();

  void scanListsFreePortsOfPortDir();
  void scanWithoutPortDirTriesSerialDevices();

  void bufferGrowth_data();
  void bufferGrowth();
  void bufferReusesBlockWhenItFits();
  void bufferOverConsumption();

  void convert_data();
  void convert();
  void convertLongTextWithMissingCharacters();
  void convertWithBadEncodingName();
};

void TstPorts::initTestCase() {
  // Keeps enough log messages that the lines a test reads back after its mark are still in the
  // list.
  Log::log.SetLogMessageListSize(100000);
}

// QtTest runs this after every test function. It drops the singletons and the two environment
// variables that some tests set, so the next test starts without them.
void TstPorts::cleanup() {
  Configfile::Destroy();
  CheatFactory::Destroy();
  qunsetenv("OSTREL_HARDWARE_DEBUG");
  qunsetenv("OSTREL_PORT_DIR");
}

// ---- line settings -------------------------------------------------------------------------

void TstPorts::settingsToString_data() {
  QTest::addColumn<PortSettings>("settings");
  QTest::addColumn<QString>("text");
  // Four unset fields print as four empty fields, joined by three colons.
  QTest::newRow("all unset") << PortSettings() << ":::";
  QTest::newRow("receipt printer") << PS(PS::BAUDRATE_9600, PS::PORT_PARITY_NONE, PS::BITS_8,
                                         PS::STOPBIT_DISABLE)
                                   << "9600:none:8:0";
  QTest::newRow("two stop bits") << PS(PS::BAUDRATE_115200, PS::PORT_PARITY_EVEN, PS::BITS_7,
                                       PS::STOPBIT_ENABLE)
                                 << "115200:even:7:1";
  QTest::newRow("rate only") << PS(PS::BAUDRATE_2400, PS::PORT_PARITY_NULL, PS::BITS_NULL, PS::STOPBIT_NULL)
                             << "2400:::";
  QTest::newRow("odd parity only") << PS(PS::BAUDRATE_NULL, PS::PORT_PARITY_ODD, PS::BITS_NULL,
                                         PS::STOPBIT_NULL)
                                   << ":odd::";
  // Values at the _MAX bound print as empty fields, the same as unset ones.
  QTest::newRow("out of range") << PS(PS::BAUDRATE_MAX, PS::PORT_PARITY_MAX, PS::BITS_MAX, PS::STOPBIT_MAX)
                                << ":::";
}

void TstPorts::settingsToString() {
  QFETCH(PortSettings, settings);
  QFETCH(QString, text);
  QCOMPARE(settings.ToString(), text);
}

void TstPorts::settingsFromString_data() {
  QTest::addColumn<PortSettings>("before");
  QTest::addColumn<QString>("text");
  QTest::addColumn<PortSettings>("after");
  QTest::addColumn<bool>("recognised");
  // Start values for the failing rows. The after column shows which fields a partly recognised
  // text still changes.
  const PS start(PS::BAUDRATE_19200, PS::PORT_PARITY_ODD, PS::BITS_7, PS::STOPBIT_ENABLE);
  QTest::newRow("full") << PortSettings() << "9600:none:8:0"
                        << PS(PS::BAUDRATE_9600, PS::PORT_PARITY_NONE, PS::BITS_8, PS::STOPBIT_DISABLE)
                        << true;
  // A wrong number of colon-separated parts changes nothing at all and reports false.
  QTest::newRow("three parts") << start << "9600:none:8" << start << false;
  QTest::newRow("five parts") << start << "9600:none:8:0:1" << start << false;
  QTest::newRow("empty text") << start << "" << start << false;
  // The tokens that parse are still applied. Here that is rate, bits and stop bits, while parity
  // keeps ODD, and the call reports false.
  QTest::newRow("upper-case parity") << start << "9600:NONE:8:0"
                                     << PS(PS::BAUDRATE_9600, PS::PORT_PARITY_ODD, PS::BITS_8,
                                           PS::STOPBIT_DISABLE)
                                     << false;
  // Empty tokens leave their fields as they were, and the result is false.
  QTest::newRow("empty tokens keep fields") << start << ":::" << start << false;
  // 4800 is not a known rate, so the rate stays 19200. Parity, bits and stop bits are still taken
  // from the text.
  QTest::newRow("unknown rate") << start << "4800:even:8:0"
                                << PS(PS::BAUDRATE_19200, PS::PORT_PARITY_EVEN, PS::BITS_8,
                                      PS::STOPBIT_DISABLE)
                                << false;
  // " 9600" and "0 " are not recognised, so the rate stays 19200 and the stop bit stays ENABLE.
  // "none" and "8" are taken.
  QTest::newRow("blanks are not trimmed")
      << start << " 9600:none:8:0 "
      << PS(PS::BAUDRATE_19200, PS::PORT_PARITY_NONE, PS::BITS_8, PS::STOPBIT_ENABLE) << false;
  // With commas the text is one single part, so it is rejected whole like the wrong-count rows.
  QTest::newRow("other separator") << start << "9600,none,8,0" << start << false;
}

void TstPorts::settingsFromString() {
  QFETCH(PortSettings, before);
  QFETCH(QString, text);
  QFETCH(PortSettings, after);
  QFETCH(bool, recognised);
  PortSettings s = before;
  // The return value says whether every field was recognised. The string and == checks below show
  // what was actually stored.
  QCOMPARE(s.FromString(text), recognised);
  QCOMPARE(s.ToString(), after.ToString());
  QVERIFY(s == after);
}

void TstPorts::settingsRoundTrip() {
  // Walks each setting from the first listed value up to, but not including, its _MAX bound. Every
  // combination must come back equal through ToString and FromString.
  for (int b = PS::BAUDRATE_2400; b < PS::BAUDRATE_MAX; ++b)
    for (int p = PS::PORT_PARITY_NONE; p < PS::PORT_PARITY_MAX; ++p)
      for (int d = PS::BITS_7; d < PS::BITS_MAX; ++d)
        for (int s = PS::STOPBIT_ENABLE; s < PS::STOPBIT_MAX; ++s) {
          const PS x(static_cast<PS::Baudrate>(b), static_cast<PS::Parity>(p), static_cast<PS::Bits>(d),
                     static_cast<PS::StopBit>(s));
          PS y;
          QVERIFY2(y.FromString(x.ToString()), qPrintable(x.ToString()));
          // Checks both == and != so the two operators agree.
          QVERIFY2(y == x && !(y != x), qPrintable(x.ToString()));
        }
}

// ---- open and line state -------------------------------------------------------------------

void TstPorts::openAppliesSettings_data() {
  QTest::addColumn<PortSettings>("settings");
  // What the other end of the line sees. A pseudo-terminal always runs 8 data bits without parity,
  // so there only the rate and the stop bits show.
  QTest::addColumn<PortSettings>("line");
  QTest::newRow("9600 8N1") << PS(PS::BAUDRATE_9600, PS::PORT_PARITY_NONE, PS::BITS_8, PS::STOPBIT_DISABLE)
                            << PS(PS::BAUDRATE_9600, PS::PORT_PARITY_NONE, PS::BITS_8, PS::STOPBIT_DISABLE);
  // Parity and 7 data bits do not reach a pseudo-terminal, so the far end sees 8 bits with no
  // parity. The two stop bits do show.
  QTest::newRow("115200 7E2") << PS(PS::BAUDRATE_115200, PS::PORT_PARITY_EVEN, PS::BITS_7, PS::STOPBIT_ENABLE)
                              << PS(PS::BAUDRATE_115200, PS::PORT_PARITY_NONE, PS::BITS_8,
                                    PS::STOPBIT_ENABLE);
  QTest::newRow("2400 8O1") << PS(PS::BAUDRATE_2400, PS::PORT_PARITY_ODD, PS::BITS_8, PS::STOPBIT_DISABLE)
                            << PS(PS::BAUDRATE_2400, PS::PORT_PARITY_NONE, PS::BITS_8, PS::STOPBIT_DISABLE);
  // Unset parity and stop bits reach the line as none and one stop bit ("0").
  QTest::newRow("57600, unset parity and stop bits")
      << PS(PS::BAUDRATE_57600, PS::PORT_PARITY_NULL, PS::BITS_8, PS::STOPBIT_NULL)
      << PS(PS::BAUDRATE_57600, PS::PORT_PARITY_NONE, PS::BITS_8, PS::STOPBIT_DISABLE);
  QTest::newRow("19200 and 38400") << PS(PS::BAUDRATE_38400, PS::PORT_PARITY_NONE, PS::BITS_8,
                                         PS::STOPBIT_DISABLE)
                                   << PS(PS::BAUDRATE_38400, PS::PORT_PARITY_NONE, PS::BITS_8,
                                         PS::STOPBIT_DISABLE);
}

void TstPorts::openAppliesSettings() {
  QFETCH(PortSettings, settings);
  QFETCH(PortSettings, line);
  Line l;
  QVERIFY(l.Open(settings));
  QVERIFY(l.port->IsOpen());
  PortSettings seen;
  // Reads the settings from the simulator's side of the pseudo-terminal, not from the port.
  QVERIFY(l.sim.GetLineSettings(&seen));
  QCOMPARE(seen.ToString(), line.ToString());

  // A raw line: no echo, no line editing, no output processing, no flow control.
  struct termios t;
  QVERIFY(l.sim.GetTermios(&t));
  QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
  QCOMPARE(t.c_oflag & OPOST, tcflag_t(0));
  QCOMPARE(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), tcflag_t(0));
  QCOMPARE(t.c_cflag & CRTSCTS, tcflag_t(0));
  // CLOCAL ignores the modem control lines and CREAD enables the receiver. Without CREAD the port
  // could not read anything.
  QVERIFY(t.c_cflag & CLOCAL);
  QVERIFY(t.c_cflag & CREAD);
}

void TstPorts::openKeepsUnsetRateAndBits() {
  Line l;
  // The mark is taken before Open, so the framing warning that Open writes is among the lines read
  // back.
  const unsigned long long mark = LogMark();
  QVERIFY(l.Open(PS(PS::BAUDRATE_19200, PS::PORT_PARITY_EVEN, PS::BITS_7, PS::STOPBIT_ENABLE)));
  // A pseudo-terminal cannot do 7 data bits with parity: the port opens and says so in the log.
  QVERIFY(
      LogLines(l.port->GetPid(), mark).join(QString()).contains(QStringLiteral("line framing not taken")));

  // Reopening an open port with nothing set keeps the rate; unset parity and stop bits are none
  // and one.
  QVERIFY(l.port->Open(PortSettings::GetNullPortSettings()));
  PortSettings seen;
  QVERIFY(l.sim.GetLineSettings(&seen));
  // The rate is kept from the first open. Bits show as 8 because the pseudo-terminal cannot carry
  // 7, and unset parity and stop bits become none and 0.
  QCOMPARE(seen.ToString(), QStringLiteral("19200:none:8:0"));
}

void TstPorts::openIsExclusive() {
  Line l;
  QVERIFY(l.Open());
  // A second Port object on the same link, while the first one holds it open.
  Port other(l.sim.LinkPath());
  // Taken after the first Open, so only the second port's failure is examined.
  const unsigned long long mark = LogMark();
  QVERIFY(!other.Open(PortSettings()));
  QVERIFY(!other.IsOpen());
  // A port's log module is its path, which is why lines are filtered by GetPid.
  QVERIFY(LogLines(other.GetPid(), mark).join(QString()).contains(QStringLiteral("Failed to open port")));

  // Released by Close, so the other can take it (and the first can take it back later).
  l.port->Close();
  QVERIFY(!l.port->IsOpen());
  // The other port can open once the first is closed. After it closes, the first can take the line
  // back, so the exclusion lasts only while a port is open.
  QVERIFY(other.Open(PortSettings()));
  other.Close();
  QVERIFY(l.Open());
}

void TstPorts::closeSendsQueuedOutput() {
  // A long receipt handed to a device that reads slowly, the port closed right after: all of it
  // arrives, the cut at its end included.
  QTemporaryDir dir;
  // The slow device makes the written data queue up behind the reader, so the port is still
  // holding unsent data when Close runs.
  SlowReader sim;
  QVERIFY(sim.Start(dir.filePath("printer")));
  Port port(sim.LinkPath());
  QVERIFY(
      port.Open(PortSettings(PS::BAUDRATE_115200, PS::PORT_PARITY_NONE, PS::BITS_8, PS::STOPBIT_DISABLE)));
  QByteArray receipt;
  // Letters cycle a to z until 32765 bytes are there. With the 3-byte tail the receipt is exactly
  // 32 * 1024 = 32768 bytes.
  for (int i = 0; receipt.size() < 32 * 1024 - 3; ++i) receipt.append(static_cast<char>('a' + i % 26));
  // The explicit length of 3 appends exactly the three bytes of the literal.
  receipt.append("\x1dV\x01", 3);
  QVERIFY(port.Write(receipt));
  // Closed right after the write. The check below expects nothing queued to be dropped by Close.
  port.Close();
  QVERIFY(!port.IsOpen());
  // Up to 5 s for the whole 32768 bytes. At 100 ms per chunk of at most 4 KiB, that needs about
  // 800 ms.
  QVERIFY(sim.WaitForBytes(receipt.size(), 5000));
  QCOMPARE(sim.Received(), receipt);
}

void TstPorts::openFailures_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<bool>("make_file");
  QTest::newRow("missing device") << "absent" << false;
  QTest::newRow("not a terminal") << "notes.txt" << true;
}

void TstPorts::openFailures() {
  QFETCH(QString, name);
  QFETCH(bool, make_file);
  QTemporaryDir dir;
  const QString path = dir.filePath(name);
  // A regular file exists at the path but is not a terminal. Open must fail on it without writing
  // to it.
  if (make_file) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a port");
  }
  Port port(path);
  const unsigned long long mark = LogMark();
  QVERIFY(!port.Open(PS(PS::BAUDRATE_9600, PS::PORT_PARITY_NONE, PS::BITS_8, PS::STOPBIT_DISABLE)));
  QVERIFY(!port.IsOpen());
  // Ports log under their path, so this filter sees only this port's lines.
  const QStringList lines = LogLines(path, mark);
  // Exactly one message, a warning, for each failed open.
  QCOMPARE(lines.size(), 1);
  QVERIFY(lines.first().startsWith(QStringLiteral("WARNING")));
  QVERIFY(lines.first().contains(QStringLiteral("Failed to open port")));
  if (make_file) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("not a port"));  // untouched
  }
}

// ---- reading and writing -------------------------------------------------------------------

void TstPorts::readChunkReturnsWaitingBytesAtOnce() {
  Line l;
  QVERIFY(l.Open());
  // Inject puts bytes on the line toward the port without any request from it.
  QVERIFY(l.sim.Inject(QByteArray("\x06\x10\x02", 3)));
  // Waits until all 3 bytes are pending, so the read below starts with data already there.
  QTRY_COMPARE(l.sim.PendingToPort(), 3);

  unsigned char data[10] = {};
  int size = sizeof data;
  QElapsedTimer timer;
  timer.start();
  QVERIFY(l.port->ReadChunk(data, &size, 5000));
  // The limit is half the 5000 ms time-out. That separates an immediate return from one that
  // waited the time-out out.
  QVERIFY2(timer.elapsed() < 2500, "waited for the time-out although bytes were there");
  QCOMPARE(size, 3);
  QCOMPARE(QByteArray(reinterpret_cast<char*>(data), size), QByteArray("\x06\x10\x02", 3));

  // A capacity smaller than what waits returns the capacity; the rest stays for the next read.
  QVERIFY(l.sim.Inject(QByteArray("abcdef")));
  QTRY_COMPARE(l.sim.PendingToPort(), 6);
  // Capacity 4 with 6 bytes waiting: this read gets "abcd" and the next one gets "ef".
  size = 4;
  QVERIFY(l.port->ReadChunk(data, &size, 1000));
  QCOMPARE(QByteArray(reinterpret_cast<char*>(data), size), QByteArray("abcd"));
  size = sizeof data;
  QVERIFY(l.port->ReadChunk(data, &size, 1000));
  QCOMPARE(QByteArray(reinterpret_cast<char*>(data), size), QByteArray("ef"));
}

void TstPorts::readChunkWakesOnFirstByte() {
  // The device answers a request 100 ms later; the read returns with the answer, not after 5 s.
  Line l;
  // Answers "!" only when exactly "?" arrives, and nothing for any other input.
  l.sim.SetRule([](const QByteArray& in) { return in == "?" ? QByteArray("!") : QByteArray(); });
  // The answer comes 100 ms after the request, so the read has to wait for it.
  l.sim.SetAnswerDelay(100);
  QVERIFY(l.Open());
  QVERIFY(l.port->Write(QByteArray("?")));
  unsigned char data[8];
  int size = sizeof data;
  QElapsedTimer timer;
  timer.start();
  QVERIFY(l.port->ReadChunk(data, &size, 5000));
  QVERIFY(timer.elapsed() < 2500);
  QCOMPARE(size, 1);
  QCOMPARE(data[0], static_cast<unsigned char>('!'));
}

void TstPorts::readChunkTimesOut() {
  Line l;
  QVERIFY(l.Open());
  unsigned char data[8];
  int size = sizeof data;
  const unsigned long long mark = LogMark();
  QElapsedTimer timer;
  timer.start();
  QVERIFY(!l.port->ReadChunk(data, &size, 80));
  // 75 rather than 80 leaves a few milliseconds for clock granularity.
  QVERIFY(timer.elapsed() >= 75);
  // After a time-out, size reports 0 bytes read.
  QCOMPARE(size, 0);
  QVERIFY(LogLines(l.port->GetPid(), mark).isEmpty());  // a time-out is not an error of the port
}

void TstPorts::readShortReturnsWhatCame() {
  Line l;
  QVERIFY(l.Open());
  QVERIFY(l.sim.Inject("1234"));
  QTRY_COMPARE(l.sim.PendingToPort(), 4);
  unsigned char data[10];
  int size = 10;
  QElapsedTimer timer;
  timer.start();
  // Read asks for 10 bytes but only 4 come. It returns false after one 100 ms chunk time-out and
  // sets size to the 4 it got.
  QVERIFY(!l.port->Read(data, &size, 100));
  QCOMPARE(size, 4);
  QCOMPARE(QByteArray(reinterpret_cast<char*>(data), size), QByteArray("1234"));
  QVERIFY(timer.elapsed() >= 95);
  // The upper bound shows the whole Read ended after that single time-out.
  QVERIFY2(timer.elapsed() < 1000, "more than one chunk time-out");
}

void TstPorts::readCollectsChunks() {
  // Ten bytes in three pieces, each within the time-out of its chunk.
  Line l;
  // Counts how often the rule runs. Nothing here writes to the device, so injected data must never
  // reach the rule.
  int asked = 0;
  l.sim.SetRule([&asked](const QByteArray&) {
    ++asked;
    return QByteArray();
  });
  QVERIFY(l.Open());
  QVERIFY(l.sim.Inject("abc"));
  unsigned char data[10];
  int size = 10;
  // Adds the second and third pieces 30 ms apart, each well inside the 2000 ms time-out. poll with
  // no descriptors serves as a sleep.
  std::thread feeder([&l] {
    poll(nullptr, 0, 30);
    l.sim.Inject("defg");
    poll(nullptr, 0, 30);
    // Six bytes where only three more are needed: Read stops at 10, and "XYZ" stays for the next
    // read.
    l.sim.Inject("hijXYZ");
  });
  const bool ok = l.port->Read(data, &size, 2000);
  // Joined before any check can return from the test, because the thread holds l by reference.
  feeder.join();
  QVERIFY(ok);
  QCOMPARE(size, 10);
  QCOMPARE(QByteArray(reinterpret_cast<char*>(data), size), QByteArray("abcdefghij"));
  size = 10;
  QVERIFY(l.port->ReadChunk(data, &size, 1000));
  QCOMPARE(QByteArray(reinterpret_cast<char*>(data), size), QByteArray("XYZ"));
  // Zero calls confirm that injected bytes and reads by the port never run the answer rule.
  QCOMPARE(asked, 0);
}

void TstPorts::lineIsRawBothWays() {
  // Every byte value passes unchanged in both directions: no CR/LF translation, XON/XOFF and
  // control characters are data.
  Line l;
  QVERIFY(l.Open());
  QByteArray out;
  // Eight copies of all 256 values, 2048 bytes, in a single write.
  for (int i = 0; i < 8; ++i) out += AllByteValues();
  QVERIFY(l.port->Write(out));
  QVERIFY(l.sim.WaitForBytes(out.size(), 5000));
  QCOMPARE(l.sim.Received(), out);

  // Only 256 bytes are injected and asked for, so Read returns true once all of them have come.
  QVERIFY(l.sim.Inject(AllByteValues()));
  QByteArray in(256, '\0');
  int size = in.size();
  QVERIFY(l.port->Read(reinterpret_cast<unsigned char*>(in.data()), &size, 2000));
  QCOMPARE(in, AllByteValues());
}

void TstPorts::flushDiscardsPendingInput_data() {
  QTest::addColumn<int>("which");  // 0 Flush, 1 FlushIn
  QTest::newRow("Flush") << 0;
  QTest::newRow("FlushIn") << 1;
}

void TstPorts::flushDiscardsPendingInput() {
  QFETCH(int, which);
  Line l;
  QVERIFY(l.Open());
  QVERIFY(l.sim.Inject("stale answer"));
  // 12 is the length of "stale answer".
  QTRY_COMPARE(l.sim.PendingToPort(), 12);
  QVERIFY(which == 0 ? l.port->Flush() : l.port->FlushIn());
  // Checked at once, without QTRY: the flush must already have emptied the input when it returns.
  QCOMPARE(l.sim.PendingToPort(), 0);
  unsigned char data[32];
  int size = sizeof data;
  // The discarded bytes must not show up later either.
  QVERIFY(!l.port->ReadChunk(data, &size, 50));
  // Output flushing leaves the line usable.
  QVERIFY(l.port->FlushOut());
  QVERIFY(l.port->Write("ok", 2));
  QVERIFY(l.sim.WaitForBytes(2, 2000));
}

void TstPorts::closedPortFails() {
  Line l;
  // The Line constructor creates the port but does not open it.
  QVERIFY(!l.port->IsOpen());
  unsigned char data[4] = {'a', 'b', 'c', 'd'};
  int size = 4;
  QVERIFY(!l.port->Write(data, 4));
  QVERIFY(!l.port->ReadChunk(data, &size, 10));
  // A failed read on a closed port also reports 0 bytes.
  QCOMPARE(size, 0);
  QVERIFY(!l.port->Flush());
  QVERIFY(!l.port->FlushIn());
  QVERIFY(!l.port->FlushOut());
  l.port->Close();  // closing a closed port is harmless
  // None of the failed calls above keep the port from opening normally.
  QVERIFY(l.Open());
}

void TstPorts::lineFailedOnlyWhenTheDeviceGoes_data() {
  QTest::addColumn<QString>("noticed_by");  // "" for a device that stays and only falls silent
  QTest::newRow("silent device") << QString();
  QTest::newRow("look at the line") << QStringLiteral("check");
  QTest::newRow("read") << QStringLiteral("read");
  QTest::newRow("write") << QStringLiteral("write");
}

void TstPorts::lineFailedOnlyWhenTheDeviceGoes() {
  QFETCH(QString, noticed_by);
  Line l;
  QVERIFY(l.Open());
  unsigned char data[16];
  int size = sizeof data;
  // The row with no name: the device stays and only falls silent.
  if (noticed_by.isEmpty()) {
    // A time-out is no failure, and looking at the line takes nothing from it.
    QVERIFY(!l.port->ReadChunk(data, &size, 30));
    QVERIFY(l.sim.Inject("z"));
    QVERIFY(l.port->CheckLine());
    size = sizeof data;
    // The byte injected before CheckLine is still there to read.
    QVERIFY(l.port->ReadChunk(data, &size, 2000));
    QCOMPARE(QByteArray(reinterpret_cast<char*>(data), size), QByteArray("z"));
    QVERIFY(!l.port->LineFailed());
    return;
  }
  // Closes the device side of the pseudo-terminal, as if the device had been unplugged.
  l.sim.ClosePty();
  QVERIFY(!l.port->LineFailed());  // nothing has touched the line yet
  // Exactly one of these three actions runs for each row, and each one must be enough to mark the
  // line as failed.
  if (noticed_by == QLatin1String("check")) QVERIFY(!l.port->CheckLine());
  if (noticed_by == QLatin1String("read")) QVERIFY(!l.port->ReadChunk(data, &size, 30));
  if (noticed_by == QLatin1String("write")) QVERIFY(!l.port->Write("hello", 5));
  QVERIFY(l.port->LineFailed());
  // Once failed, the line stays failed on every later check.
  QVERIFY(!l.port->CheckLine());
  // Opened again once the device is back: a fresh line.
  QVERIFY(l.sim.Start(l.sim.LinkPath()));
  QVERIFY(l.Open());
  QVERIFY(!l.port->LineFailed());
  QVERIFY(l.port->CheckLine());
}

void TstPorts::vanishedDeviceFailsWithoutSpinning() {
  Line l;
  QVERIFY(l.Open());
  // One byte goes through first, which proves the line worked before the device vanished. The
  // check at the end confirms it was kept.
  QVERIFY(l.port->Write("x", 1));
  QVERIFY(l.sim.WaitForBytes(1, 2000));
  l.sim.ClosePty();
  // Taken after the device is gone, so only the failure messages are looked at.
  const unsigned long long mark = LogMark();

  QVERIFY(!l.port->Write("hello", 5));
  unsigned char data[16];
  // Three rounds, each of which must wait out its 60 ms. A dead line that failed at once would let
  // a loop calling ReadChunk run flat out.
  for (int round = 0; round < 3; ++round) {
    int size = sizeof data;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!l.port->ReadChunk(data, &size, 60));
    QCOMPARE(size, 0);
    QVERIFY2(timer.elapsed() >= 55, "a dead line must not make a polling loop spin");
  }
  const QString lines = LogLines(l.port->GetPid(), mark).join(QString());
  QVERIFY(lines.contains(QStringLiteral("Failed to write to port")));
  QVERIFY(lines.contains(QStringLiteral("Failed to read from port")));

  // While the device is gone, reopening fails cleanly, also when another pty has taken its number
  // meanwhile (the system hands out the lowest free one, as for a parallel test's simulator);
  // once it is back, the port opens again.
  l.port->Close();
  QVERIFY(!l.port->IsOpen());
  // A new master from posix_openpt. grantpt and unlockpt make its slave usable, so it occupies a
  // pty number while the simulator is down.
  const int other = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  QVERIFY(other >= 0);
  QVERIFY(grantpt(other) == 0 && unlockpt(other) == 0);
  // The held number must not let Open reach a terminal that is not the device.
  QVERIFY(!l.Open());
  ::close(other);
  QVERIFY(l.sim.Start(l.sim.LinkPath()));
  QVERIFY(l.Open());
  QVERIFY(l.port->Write("back", 4));
  // 5 bytes: the 'x' from before the device vanished plus the 4 of "back".
  QVERIFY(l.sim.WaitForBytes(5, 2000));
  QCOMPARE(l.sim.Received(), QByteArray("xback"));  // what it received before it went away is kept
}

void TstPorts::simulatorPacesAsALine_data() {
  QTest::addColumn<int>("rate");
  QTest::addColumn<int>("bytes");
  // The answer comes no sooner than the question and the answer take on such a line.
  QTest::newRow("9600 baud, 10 bytes each way") << 9600 << 10;
  QTest::newRow("115200 baud, 100 bytes each way") << 115200 << 100;
}

void TstPorts::simulatorPacesAsALine() {
  QFETCH(int, rate);
  QFETCH(int, bytes);
  Line l;
  // The rule answers every chunk it receives with the chunk in upper case, so the answer has as
  // many bytes as the question.
  l.sim.SetRule([](const QByteArray& in) { return in.toUpper(); });
  // The simulator paces its bytes as a real line at this rate would.
  l.sim.SetLineRate(rate);
  QVERIFY(l.Open());
  const QByteArray question(bytes, 'q');
  QElapsedTimer clock;
  clock.start();
  QVERIFY(l.port->Write(question));
  QByteArray answer(bytes, '\0');
  int size = bytes;
  QVERIFY(l.port->Read(reinterpret_cast<unsigned char*>(answer.data()), &size, 5000));
  // nsecsElapsed gives nanoseconds. Dividing by 1000 gives microseconds, which matches line_usec.
  const qint64 elapsed_usec = clock.nsecsElapsed() / 1000;
  QCOMPARE(answer, QByteArray(bytes, 'Q'));
  // 10 bits per byte (start, 8 data, stop), both directions, over the rate. 9600 baud with 10
  // bytes gives 10*2*10*1000000/9600 = 20833 us. 115200 with 100 bytes gives 17361 us.
  const qint64 line_usec = 10LL * 2 * bytes * 1000000 / rate;
  QVERIFY2(elapsed_usec >= line_usec, qPrintable(QStringLiteral("%1 us").arg(elapsed_usec)));
}

void TstPorts::simulatorAnswersUnlessSilent() {
  Line l;
  l.sim.SetRule([](const QByteArray& in) { return in.toUpper(); });
  QVERIFY(l.Open());
  unsigned char data[16];
  QVERIFY(l.port->Write("ping", 4));
  int size = 4;
  // Asking for exactly 4 bytes lets Read return true as soon as "PING" has come.
  QVERIFY(l.port->Read(data, &size, 2000));
  QCOMPARE(QByteArray(reinterpret_cast<char*>(data), size), QByteArray("PING"));

  // Silent: what arrives is still recorded, nothing comes back.
  l.sim.SetSilent(true);
  QVERIFY(l.port->Write("ping", 4));
  // "gpi" occurs only where the first "ping" meets the second, so it appears only once both writes
  // have arrived.
  QVERIFY(l.sim.WaitForSequence("gpi", 2000));
  // A sequence that never arrives makes the wait return false after its 50 ms.
  QVERIFY(!l.sim.WaitForSequence("pong", 50));
  size = sizeof data;
  QVERIFY(!l.port->ReadChunk(data, &size, 100));
  // TakeReceived returns everything received so far and empties the record, which is why the count
  // below is 0.
  QCOMPARE(l.sim.TakeReceived(), QByteArray("pingping"));
  QCOMPARE(l.sim.ReceivedCount(), 0);

  l.sim.SetSilent(false);
  // With silence off, answers start again for new input.
  QVERIFY(l.port->Write("pong", 4));
  size = 4;
  QVERIFY(l.port->Read(data, &size, 2000));
  QCOMPARE(QByteArray(reinterpret_cast<char*>(data), size), QByteArray("PONG"));
}

// ---- traffic trace -------------------------------------------------------------------------

void TstPorts::traceSwitch_data() {
  QTest::addColumn<QVariant>("config");
  QTest::addColumn<bool>("cheat");
  QTest::addColumn<bool>("traced");
  QTest::newRow("off") << QVariant() << false << false;
  QTest::newRow("configuration") << QVariant(true) << false << true;
  QTest::newRow("configuration false") << QVariant(false) << false << false;
  QTest::newRow("environment") << QVariant() << true << true;
  QTest::newRow("both") << QVariant(true) << true << true;
}

// The switch comes from the configuration or the environment, through the device map to its
// port map and from there to every port the scan lists.
void TstPorts::traceSwitch() {
  QFETCH(QVariant, config);
  QFETCH(bool, cheat);
  QFETCH(bool, traced);
  Configfile::Create();
  Configfile::config->Set(QStringLiteral("hardware_debug"), config);
  // Present with an empty value. The variable is set before CheatFactory::Create, so it exists
  // when the factory is created.
  if (cheat) qputenv("OSTREL_HARDWARE_DEBUG", "");  // present with an empty value
  CheatFactory::Create();

  Line l;
  // Points the scan at the Line's temporary directory, so the only port it finds is the
  // simulator's link.
  qputenv("OSTREL_PORT_DIR", l.dir.path().toUtf8());
  PortMap ports;
  ports.Scan();
  // The device map is built from the port map and destroyed at once. The test expects the switch
  // to stay on the ports afterwards.
  DeviceMap::Create(ports);
  DeviceMap::Destroy();
  Port* port = ports.GetPort(l.sim.LinkPath());
  QVERIFY(port);
  QCOMPARE(port->IsHardwareDebug(), traced);
  QVERIFY(port->Open(PortSettings(PS::BAUDRATE_9600, PS::PORT_PARITY_NONE, PS::BITS_8, PS::STOPBIT_DISABLE)));
  // Answers every chunk with the same two bytes, so the read below gets something to trace.
  l.sim.SetRule([](const QByteArray&) { return QByteArray("\x10\x0F", 2); });
  const unsigned long long mark = LogMark();
  QVERIFY(port->Write(QByteArray("\x1B\x40\x0A", 3)));
  unsigned char data[8];
  int size = sizeof data;
  QVERIFY(port->ReadChunk(data, &size, 2000));

  QStringList trace;
  for (const QString& line : LogLines(port->GetPid(), mark))
    if (line.contains(QStringLiteral("->")) || line.contains(QStringLiteral("<-"))) trace << line;
  if (!traced) {
    QVERIFY(trace.isEmpty());
    return;
  }
  // One line for the write and one for the read. Each byte is shown as two upper-case hex digits
  // followed by a space.
  QCOMPARE(trace.size(), 2);
  QVERIFY(trace[0].startsWith(QStringLiteral("DEBUG")));
  QVERIFY2(trace[0].contains(QStringLiteral("->1B 40 0A ")), qPrintable(trace[0]));
  // The trace line names the port's id in double quotes.
  QVERIFY2(trace[0].contains(QLatin1Char('"') + port->GetPid() + QLatin1Char('"')), qPrintable(trace[0]));
  QVERIFY2(trace[1].contains(QStringLiteral("<-10 0F ")), qPrintable(trace[1]));
}

// A port given the switch by its creator traces with no configuration and no device map at all.
void TstPorts::traceFormat() {
  // cleanup destroyed any configuration, so the trace can only come from the constructor argument.
  QVERIFY(!Configfile::config);
  Line l(QStringLiteral("printer"), true);
  QVERIFY(l.Open());
  const unsigned long long mark = LogMark();

  QByteArray big;
  // 300 bytes whose values wrap past 255: bytes 256 to 299 repeat the values 00 to 2B.
  for (int i = 0; i < 300; ++i) big.append(static_cast<char>(i));
  QVERIFY(l.port->Write(big));
  // An empty write still produces a trace line.
  QVERIFY(l.port->Write(QByteArray()));
  QVERIFY(l.sim.WaitForBytes(300, 5000));

  const QStringList lines = LogLines(l.port->GetPid(), mark);
  // Exactly two lines, one per Write, however long the data is.
  QCOMPARE(lines.size(), 2);
  QString shown;
  // The first 256 byte values, formatted the way the trace shows them.
  for (int i = 0; i < 256; ++i) shown += QStringLiteral("%1 ").arg(i, 2, 16, QLatin1Char('0')).toUpper();
  QVERIFY2(lines[0].contains(QStringLiteral("->") + shown), qPrintable(lines[0]));
  // This string is the 44 bytes past 256 (00 to 2B) followed by the start of another "0". It would
  // only appear if the trace showed more than 256 bytes.
  QVERIFY2(!lines[0].contains(
               QStringLiteral("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 "
                              "1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 0")),
           "bytes past 256 shown");
  // Matches "[... + 44 + ...]" with any spacing around the count. 44 = 300 - 256 bytes are left
  // out.
  const QRegularExpression rest(QStringLiteral("\\[\\.\\.\\. \\+\\s+44\\s+\\+ \\.\\.\\.\\]"));
  QVERIFY2(rest.match(lines[0]).hasMatch(), qPrintable(lines[0]));
  // Nothing written: only the arrow.
  QVERIFY2(lines[1].trimmed().endsWith(QStringLiteral("->")), qPrintable(lines[1]));

  // Switched off by the owner: silent from then on.
  l.port->SetHardwareDebug(false);
  // A fresh mark, so only lines written after the switch-off are examined.
  const unsigned long long quiet = LogMark();
  QVERIFY(l.port->Write(QByteArray("x")));
  QVERIFY(LogLines(l.port->GetPid(), quiet).isEmpty());
}

void TstPorts::traceHidesSecret_data() {
  QTest::addColumn<QByteArray>("data");
  QTest::addColumn<int>("secret_from");
  QTest::addColumn<QString>("shown");  // the hex after the arrow
  // A 14-byte message. In its row, the bytes from index 6 on are secret.
  const QByteArray auth = QByteArray::fromHex("0101000914603a7c51e2940d3c5f");
  // 14 - 6 = 8 bytes are shown as "**", and the first six are shown in hex.
  QTest::newRow("key and the check byte after it")
      << auth << 6 << QStringLiteral("01 01 00 09 14 60 ** ** ** ** ** ** ** ** ");
  QTest::newRow("all of it") << QByteArray::fromHex("3a7c51") << 0 << QStringLiteral("** ** ** ");
  // Starting at the last index hides one byte. Starting at the size hides nothing.
  QTest::newRow("from the last byte") << QByteArray::fromHex("3a7c51") << 2 << QStringLiteral("3A 7C ** ");
  QTest::newRow("from past the end") << QByteArray::fromHex("3a7c51") << 3 << QStringLiteral("3A 7C 51 ");
  QString cut;
  for (int i = 0; i < 256; ++i)
    cut += i < 250 ? QStringLiteral("%1 ").arg(i, 2, 16, QLatin1Char('0')).toUpper() : QStringLiteral("** ");
  // 300 bytes with the secret starting at 250: bytes 0 to 249 are shown, 250 to 255 show as "**",
  // and the 44 past 256 are not listed at all.
  QTest::newRow("past the shown bytes") << AllByteValues() + QByteArray(44, 'k') << 250 << cut;
}

// A write that carries a key goes out whole, but the trace shows the secret bytes as "**"; the
// next plain write is traced in full again.
void TstPorts::traceHidesSecret() {
  QFETCH(QByteArray, data);
  QFETCH(int, secret_from);
  QFETCH(QString, shown);
  Line l(QStringLiteral("dispenser"), true);
  QVERIFY(l.Open());
  const unsigned long long mark = LogMark();
  // Bytes from secret_from on are masked in the trace only. The device gets the data as given.
  QVERIFY(l.port->WriteSecret(data, secret_from));
  QVERIFY(l.port->Write(QByteArray::fromHex("3a7c51")));
  QVERIFY(l.sim.WaitForBytes(data.size() + 3, 5000));
  // The device receives both writes unchanged and in order.
  QCOMPARE(l.sim.Received(), data + QByteArray::fromHex("3a7c51"));
  const QStringList lines = LogLines(l.port->GetPid(), mark);
  QCOMPARE(lines.size(), 2);
  QVERIFY2(lines[0].contains(QStringLiteral("->") + shown), qPrintable(lines[0]));
  QVERIFY2(lines[1].contains(QStringLiteral("->3A 7C 51 ")), qPrintable(lines[1]));
}

// ---- scan ----------------------------------------------------------------------------------

void TstPorts::scanListsFreePortsOfPortDir() {
  QTemporaryDir dir;
  // COM3 is started last but comes between COM1 and COM10 only in natural order. The scan order
  // below is plain string order.
  Simulator a, b, c;
  QVERIFY(a.Start(dir.filePath(QStringLiteral("COM1"))));
  QVERIFY(b.Start(dir.filePath(QStringLiteral("COM10"))));
  QVERIFY(c.Start(dir.filePath(QStringLiteral("COM3"))));
  // A plain file and a link to a missing target, neither of which may be listed.
  QFile notes(dir.filePath(QStringLiteral("readme.txt")));
  QVERIFY(notes.open(QIODevice::WriteOnly));
  notes.close();
  QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), dir.filePath(QStringLiteral("dangling"))));
  qputenv("OSTREL_PORT_DIR", QFile::encodeName(dir.path()));

  // Another process holds COM3 the way a terminal program does.
  int ready[2], release[2];
  QVERIFY(pipe(ready) == 0 && pipe(release) == 0);
  const QByteArray held = QFile::encodeName(c.LinkPath());
  const pid_t child = fork();
  // The child opens COM3 and locks it with flock and TIOCEXCL. It reports 1 only if all three
  // steps worked.
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    const int fd = open(held.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0) ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char c2;
    // read returns 0 once the parent closes release[1], and only then does the child exit.
    while (read(release[0], &c2, 1) > 0) {
    }
    // _exit leaves without running exit handlers or flushing stdio in the forked copy of the test
    // process.
    _exit(0);
  }
  QVERIFY(child > 0);
  // Closing the unused ends lets read on ready[0] return 0 if the child exits without writing,
  // instead of blocking.
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  QCOMPARE(read(ready[0], &ok, 1), ssize_t(1));
  // The lock must be in place before the scan, or COM3 would be listed.
  QCOMPARE(ok, char(1));

  PortMap map;
  map.Scan();
  // The keys come out sorted by string comparison, which puts COM10 before COM3.
  QStringList ids = map.GetPortPidMap().keys();
  // Ordered by plain string comparison: COM10 before COM3.
  QCOMPARE(ids, QStringList({dir.filePath(QStringLiteral("COM1")), dir.filePath(QStringLiteral("COM10"))}));
  Port* port = map.GetPort(dir.filePath(QStringLiteral("COM1")));
  QVERIFY(port);
  QCOMPARE(port->GetPid(), dir.filePath(QStringLiteral("COM1")));
  QVERIFY(!port->IsOpen());
  // Held by the child process, so COM3 is left out.
  QVERIFY(!map.GetPort(c.LinkPath()));
  // Lookup needs the full path, and a bare name finds nothing.
  QVERIFY(!map.GetPort(QStringLiteral("COM1")));

  // Once the other process lets go, a new scan lists it.
  close(release[1]);
  int status = 0;
  // Reaps the child, so its lock is surely released before the rescan.
  QCOMPARE(waitpid(child, &status, 0), child);
  close(ready[0]);
  QVERIFY(port->Open(PortSettings()));  // an open port is closed and dropped by the rescan
  map.Scan();
  ids = map.GetPortPidMap().keys();
  // COM1, COM10 and the now free COM3.
  QCOMPARE(ids.size(), 3);
  QVERIFY(map.GetPort(c.LinkPath()));
  QVERIFY(map.GetPort(c.LinkPath())->Open(PortSettings()));
}

void TstPorts::scanWithoutPortDirTriesSerialDevices() {
  qputenv("OSTREL_PORT_DIR", "");  // empty counts as unset
  // With no port directory, every candidate must be one of the usual serial device paths.
  for (const QString& path : PortMap::Candidates()) {
    QVERIFY2(path.startsWith(QStringLiteral("/dev/ttyS")) || path.startsWith(QStringLiteral("/dev/ttyUSB")) ||
                 path.startsWith(QStringLiteral("/dev/ttyACM")) ||
                 path.startsWith(QStringLiteral("/dev/serial/by-id/")),
             qPrintable(path));
  }
}

// ---- byte buffer ---------------------------------------------------------------------------

// Operations: "w:<text>" writes the text, "z:<n>" writes n zero bytes, "c:<ch>" writes one byte,
// "r:<n>" consumes n bytes.
void TstPorts::bufferGrowth_data() {
  QTest::addColumn<int>("capacity");
  QTest::addColumn<QStringList>("ops");
  QTest::addColumn<int>("new_capacity");
  QTest::addColumn<int>("read_offset");
  QTest::addColumn<QByteArray>("unread");

  // Growth is exact: capacity 4 and a 10-byte write give capacity 10, not some rounded size.
  QTest::newRow("grows exactly from empty")
      << 4 << QStringList{"w:0123456789"} << 10 << 0 << QByteArray("0123456789");
  QTest::newRow("fits") << 16 << QStringList{"w:abc", "w:def"} << 16 << 0 << QByteArray("abcdef");
  // Once everything is consumed the offset returns to 0, so "xy" fits in the 8 bytes without
  // growing.
  QTest::newRow("rewinds when empty")
      << 8 << QStringList{"w:abc", "r:3", "w:xy"} << 8 << 0 << QByteArray("xy");
  // After the rewind, 6 bytes need 6 bytes of room, so capacity grows from 4 to exactly 6.
  QTest::newRow("rewinds then grows")
      << 4 << QStringList{"w:abc", "r:3", "w:wxyz12"} << 6 << 0 << QByteArray("wxyz12");
  // Offset 2 with write position 5, and 6 more bytes need 5 + 6 = 11. The unread data is not moved
  // to the front.
  QTest::newRow("grows keeping offsets")
      << 8 << QStringList{"w:abcde", "r:2", "w:UVWXYZ"} << 11 << 2 << QByteArray("cdeUVWXYZ");
  // Each single byte added to a full buffer grows it by one: 3, then 4, then 5.
  QTest::newRow("one byte at a time into a full buffer")
      << 2 << QStringList{"w:ab", "c:c", "c:d", "c:e"} << 5 << 0 << QByteArray("abcde");
  // Zero bytes count like any others: 1 + 3 + 1 = 5.
  QTest::newRow("zero bytes count") << 2 << QStringList{"w:a", "z:3", "w:b"} << 5 << 0
                                    << QByteArray("a\0\0\0b", 5);
  // A buffer of capacity 0 still accepts a byte and grows to 1.
  QTest::newRow("zero capacity") << 0 << QStringList{"c:x"} << 1 << 0 << QByteArray("x");
  QTest::newRow("empty write") << 3 << QStringList{"w:"} << 3 << 0 << QByteArray();
  // 7 bytes with 4 + 2 consumed: the offset stays at 6, with "d" unread, because the buffer is not
  // empty yet.
  QTest::newRow("partial drain") << 10 << QStringList{"w:command", "r:4", "r:2"} << 10 << 6
                                 << QByteArray("d");
}

void TstPorts::bufferGrowth() {
  QFETCH(int, capacity);
  QFETCH(QStringList, ops);
  QFETCH(int, new_capacity);
  QFETCH(int, read_offset);
  QFETCH(QByteArray, unread);

  Buffer buffer(static_cast<unsigned int>(capacity));
  QVERIFY(buffer.IsEmpty());
  for (const QString& op : ops) {
    // Skips the operation letter and its colon.
    const QString arg = op.mid(2);
    switch (op.at(0).toLatin1()) {
      case 'w':
        buffer.Write(arg.toUtf8());
        break;
      case 'z':
        buffer.Write(QByteArray(arg.toInt(), '\0'));
        break;
      case 'c':
        // The single-char Write overload.
        buffer.Write(arg.at(0).toLatin1());
        break;
      case 'r':
        // SetRead consumes n bytes from the read position.
        buffer.SetRead(arg.toUInt());
        break;
    }
  }
  QCOMPARE(int(buffer.GetBufferSize()), new_capacity);
  QCOMPARE(int(buffer.GetReadOffset()), read_offset);
  QCOMPARE(int(buffer.GetDataSize()), unread.size());
  QCOMPARE(buffer.IsEmpty(), unread.isEmpty());
  QCOMPARE(buffer.GetReadPos(), buffer.GetData() + read_offset);
  QCOMPARE(QByteArray(buffer.GetReadPos(), int(buffer.GetDataSize())), unread);
  // Even when the data fills the capacity exactly, as with 10 of 10, a zero byte must follow the
  // unread data.
  QCOMPARE(buffer.GetReadPos()[buffer.GetDataSize()], '\0');  // zero-terminated
}

void TstPorts::bufferReusesBlockWhenItFits() {
  Buffer buffer(64);
  const char* block = buffer.GetData();
  for (int i = 0; i < 100; ++i) {
    // 14 + 2 = 16 bytes per round, well within 64, so the block never has to grow.
    buffer.Write(std::string("status request"));
    buffer.Write("\x10\x04", 2);
    QCOMPARE(buffer.GetReadPos(), block);  // drained buffers start over at offset 0, same block
    // Consuming all of it empties the buffer, and the next round's write starts again at offset 0.
    buffer.SetRead(buffer.GetDataSize());
  }
  QCOMPARE(buffer.GetData(), block);
  QCOMPARE(buffer.GetBufferSize(), 64u);
}

void TstPorts::bufferOverConsumption() {
  Buffer buffer(8);
  // Five bytes written, then two consumed, leaves 3 unread at offset 2.
  buffer.Write("abcde");
  buffer.SetRead(2);
  // QtTest fails the test if this critical message does not appear, so it checks both the text and
  // that it is emitted.
  QTest::ignoreMessage(QtCriticalMsg, "Read pos is more then write pos");
  buffer.SetRead(5);  // only 3 were left
  QVERIFY(buffer.IsEmpty());
  QCOMPARE(buffer.GetDataSize(), 0u);

  QTest::ignoreMessage(QtCriticalMsg, "Read pos is more then buffer size");
  // Past the buffer size as well, with its own message. The buffer still ends up empty.
  buffer.SetRead(100);
  QVERIFY(buffer.IsEmpty());
  buffer.Write("xy");
  QCOMPARE(QByteArray(buffer.GetReadPos(), int(buffer.GetDataSize())), QByteArray("xy"));
  // After the over-consumption the next write starts at offset 0.
  QCOMPARE(buffer.GetReadOffset(), 0u);
}

// ---- code pages ----------------------------------------------------------------------------

void TstPorts::convert_data() {
  QTest::addColumn<QByteArray>("to");
  QTest::addColumn<QByteArray>("from");
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<QByteArray>("output");

  // Iconv takes the target encoding first and the source second.
  const QByteArray cp866 = "CP866", cp1251 = "CP1251", utf8 = "UTF-8";
  QTest::newRow("cp866 letters") << cp866 << utf8 << QByteArray("Итого") << QByteArray::fromHex("88e2aea3ae");
  QTest::newRow("cp866 ascii and digits")
      << cp866 << utf8 << QByteArray("Total: 12.50\r\n") << QByteArray("Total: 12.50\r\n");
  // Guillemets, which have no cp866 byte, become plain double quotes.
  QTest::newRow("cp866 guillemets") << cp866 << utf8 << QByteArray("«Итого»")
                                    << QByteArray("\"") + QByteArray::fromHex("88e2aea3ae") + "\"";
  // The em dash becomes "-" and the euro sign becomes "EUR". The surrounding spaces come from the
  // input.
  QTest::newRow("cp866 dash and euro")
      << cp866 << utf8 << QByteArray("Сумма — 100 €") << QByteArray::fromHex("91e3acaca0") + " - 100 EUR";
  // The ellipsis becomes three dots.
  QTest::newRow("cp866 ellipsis") << cp866 << utf8 << QByteArray("Ждите…")
                                  << QByteArray::fromHex("86a4a8e2a5") + "...";
  QTest::newRow("cp866 has its own numero sign")
      << cp866 << utf8 << QByteArray("№ 5") << QByteArray("\xFC 5");
  QTest::newRow("cp866 curly quotes and en dash")
      << cp866 << utf8 << QByteArray("“a” ‘b’ 1–2") << QByteArray("\"a\" 'b' 1-2");
  QTest::newRow("cp866 rouble sign") << cp866 << utf8 << QByteArray("5 ₽")
                                     << QByteArray("5 ") + QByteArray::fromHex("e0e3a12e");
  // Accented letters lose their accent rather than turning into "?".
  QTest::newRow("cp866 accented letters")
      << cp866 << utf8 << QByteArray("café Müller") << QByteArray("cafe Muller");
  QTest::newRow("cp866 no transliteration") << cp866 << utf8 << QByteArray("a😀b中c") << QByteArray("a?b?c");
  // An invalid byte becomes one "?", and conversion goes on with the next byte.
  QTest::newRow("cp866 invalid utf-8") << cp866 << utf8
                                       << QByteArray(
                                              "ab\xFF"
                                              "cd")
                                       << QByteArray("ab?cd");
  // Two bytes of a 3-byte sequence followed by a plain letter: one "?" for the broken sequence,
  // then "cd" as usual.
  QTest::newRow("cp866 broken sequence") << cp866 << utf8
                                         << QByteArray(
                                                "ab\xE2\x82"
                                                "cd")
                                         << QByteArray("ab?cd");
  // An incomplete sequence at the very end also gives one "?".
  QTest::newRow("cp866 truncated at the end") << cp866 << utf8 << QByteArray("ab\xD0") << QByteArray("ab?");
  QTest::newRow("cp1251 has them all") << cp1251 << utf8 << QByteArray("«Итого» — 5 € №1…")
                                       << QByteArray::fromHex("abc8f2eee3eebb20972035208820b93185");
  // Only the characters cp1251 lacks are replaced. ½ becomes "1/2".
  QTest::newRow("cp1251 missing") << cp1251 << utf8 << QByteArray("x ₽ ½")
                                  << QByteArray("x \xF0\xF3\xE1. 1/2");
  // With an ASCII target, the sign becomes "RUB", the guillemets become quotes, and each of the
  // four Cyrillic letters becomes "?".
  QTest::newRow("ascii falls back") << QByteArray("ASCII") << utf8 << QByteArray("5 ₽ «ok» Итог")
                                    << QByteArray("5 RUB \"ok\" ????");
  QTest::newRow("utf-8 keeps zero bytes") << utf8 << utf8 << QByteArray("a\0b", 3) << QByteArray("a\0b", 3);
  // "И\0т" is 2 + 1 + 2 = 5 UTF-8 bytes and comes out as 3 bytes, with the zero kept in the
  // middle.
  QTest::newRow("cp866 keeps zero bytes")
      << cp866 << utf8 << QByteArray("И\0т", 5) << QByteArray("\x88\0\xE2", 3);
  // The reverse direction, from cp866 bytes back to UTF-8.
  QTest::newRow("from cp866") << utf8 << cp866 << QByteArray::fromHex("88e2aea3ae") << QByteArray("Итого");
  QTest::newRow("empty") << cp866 << utf8 << QByteArray() << QByteArray();
}

void TstPorts::convert() {
  QFETCH(QByteArray, to);
  QFETCH(QByteArray, from);
  QFETCH(QByteArray, input);
  QFETCH(QByteArray, output);
  // Target first, source second.
  Iconv iv(to, from);
  QVERIFY(iv.IsValid());
  // Comparing hex with spaces makes a failure show the bytes one by one.
  QCOMPARE(iv.Convert(input).toHex(' '), output.toHex(' '));
  // The converter is reusable: a second text converts the same way.
  QCOMPARE(iv.Convert(input).toHex(' '), output.toHex(' '));
}

void TstPorts::convertLongTextWithMissingCharacters() {
  // Far longer than one conversion step, with missing characters scattered through it: the whole
  // text comes out.
  QByteArray in, expected;
  for (int i = 0; i < 200; ++i) {
    in += "Позиция «" + QByteArray::number(i) + "» — 10 €\n";
    expected += QByteArray::fromHex("8faea7a8e6a8ef") + " \"" + QByteArray::number(i) + "\" - 10 EUR\n";
  }
  Iconv iv("CP866", "UTF-8");
  QCOMPARE(iv.Convert(in), expected);
}

void TstPorts::convertWithBadEncodingName() {
  // The regular expression must match the warning, and QtTest fails the test if no such warning is
  // emitted.
  QTest::ignoreMessage(QtWarningMsg,
                       QRegularExpression(QStringLiteral("^Failed to load iconv codec.*NO-SUCH")));
  Iconv iv("NO-SUCH-CODEPAGE", "UTF-8");
  QVERIFY(!iv.IsValid());
  // An invalid converter returns its input as it is.
  QCOMPARE(iv.Convert("Итого"), QByteArray("Итого"));  // passed through rather than lost
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TstPorts)
#include "tst_ports.moc"
