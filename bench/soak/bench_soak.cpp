// A kiosk's busy days in compressed time. scripts/run.sh --devices-only starts the real ostrel-hub
// serving demo/webapp and the simulators of scripts/demo/*.sh; the workstation's own start-up runs
// in this process against them and is driven through the demo application, round after round:
//
//   every round      log in (a page load), the sale page reloaded --reloads times, a cash sale with
//                    its fiscal receipt, a label, log out (a page load);
//   every C rounds   a card sale at the terminal (--card-every);
//   every L rounds   a loyalty card from the dispenser (--loyalty-every);
//   every H rounds   the hub restarted: the workstation reconnects and reloads (--hub-every);
//   every U rounds   each device unplugged and plugged back in, one after the other (--unplug-every).
//
// Every --sample-every rounds it samples this process's resident memory, open descriptors and
// threads, the log's size and the journal store's size, and at the end prints the slope of each
// per round and per page load over the samples after --warmup rounds (least squares). Then a bare
// QWebView loads the demo's pages from disk as many times in a child run of this program
// (--bare LOADS), sampled the same way, for comparison in the same run.
//
//   bench_soak [--rounds N] [--reloads R] [--sample-every K] [--warmup W] [--card-every C]
//              [--loyalty-every L] [--hub-every H] [--unplug-every U] [--no-bare]
//
// Run it with QT_QPA_PLATFORM=offscreen (or under xvfb-run) and, on a shared machine, niced.

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "app/startup.h"
#include "hardcore/device.h"
#include "hardcore/devicemap.h"
#include "hub/hubclient.h"
#include "web/webwindow.h"

namespace {

struct Options {
  int rounds = 200;
  int reloads = 8;
  int sample_every = 10;
  int warmup = 20;
  int card_every = 5;
  int loyalty_every = 10;
  int hub_every = 50;
  int unplug_every = 50;
  bool bare = true;
};

Options options;
QString run_dir;
QProcess* demo = nullptr;
int hub_port = 0;

// --- sampling ---

struct Sample {
  int round;
  long long loads;
  double rss_kb;
  int fds;
  int threads;
  qint64 log_bytes;
  qint64 journal_bytes;
};

double StatusValue(const char* key) {
  QFile file(QStringLiteral("/proc/self/status"));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : file.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toDouble();
  return -1;
}

int OpenFds() {
  return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

qint64 FilesSize(const QString& dir, const QStringList& patterns) {
  qint64 total = 0;
  QDirIterator it(dir, patterns, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) total += QFileInfo(it.next()).size();
  return total;
}

Sample TakeSample(int round, long long loads) {
  Sample s;
  s.round = round;
  s.loads = loads;
  s.rss_kb = StatusValue("VmRSS:");
  s.threads = int(StatusValue("Threads:"));
  s.fds = OpenFds();
  s.log_bytes = run_dir.isEmpty() ? 0 : FilesSize(run_dir, {QStringLiteral("ostrel.log*")});
  // The hub client's store of unsent rows (SQLite with its write-ahead log) and its storage files.
  s.journal_bytes =
      run_dir.isEmpty()
          ? 0
          : FilesSize(QDir(run_dir).filePath(QStringLiteral("home/.ostrel")),
                      {QStringLiteral("*.db*"), QStringLiteral("*.sqlite*"), QStringLiteral("*journal*")});
  return s;
}

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
  mx /= n;
  my /= n;
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < n; ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
  return sxx > 0 ? sxy / sxx : 0;
}

void PrintSamples(const char* title, const std::vector<Sample>& samples, int warmup_round) {
  std::printf("%s\n  %6s %8s %10s %5s %7s %10s %10s\n", title, "round", "loads", "RSS KiB", "fds", "threads",
              "log B", "journal B");
  for (const Sample& s : samples)
    std::printf("  %6d %8lld %10.0f %5d %7d %10lld %10lld\n", s.round, s.loads, s.rss_kb, s.fds, s.threads,
                static_cast<long long>(s.log_bytes), static_cast<long long>(s.journal_bytes));
  std::vector<double> rounds, loads, rss, fds, threads, log, journal;
  for (const Sample& s : samples) {
    if (s.round < warmup_round) continue;
    rounds.push_back(s.round);
    loads.push_back(double(s.loads));
    rss.push_back(s.rss_kb);
    fds.push_back(s.fds);
    threads.push_back(s.threads);
    log.push_back(double(s.log_bytes));
    journal.push_back(double(s.journal_bytes));
  }
  if (rounds.size() < 2) {
    std::printf("  too few samples after the warm-up for a slope\n");
    return;
  }
  std::printf(
      "  after warm-up (%zu samples from round %d): per round RSS %+.2f KiB, fds %+.4f, threads %+.4f, "
      "log %+.0f B, journal %+.0f B\n",
      rounds.size(), warmup_round, Slope(rounds, rss), Slope(rounds, fds), Slope(rounds, threads),
      Slope(rounds, log), Slope(rounds, journal));
  // The script engine's collector makes the resident size swing by tens of megabytes; the lowest
  // sample of each stretch of five shows the floor it comes back to.
  std::vector<double> floor_loads, floor_rss;
  for (size_t at = 0; at + 5 <= rss.size(); at += 5) {
    size_t lowest = at;
    for (size_t i = at; i < at + 5; ++i)
      if (rss[i] < rss[lowest]) lowest = i;
    floor_loads.push_back(loads[lowest]);
    floor_rss.push_back(rss[lowest]);
  }
  std::printf("  per page load: RSS %+.3f KiB (all samples)", Slope(loads, rss));
  if (floor_rss.size() >= 2)
    std::printf(", %+.3f KiB (lowest of each 5 samples)", Slope(floor_loads, floor_rss));
  std::printf("\n");
  std::fflush(stdout);
}

// --- the workstation ---

Webwindow* FindWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = qobject_cast<Webwindow*>(widget)) return window;
  return nullptr;
}

