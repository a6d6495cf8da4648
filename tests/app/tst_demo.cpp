// The demo as a person runs it. scripts/run.sh --devices-only starts the real ostrel-hub serving
// demo/webapp and the simulators of scripts/demo/*.sh, and writes the workstation's
// configuration and environment exactly as for `scripts/run.sh`; then the workstation's own
// start-up runs in this process against them. The test logs in as a cashier, presents a customer
// card, sells for cash (the customer is forgotten after the sale) and
// requires the receipt at the simulator that prints it (what it printed, in run/<name>.txt): the
// fiscal register's when the demo has one, else the receipt printer's.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "app/startup.h"
#include "web/webwindow.h"

namespace {

QString run_dir;
QStringList failures;
QStringList notes;

void Fail(const QString& what) {
  failures << what;
  std::printf("FAIL: %s\n", qPrintable(what));
  std::fflush(stdout);
}

Webwindow* FindWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = qobject_cast<Webwindow*>(widget)) return window;
  return nullptr;
}

QVariant Eval(const QString& script) {
  Webwindow* window = FindWindow();
  return window ? window->page()->mainFrame()->evaluateJavaScript(script) : QVariant();
}

QString ReadText(const QString& name) {
  QFile file(QDir(run_dir).filePath(name));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Presents a card at the simulated reader, as `echo "card ID" > run/reader.in` does.
bool PresentCard(const char* id) {
  QFile pipe(QDir(run_dir).filePath(QStringLiteral("reader.in")));
  if (!pipe.exists() || !pipe.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  return pipe.write(QByteArray("card ") + id + '\n') > 0;
}

// A person's session: each step waits (polling) for its condition, then acts.
struct Step {
  QString what;
  std::function<bool()> ready;
  std::function<void()> act;
};

const int kStepTimeoutMsec = 60000;
// The catalog's product buttons (a label printer adds a label button after each).
#define kProducts "'.products .btn:not(.label-action)'"

// Where the sale's receipt must come out, and what it must say.
struct ReceiptCheck {
  QString file;
  QStringList texts;
};

ReceiptCheck ExpectedReceipt() {
  if (QFile::exists(QDir(run_dir).filePath(QStringLiteral("payonline.txt"))))
    return {
        QStringLiteral("payonline.txt"),
        {QStringLiteral("==== fiscal receipt"), QString::fromUtf8("Капучино: 2 x 180.00 = 360.00"),
         QString::fromUtf8("cashier: Анна"), QStringLiteral("TOTAL 510.00"), QStringLiteral("cash 510.00")}};
  return {QStringLiteral("vkp80.txt"),
          {QString::fromUtf8("Капучино"), QString::fromUtf8("Оплата: наличные"), QStringLiteral("510.00")}};
}

void DriveSession() {
  auto* steps = new std::vector<Step>;
  auto* printed_before = new QString;
  const ReceiptCheck receipt = ExpectedReceipt();
  *steps = {
      {"the login page with its cashiers comes from the hub",
       [] {
         Webwindow* w = FindWindow();
         return w && w->url().path() == QLatin1String("/login.html") &&
                Eval(QStringLiteral("document.querySelectorAll('#cashiers .btn').length")).toInt() > 0;
       },
       [] { Eval(QStringLiteral("document.querySelector('#cashiers .btn').click()")); }},
      {"the sale page shows the catalog",
       [] {
         Webwindow* w = FindWindow();
         return w && w->url().path() == QLatin1String("/sale.html") &&
                Eval(QStringLiteral("document.querySelectorAll(" kProducts ").length")).toInt() > 5;
       },
       [] {
         // A customer presents a card at the reader.
         if (!PresentCard("0000000A")) Fail(QStringLiteral("no reader command pipe in the run folder"));
       }},
      {"the customer's card names the sale's customer",
       [] {
         return Eval(QStringLiteral("document.getElementById('customer').textContent"))
             .toString()
             .contains(QStringLiteral("0000000A"));
       },
       [printed_before, receipt] {
         *printed_before = ReadText(receipt.file);
         Eval(QStringLiteral("var b = document.querySelectorAll(" kProducts ");"
                             "b[1].click(); b[1].click(); b[5].click();"
                             "document.getElementById('pay-cash').click();"));
       }},
      {"the cash sale is paid and its receipt comes out at " + receipt.file,
       [printed_before, receipt] {
         const QString printed = ReadText(receipt.file).mid(printed_before->size());
         for (const QString& text : receipt.texts)
           if (!printed.contains(text)) return false;
         // "printed" is said once the register registered the receipt, not when it was handed over.
         return !Eval(QStringLiteral("document.getElementById('message').textContent"))
                     .toString()
                     .startsWith(QString::fromUtf8("Печать чека"));
       },
       [] {
         const QString message =
             Eval(QStringLiteral("document.getElementById('message').textContent")).toString();
         if (!message.startsWith(QString::fromUtf8("Оплачено наличными")) ||
             !message.contains(QString::fromUtf8("Чек напечатан")))
           Fail(QStringLiteral("the page says: ") + message);
         // The next sale starts without the last customer's card.
         const QString customer =
             Eval(QStringLiteral("document.getElementById('customer').textContent")).toString();
         if (!customer.isEmpty()) Fail(QStringLiteral("the customer stays after the sale: ") + customer);
       }},
  };
  auto* index = new size_t(0);
  auto* clock = new QElapsedTimer;
  clock->start();
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [=]() {
    if (*index >= steps->size()) {
      timer->stop();
      if (Webwindow* w = FindWindow()) w->close();
      return;
    }
    const Step& step = steps->at(*index);
    if (step.ready()) {
      std::printf("PASS: %s\n", qPrintable(step.what));
      std::fflush(stdout);
      step.act();
      ++*index;
      clock->restart();
    } else if (clock->elapsed() > kStepTimeoutMsec) {
      Fail(QStringLiteral("time-out waiting for: ") + step.what + QStringLiteral("; the page says: ") +
           Eval(QStringLiteral("(document.getElementById('message') || {}).textContent")).toString());
      *index = steps->size();
    }
  });
  timer->start(100);
}

// A loopback port nobody listens on at the moment.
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

void StartDriver() {
  if (!run_dir.isEmpty()) DriveSession();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartDriver)

int main(int, char**) {
  QTemporaryDir dir;
  run_dir = dir.path();
  const int port = FreePort();
  if (port == 0) {
    std::printf("FAIL: no free port\n");
    return 1;
  }

  // The hub, the simulators and the configuration, exactly as the demo command makes them.
  QProcess demo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("OSTREL_DEMO_RUN_DIR"), run_dir);
  env.insert(QStringLiteral("OSTREL_DEMO_PORT"), QString::number(port));
  env.insert(QStringLiteral("OSTREL_BUILD_DIR"), QStringLiteral(OSTREL_BUILD_DIR));
  demo.setProcessEnvironment(env);
  demo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  demo.start(QStringLiteral("bash"),
             {QStringLiteral(OSTREL_SOURCE_DIR "/scripts/run.sh"), QStringLiteral("--devices-only")});
  QByteArray said;
  while (!said.contains("demo ready") && demo.waitForReadyRead(60000)) said += demo.readAllStandardOutput();
  std::printf("%s", said.constData());
  if (!said.contains("demo ready")) {
    std::printf("FAIL: the demo devices did not start\n");
    demo.kill();
    return 1;
  }

  // The workstation's environment as run.sh exports it, and the size it uses without a display.
  QFile env_file(QDir(run_dir).filePath(QStringLiteral("ostrel.env")));
  if (!env_file.open(QIODevice::ReadOnly)) {
    std::printf("FAIL: no run/ostrel.env\n");
    demo.kill();
    return 1;
  }
  for (const QByteArray& line : env_file.readAll().split('\n')) {
    const int eq = line.indexOf('=');
    if (eq > 0) qputenv(line.left(eq).constData(), line.mid(eq + 1));
  }
  qputenv("OSTREL_WINDOW_SIZE", "1280x800");

  char name[] = "ostrel";
  char* argv[] = {name, nullptr};
  int argc = 1;
  const int status = OstrelMain(argc, argv);
  if (status != 0) Fail(QStringLiteral("the workstation exited with status %1").arg(status));

  ::kill(static_cast<pid_t>(demo.processId()), SIGTERM);
  if (!demo.waitForFinished(15000)) demo.kill();
  if (!failures.isEmpty()) {
    std::printf("--- workstation log ---\n%s",
                qPrintable(ReadText(QStringLiteral("ostrel.log")).right(6000)));
    for (const QString& file : {QStringLiteral("vkp80.txt"), QStringLiteral("payonline.txt")})
      std::printf("--- %s ---\n%s", qPrintable(file), qPrintable(ReadText(file).right(3000)));
  }
  std::printf("%d failed\n", int(failures.size()));
  return failures.isEmpty() ? 0 : 1;
}
