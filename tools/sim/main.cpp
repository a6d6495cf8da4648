// ostrel-sim: runs one simulated serial device on a pseudo-terminal until it is interrupted.
//
//   ostrel-sim <kind> --link <path> [--verbose] [--commands <fifo>] [options of the kind]
//
// The workstation finds the device when <path> lies in its OSTREL_PORT_DIR.
// SIGUSR1 unplugs the device (its pty and link go, as a USB adapter's node does), SIGUSR2 plugs it
// back in (a new pty behind the same link).
// A new device kind adds one line to kKinds below.

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "ddmsim.h"
#include "kpm150hsim.h"
#include "payonlinesim.h"
#include "printersim.h"
#include "readersim.h"
#include "simulator.h"
#include "terminalsim.h"
#include "tscsim.h"

namespace {

// Answers every chunk with the same bytes.
class EchoSimulator : public Simulator {
 public:
  ~EchoSimulator() override { Stop(); }

 protected:
  QByteArray Answer(const QByteArray& received) override { return received; }
};

struct Kind {
  const char* name;
  const char* help;
  // Builds the simulator from the options that follow the common ones; null on a bad option.
  std::function<Simulator*(const QStringList& options)> create;
};

// Kinds that take commands on standard input while they run: handle one line, false if bad.
struct KindCommands {
  const char* name;
  std::function<bool(Simulator* sim, const QString& line)> handle;
};

const Kind kKinds[] = {
    {"echo", "sends back every byte it receives", [](const QStringList&) { return new EchoSimulator; }},
    {"silent", "records what it receives and never answers",
     [](const QStringList&) {
       Simulator* s = new Simulator;
       s->SetSilent(true);
       return s;
     }},
    {"vkp80",
     "Custom VKP80II receipt printer; prints each receipt as text (--status HEX, --probe HEX, --no-status)",
     [](const QStringList& o) { return CreatePrinterSimulator(QStringLiteral("vkp80"), o); }},
    {"tg240", "Custom TG2480H receipt printer (options as vkp80)",
     [](const QStringList& o) { return CreatePrinterSimulator(QStringLiteral("tg240"), o); }},
    {"tup900", "Star TUP900 receipt printer (options as vkp80)",
     [](const QStringList& o) { return CreatePrinterSimulator(QStringLiteral("tup900"), o); }},
    {"ppu700", "Citizen PPU700 receipt printer (options as vkp80)",
     [](const QStringList& o) { return CreatePrinterSimulator(QStringLiteral("ppu700"), o); }},
    {"kpm150h",
     "Custom KPM150H receipt printer with its TrueType font; prints each receipt as text (--font-present, "
     "--refuse-font, --status HEX of bytes 2-5, --no-status)",
     [](const QStringList& o) { return CreateKpm150hSimulator(o); }},
    {"tsc",
     "TSC label printer (TSPL); prints each label as its size, barcodes and text lines (--status HEX, "
     "--no-status)",
     [](const QStringList& o) { return CreateTscSimulator(o); }},
    {"payonline",
     "Payonline fiscal register; prints each receipt, slip and report as text (--password N, --closed-shift; "
     "commands: cover open|closed, fail CMD CODE [TIMES] in hex)",
     [](const QStringList& o) { return CreatePayonlineSimulator(o); }},
    {"ddm",
     "DDM card dispenser with a MIFARE reader; prints every move and card write (--cards N, --boot, "
     "--model TEXT, --card-key HEX, --key-a HEX, --take-after MS, --reinsert-after MS)",
     [](const QStringList& o) { return CreateDdmSimulator(o); }},
    {"ingenico",
     "Ingenico card terminal with a bank host on 127.0.0.1; prints the dialogue "
     "(--bank approve|decline|silent, --bank-port N; without it, or with 0, a port the system gives)",
     CreateTerminalSimulator},
    {"tesselreader",
     "Tessel identifier reader; prints the dialogue, presents cards typed as \"card <hex id>\" (--type N)",
     CreateReaderSimulator},
};

const KindCommands kKindCommands[] = {
    {"payonline", PayonlineSimulatorCommand},
    {"ingenico", TerminalSimulatorCommand},
    {"tesselreader", ReaderSimulatorCommand},
};

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t unplug_requested = 0;
volatile sig_atomic_t plug_requested = 0;

void OnSignal(int) {
  stop_requested = 1;
}

void OnPlugSignal(int signal_number) {
  if (signal_number == SIGUSR1)
    unplug_requested = 1;
  else
    plug_requested = 1;
}

void Usage() {
  std::fprintf(stderr,
               "usage: ostrel-sim <kind> --link <path> [--verbose] [--commands <fifo>] [options]\nkinds:\n");
  for (const Kind& k : kKinds) std::fprintf(stderr, "  %-10s %s\n", k.name, k.help);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  if (args.isEmpty() || args.first().startsWith(QLatin1Char('-'))) {
    Usage();
    return 2;
  }
  const QString kind_name = args.takeFirst();
  QString link;
  bool verbose = false;
  QString commands_path;  // where command lines come from (a FIFO); standard input when empty
  QStringList options;
  for (int i = 0; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--link") && i + 1 < args.size()) {
      link = args[++i];
    } else if (args[i] == QLatin1String("--commands") && i + 1 < args.size()) {
      commands_path = args[++i];
    } else if (args[i] == QLatin1String("--verbose")) {
      verbose = true;
    } else {
      options << args[i];
    }
  }
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (kind_name == QLatin1String(k.name)) kind = &k;
  }
  if (!kind || link.isEmpty()) {
    Usage();
    return 2;
  }
  Simulator* sim = kind->create(options);
  if (!sim) {
    Usage();
    return 2;
  }
  if (!sim->Start(link)) {
    std::fprintf(stderr, "ostrel-sim: cannot create the pseudo-terminal or the link %s\n", qPrintable(link));
    delete sim;
    return 1;
  }
  std::printf("%s on %s -> %s\n", kind->name, qPrintable(link), qPrintable(sim->SlavePath()));
  std::fflush(stdout);

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction plug = {};
  plug.sa_handler = OnPlugSignal;
  sigaction(SIGUSR1, &plug, nullptr);
  sigaction(SIGUSR2, &plug, nullptr);
  for (const KindCommands& c : kKindCommands) {
    if (kind_name != QLatin1String(c.name)) continue;
    // Reads commands until their source ends; the simulator goes on either way. A FIFO is opened
    // for reading and writing, so that it stays open between writers.
    FILE* source = stdin;
    if (!commands_path.isEmpty()) {
      const int fd = ::open(QFile::encodeName(commands_path).constData(), O_RDWR | O_CLOEXEC);
      source = fd >= 0 ? fdopen(fd, "r") : nullptr;
      if (!source)
        std::fprintf(stderr, "ostrel-sim: cannot read commands from %s\n", qPrintable(commands_path));
    }
    if (!source) break;
    std::thread([sim, source, handle = c.handle] {
      char* line = nullptr;
      size_t capacity = 0;
      while (getline(&line, &capacity, source) >= 0) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.isEmpty() && !handle(sim, text))
          std::fprintf(stderr, "ostrel-sim: not understood: %s\n", qPrintable(text));
      }
      free(line);
    }).detach();
  }
  // Sleeps until more bytes arrive (or a signal, checked twice a second).
  int shown = 0;
  while (!stop_requested) {
    if (unplug_requested) {
      unplug_requested = 0;
      sim->ClosePty();
      std::printf("-- unplugged\n");
      std::fflush(stdout);
    }
    if (plug_requested) {
      plug_requested = 0;
      if (!sim->IsRunning()) {
        const bool plugged = sim->Start(link);
        std::printf(plugged ? "-- plugged back in on %s\n" : "-- cannot plug back in: %s\n",
                    qPrintable(plugged ? sim->SlavePath() : link));
        std::fflush(stdout);
      }
    }
    sim->WaitForBytes(shown + 1, 500);
    const QByteArray received = sim->Received();
    if (received.size() < shown) shown = 0;  // the device logic took what it had received
    if (received.size() == shown) continue;
    if (verbose) {
      std::printf("<- %s\n", received.mid(shown).toHex(' ').toUpper().constData());
      std::fflush(stdout);
    }
    shown = received.size();
  }
  delete sim;
  return 0;
}