QVariant Eval(const QString& script) {
  Webwindow* window = FindWindow();
  return window ? window->page()->mainFrame()->evaluateJavaScript(script) : QVariant();
}

QString Path() {
  Webwindow* window = FindWindow();
  return window ? window->url().path() : QString();
}

QString Message() {
  return Eval(QStringLiteral("(document.getElementById('message') || {}).textContent || ''")).toString();
}

qint64 FileSize(const QString& name) {
  return QFileInfo(QDir(run_dir).filePath(name)).size();
}

// The processes of this run's simulators and hub, found by the run directory in their command line.
QList<qint64> ProcessesOf(const QString& program, const QString& mark) {
  QList<qint64> pids;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric) continue;
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> args = file.readAll().split('\0');
    if (args.isEmpty() || !args.first().endsWith(program.toUtf8())) continue;
    for (const QByteArray& arg : args)
      if (QString::fromUtf8(arg) == mark) pids << pid;
  }
  return pids;
}

bool DeviceReady(const QString& uid) {
  Device* device = DeviceMap::device_map ? DeviceMap::device_map->GetDevice(uid) : nullptr;
  return device && device->IsReady();
}

// A step of a round: waits (polling) until ready, then acts. A step that is not ready within its
// time ends the round as failed; the next round starts from the login page.
struct Step {
  QString what;
  std::function<bool()> ready;
  std::function<void()> act;
  int timeout_msec = 60000;
};

class Driver : public QObject {
 public:
  Driver() {
    connect(&timer, &QTimer::timeout, this, &Driver::Tick);
    timer.start(20);
    clock.start();
    total.start();
  }

 private:
  void Hook() {
    Webwindow* window = FindWindow();
    if (!window || hooked == window) return;
    hooked = window;
    connect(window, &QWebView::loadFinished, this, [this] { ++loads; });
  }

  void Tick() {
    Hook();
    if (steps.empty() || index >= steps.size()) {
      if (round > 0 && (round % options.sample_every == 0 || round == options.rounds)) {
        samples.push_back(TakeSample(round, loads));
        const Sample& s = samples.back();
        std::printf("round %d: %lld page loads, RSS %.0f KiB, fds %d, threads %d, %d failed steps, %.0f s\n",
                    round, loads, s.rss_kb, s.fds, s.threads, failures, total.elapsed() / 1000.0);
        std::fflush(stdout);
      }
      if (round >= options.rounds) {
        timer.stop();
        if (Webwindow* window = FindWindow()) window->close();
        return;
      }
      ++round;
      MakeRound();
      index = 0;
      clock.restart();
    }
    Step& step = steps[index];
    if (step.ready()) {
      if (step.act) step.act();
      ++index;
      clock.restart();
    } else if (clock.elapsed() > step.timeout_msec) {
      ++failures;
      std::printf("round %d: time-out waiting for: %s (page %s, message \"%s\")\n", round,
                  qPrintable(step.what), qPrintable(Path()), qPrintable(Message()));
      std::fflush(stdout);
      // Back to the start page for the next round.
      if (Webwindow* window = FindWindow()) window->load(Webwindow::StartUrl());
      index = steps.size();
    }
  }

  static bool OnLogin() {
    return Path() == QLatin1String("/login.html") &&
           Eval(QStringLiteral("document.querySelectorAll('#cashiers .btn').length")).toInt() > 0;
  }
  static bool OnSale() {
    return Path() == QLatin1String("/sale.html") &&
           Eval(QStringLiteral("document.querySelectorAll('.products .btn').length")).toInt() > 5;
  }
  static bool HubConnected() {
    return HubClient::hub_client && HubClient::hub_client->GetConnectionState().is_connected;
  }
  static bool Idle() {
    // Nothing in progress on the sale page (a payment or an issue).
    const QString message = Message();
    return !message.contains(QString::fromUtf8("…"));
  }

  void MakeRound() {
    steps.clear();
    steps.push_back({QStringLiteral("the login page"), OnLogin,
                     [] { Eval(QStringLiteral("document.querySelector('#cashiers .btn').click()")); }});
    for (int i = 0; i < options.reloads; ++i)
      steps.push_back({QStringLiteral("the sale page before a reload"), OnSale, [] {
                         if (Webwindow* window = FindWindow()) window->reload();
                       }});
    steps.push_back({QStringLiteral("the sale page"), OnSale, [this] {
                       fiscal_before = FileSize(QStringLiteral("payonline.txt"));
                       Eval(QStringLiteral(
                           "var b = document.querySelectorAll('.products .btn');"
                           "b[1].click(); b[5].click(); document.getElementById('pay-cash').click();"));
                     }});
    steps.push_back({QStringLiteral("the cash sale's receipt"),
                     [this] {
                       return FileSize(QStringLiteral("payonline.txt")) > fiscal_before &&
                              Message().startsWith(QString::fromUtf8("Оплачено наличными")) &&
                              Message().contains(QString::fromUtf8("Чек напечатан"));
                     },
                     [this] {
                       labels_before = FileSize(QStringLiteral("tsc.txt"));
                       // Label mode on, the product's button prints its label, label mode off.
                       Eval(QStringLiteral(
                           "var m = document.querySelector('#label-mode .btn'); m.click();"
                           "document.querySelectorAll('.products .btn')[1].click(); m.click();"));
                     }});
    steps.push_back({QStringLiteral("the label at the label printer"),
                     [this] { return FileSize(QStringLiteral("tsc.txt")) > labels_before; }, nullptr});
    if (round % options.card_every == 0) {
      steps.push_back({QStringLiteral("the sale page before a card sale"), [] { return OnSale() && Idle(); },
                       [] {
                         Eval(
                             QStringLiteral("document.querySelectorAll('.products .btn')[0]"
                                            ".click(); document.getElementById('pay-card').click();"));
                       }});
      steps.push_back({QStringLiteral("the card sale's receipt"),
                       [] {
                         return Message().startsWith(QString::fromUtf8("Оплачено картой")) &&
                                Message().contains(QString::fromUtf8("Чек напечатан"));
                       },
                       nullptr});
    }
    if (round % options.loyalty_every == 0) {
      steps.push_back({QStringLiteral("the sale page before a loyalty card"),
                       [] { return OnSale() && Idle(); },
                       [] { Eval(QStringLiteral("document.querySelector('#loyalty button').click()")); }});
      steps.push_back({QStringLiteral("the loyalty card handed out"),
                       [] {
                         const QString message = Message();
                         return message.contains(QString::fromUtf8("выдана")) ||
                                message.contains(QString::fromUtf8("Карту выдать не удалось")) ||
                                message.contains(QString::fromUtf8("не готов"));
                       },
                       [this] {
                         if (!Message().contains(QString::fromUtf8("выдана"))) ++loyalty_refused;
                         loyalty_issued.restart();
                       }});
      // The simulated customer takes the card and puts it back at the slot; the page reads it back.
      // (On the login page that card would log someone in.)
      steps.push_back({QStringLiteral("the loyalty card read back"),
                       [this] {
                         return Message().startsWith(QString::fromUtf8("Карта лояльности")) ||
                                loyalty_issued.elapsed() > 15000;
                       },
                       nullptr});
    }
    steps.push_back({QStringLiteral("the sale page before logging out"), [] { return OnSale() && Idle(); },
                     [] { Eval(QStringLiteral("document.getElementById('logout').click()")); }});
    steps.push_back({QStringLiteral("the login page after logging out"), OnLogin, nullptr});
    if (round % options.hub_every == 0) {
      // The workstation notices, reconnects (its production interval) and finds the cache unchanged.
      steps.push_back({QStringLiteral("the hub restarted"), HubConnected, [this] { RestartHub(); }});
      steps.push_back(
          {QStringLiteral("the hub connection lost"), [] { return !HubConnected(); }, nullptr, 20000});
      steps.push_back({QStringLiteral("the hub connection back"), HubConnected, nullptr});
    }
    if (round % options.unplug_every == 0) {
      // Each device in turn: unplugged (its pty and link go) until the driver notices (at most
      // 15 s), plugged back in, and ready again.
      for (const QString& name :
           {QStringLiteral("vkp80"), QStringLiteral("payonline"), QStringLiteral("tsc"),
            QStringLiteral("ddm"), QStringLiteral("ingenico"), QStringLiteral("reader")}) {
        const QString link = QDir(run_dir).filePath(QStringLiteral("ports/") + name);
        const QString uid =
            (name == QLatin1String("reader") ? QStringLiteral("tesselreader") : name) + QStringLiteral(":0");
        steps.push_back({QStringLiteral("unplugging ") + name, [] { return true; },
                         [this, link, uid] {
                           unplugged.restart();
                           was_ready = DeviceReady(uid);
                           for (qint64 pid : ProcessesOf(QStringLiteral("ostrel-sim"), link))
                             ::kill(static_cast<pid_t>(pid), SIGUSR1);
                         }});
        steps.push_back({name + QStringLiteral(" seen unplugged"),
                         [this, uid] {
                           return unplugged.elapsed() > 15000 ||
                                  (unplugged.elapsed() > 500 && !DeviceReady(uid));
                         },
                         [link] {
                           for (qint64 pid : ProcessesOf(QStringLiteral("ostrel-sim"), link))
                             ::kill(static_cast<pid_t>(pid), SIGUSR2);
                         }});
        // A device that was not ready before (a dispenser out of cards) only gets its time.
        steps.push_back({name + QStringLiteral(" ready again"),
                         [this, uid] { return was_ready ? DeviceReady(uid) : unplugged.elapsed() > 5000; },
                         nullptr});
      }
    }
  }

  void RestartHub() {
    const QString data_dir = QDir(run_dir).filePath(QStringLiteral("hub"));
    for (qint64 pid : ProcessesOf(QStringLiteral("ostrel-hub"), data_dir))
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    // The same command as scripts/run.sh's, in the background (this run's directory holds its data).
    QProcess::startDetached(QStringLiteral(OSTREL_BUILD_DIR "/ostrel-hub"),
                            {QStringLiteral("--data-dir"), data_dir, QStringLiteral("--webapp"),
                             QStringLiteral(OSTREL_SOURCE_DIR "/demo/webapp"), QStringLiteral("--address"),
                             QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(hub_port),
                             QStringLiteral("--auto-approve")},
                            run_dir);
    ++hub_restarts;
  }

 public:
  std::vector<Sample> samples;
  int round = 0;
  long long loads = 0;
  int failures = 0;
  int hub_restarts = 0;
  int loyalty_refused = 0;
  QElapsedTimer total;

 private:
  QTimer timer;
  QElapsedTimer clock;
  std::vector<Step> steps;
  size_t index = 0;
  QPointer<Webwindow> hooked;
  qint64 fiscal_before = 0;
  qint64 labels_before = 0;
  QElapsedTimer loyalty_issued;
  QElapsedTimer unplugged;
  bool was_ready = false;
};

Driver* driver = nullptr;

void StartDriver() {
  if (!run_dir.isEmpty()) driver = new Driver;
}

Q_COREAPP_STARTUP_FUNCTION(StartDriver)

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// --- the baseline: a bare web view ---

int RunBare(int argc, char** argv, long long page_loads, int sample_every_loads, long long warmup_loads) {
  QApplication app(argc, argv);
  QWebView view;
  view.resize(1280, 800);
  const QDir webapp(QStringLiteral(OSTREL_SOURCE_DIR "/demo/webapp"));
  const QUrl pages[] = {QUrl::fromLocalFile(webapp.filePath(QStringLiteral("login.html"))),
                        QUrl::fromLocalFile(webapp.filePath(QStringLiteral("sale.html")))};
  // The pages look for the workstation's objects, which a bare view does not have: their script
  // errors are not of interest here.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  std::vector<Sample> samples;
  QElapsedTimer clock;
  clock.start();
  for (long long load = 1; load <= page_loads; ++load) {
    QEventLoop loop;
    QObject::connect(&view, &QWebView::loadFinished, &loop, &QEventLoop::quit);
    view.load(pages[load % 2]);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    if (load % sample_every_loads == 0 || load == page_loads) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      samples.push_back(TakeSample(int(load / sample_every_loads), load));
    }
  }
  std::printf("bare QWebView: %lld page loads of demo/webapp from disk in %.0f s\n", page_loads,
              clock.elapsed() / 1000.0);
  PrintSamples("bare QWebView samples (round = sample number):", samples,
               int(warmup_loads / qMax(1, sample_every_loads)));
  return 0;
}

int IntArg(const QStringList& args, const QString& name, int fallback) {
  const int at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  if (args.value(0) == QLatin1String("--bare"))
    return RunBare(argc, argv, args.value(1).toLongLong(), args.value(2).toInt(), args.value(3).toLongLong());

  options.rounds = IntArg(args, QStringLiteral("--rounds"), options.rounds);
  options.reloads = IntArg(args, QStringLiteral("--reloads"), options.reloads);
  options.sample_every = qMax(1, IntArg(args, QStringLiteral("--sample-every"), options.sample_every));
  options.warmup = IntArg(args, QStringLiteral("--warmup"), options.warmup);
  options.card_every = qMax(1, IntArg(args, QStringLiteral("--card-every"), options.card_every));
  options.loyalty_every = qMax(1, IntArg(args, QStringLiteral("--loyalty-every"), options.loyalty_every));
  options.hub_every = qMax(1, IntArg(args, QStringLiteral("--hub-every"), options.hub_every));
  options.unplug_every = qMax(1, IntArg(args, QStringLiteral("--unplug-every"), options.unplug_every));
  options.bare = !args.contains(QStringLiteral("--no-bare"));

  QTemporaryDir dir;
  run_dir = dir.path();
  // OSTREL_SOAK_KEEP=1 keeps the run directory (logs, what the simulators printed).
  if (qEnvironmentVariableIsSet("OSTREL_SOAK_KEEP")) {
    dir.setAutoRemove(false);
    std::printf("run directory: %s\n", qPrintable(run_dir));
  }
  hub_port = FreePort();
  const int bank_port = FreePort();
  if (hub_port == 0 || bank_port == 0) {
    std::printf("no free port\n");
    return 1;
  }

  // The hub, the simulators and the configuration, exactly as the demo command makes them.
  QProcess devices;
  demo = &devices;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("OSTREL_DEMO_RUN_DIR"), run_dir);
  env.insert(QStringLiteral("OSTREL_DEMO_PORT"), QString::number(hub_port));
  env.insert(QStringLiteral("OSTREL_DEMO_BANK_PORT"), QString::number(bank_port));
  env.insert(QStringLiteral("OSTREL_BUILD_DIR"), QStringLiteral(OSTREL_BUILD_DIR));
  devices.setProcessEnvironment(env);
  // What the demo and its simulators print goes to a file: a pipe nobody reads would fill up and
  // stop them.
  const QString demo_out = QDir(run_dir).filePath(QStringLiteral("demo.out"));
  devices.setProcessChannelMode(QProcess::MergedChannels);
  devices.setStandardOutputFile(demo_out);
  devices.start(QStringLiteral("bash"),
                {QStringLiteral(OSTREL_SOURCE_DIR "/scripts/run.sh"), QStringLiteral("--devices-only")});
  QByteArray said;
  QElapsedTimer starting;
  starting.start();
  while (!said.contains("demo ready") && starting.elapsed() < 60000 &&
         devices.state() != QProcess::NotRunning) {
    devices.waitForFinished(200);
    QFile out(demo_out);
    if (out.open(QIODevice::ReadOnly)) said = out.readAll();
  }
  if (!said.contains("demo ready")) {
    std::printf("the demo devices did not start:\n%s\n", said.constData());
    devices.kill();
    return 1;
  }
  QFile env_file(QDir(run_dir).filePath(QStringLiteral("ostrel.env")));
  if (!env_file.open(QIODevice::ReadOnly)) {
    std::printf("no run/ostrel.env\n");
    devices.kill();
    return 1;
  }
  for (const QByteArray& line : env_file.readAll().split('\n')) {
    const int eq = line.indexOf('=');
    if (eq > 0) qputenv(line.left(eq).constData(), line.mid(eq + 1));
  }
  qputenv("OSTREL_WINDOW_SIZE", "1280x800");

  std::printf(
      "soak: %d rounds, %d reloads a round, card sale every %d, loyalty card every %d, hub restart every "
      "%d, unplug every %d; sample every %d rounds, warm-up %d rounds\n",
      options.rounds, options.reloads, options.card_every, options.loyalty_every, options.hub_every,
      options.unplug_every, options.sample_every, options.warmup);
  std::fflush(stdout);
  char name[] = "ostrel";
  char* ostrel_argv[] = {name, nullptr};
  int ostrel_argc = 1;
  const int status = OstrelMain(ostrel_argc, ostrel_argv);
  if (status != 0) std::printf("the workstation exited with status %d\n", status);

  long long page_loads = 0;
  if (driver) {
    page_loads = driver->loads;
    std::printf(
        "workstation: %d rounds, %lld page loads, %d hub restarts, %d failed steps, %d loyalty cards "
        "refused, %.0f s\n",
        driver->round, driver->loads, driver->hub_restarts, driver->failures, driver->loyalty_refused,
        driver->total.elapsed() / 1000.0);
    PrintSamples("workstation samples:", driver->samples, options.warmup);
  }
  for (qint64 pid : ProcessesOf(QStringLiteral("ostrel-hub"), QDir(run_dir).filePath(QStringLiteral("hub"))))
    ::kill(static_cast<pid_t>(pid), SIGTERM);
  ::kill(static_cast<pid_t>(devices.processId()), SIGTERM);
  if (!devices.waitForFinished(15000)) devices.kill();

  if (options.bare && page_loads > 0 && driver) {
    // The same number of page loads, sampled as often per load, in a fresh process.
    const long long per_sample =
        qMax(1LL, page_loads / qMax(1LL, static_cast<long long>(driver->samples.size())));
    const long long warmup_loads = page_loads * options.warmup / qMax(1, options.rounds);
    QProcess bare;
    bare.setProcessChannelMode(QProcess::ForwardedChannels);
    bare.start(QString::fromLocal8Bit(argv[0]), {QStringLiteral("--bare"), QString::number(page_loads),
                                                 QString::number(per_sample), QString::number(warmup_loads)});
    bare.waitForFinished(-1);
  }
  return status;
}
