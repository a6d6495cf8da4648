// Time of one 20-line fiscal receipt (status, 20 sale lines, cashier, 20 text lines, close) from
// AddDirectPrintTask to the register simulator closing it, against a bare client that sends the
// very frames the driver sent, with the same ENQ/NAK/ACK handshake, on the same pseudo-terminal.
// The register's own answer time is the floor both share.
//
// A third side pays the receipt with a recorded card purchase: the purchase is recorded first (as
// the terminal does before the page hears of it; timed apart), then the receipt goes through
// PrinterDevice::Print naming it, and the card purchase store settles it as the workstation wires
// it (ConnectPrinterToCardPurchases).
//
//   bench_payonline [rounds [line_rate]]   (default 50 rounds; line_rate 0: as fast as the pty,
//                                            115200: answers paced as on the register's line)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/cardpurchases.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/storage.h"
#include "hardcore/port.h"
#include "hub/cardpurchasestore.h"
#include "payonlinesim.h"
#include "printers/payonlineprinter.h"

namespace {

struct Stats {
  double median_ms, p90_ms, min_ms;
};

Stats Summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return Stats{ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front()};
}

// The median of round-by-round ratios: each round against the bare round next to it, so that a
// stretch of the run when the whole machine was slower counts on both sides.
double PairedRatio(const std::vector<double>& ms, const std::vector<double>& bare_ms) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ms.size() && i < bare_ms.size(); ++i) ratios.push_back(ms[i] / bare_ms[i]);
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Counts the register's finished receipts; waiters wake at once.
struct Receipts {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cv.notify_all();
  }
  bool WaitFor(int n, int timeout_msec) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_msec), [&] { return count >= n; });
  }
};

DirectPrintTask Receipt() {
  DirectPrintTask task;
  QStringList text;
  text << QStringLiteral("ООО «Ромашка», касса 3") << QStringLiteral("Кассовый чек № 1042");
  int total = 0;
  for (int i = 0; i < 20; ++i) {
    DirectPrintTaskLine line;
    line.name = QStringLiteral("Товар номер %1").arg(i + 1);
    line.count = 1 + i % 3;
    line.price = 1000 + 10 * i;
    total += line.count * line.price;
    task.lines << line;
    if (text.size() < 18) text << QStringLiteral("%1 x %2.00").arg(line.name).arg(line.price / 100);
  }
  text << QStringLiteral("ИТОГО") << QStringLiteral("Спасибо за покупку!");
  task.content = text.join(QLatin1Char('\n'));  // 20 lines
  task.fiscal_amount = total;
  task.fiscal_mode = DirectPrintTask::CARD;
  task.cashier_name = QStringLiteral("Анна");
  return task;
}

// One exchange as the register expects it, nothing more: ENQ, NAK, frame, ACK, answer, ACK.
bool BareExchange(Port& port, const QByteArray& frame) {
  unsigned char byte = 0x05;
  if (!port.Write(&byte, 1)) return false;
  int n = 1;
  if (!port.Read(&byte, &n, 1000) || byte != 0x15) return false;
  if (!port.Write(frame)) return false;
  n = 1;
  if (!port.Read(&byte, &n, 1000) || byte != 0x06) return false;
  unsigned char answer[258];
  n = 2;
  if (!port.Read(answer, &n, 6000) || answer[0] != 0x02) return false;
  n = answer[1] + 1;
  if (!port.Read(answer + 2, &n, 6000)) return false;
  byte = 0x06;
  return port.Write(&byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(5, atoi(argv[1])) : 50;
  // 0: the pty as fast as it goes; else both registers answer at this line rate (the register's
  // own line runs at 115200).
  const int line_rate = argc > 2 ? std::max(0, atoi(argv[2])) : 0;
  QTemporaryDir dir;
  config.home_path = dir.path();
  Configfile::Create();
  Storage::Create();

  // Two registers on two lines: one for the driver, one for the bare client; rounds alternate so
  // that both see the same load on the machine.
  PayonlineSimulator sim;
  PayonlineSimulator bare_sim;
  Receipts receipts;
  Receipts bare_receipts;
  sim.SetDocumentHandler([&receipts](const PayonlineSimCore::Document& d) {
    if (d.kind == PayonlineSimCore::DOC_RECEIPT) receipts.Add();
  });
  bare_sim.SetDocumentHandler([&bare_receipts](const PayonlineSimCore::Document& d) {
    if (d.kind == PayonlineSimCore::DOC_RECEIPT) bare_receipts.Add();
  });
  sim.SetLineRate(line_rate);
  bare_sim.SetLineRate(line_rate);
  const QString link = dir.path() + QStringLiteral("/payonline");
  const QString bare_link = dir.path() + QStringLiteral("/bare");
  if (!sim.Start(link) || !bare_sim.Start(bare_link)) {
    std::fprintf(stderr, "cannot start the simulators\n");
    return 1;
  }

  // The driver with its production intervals.
  Port port(link);
  PayonlinePrinter printer(QStringLiteral("payonline:0"));
  printer.Start(&port, printer.GetRecommendedSettings(), QVariantMap());
  if (!sim.WaitForCommands(3, 10000)) {
    std::fprintf(stderr, "the register driver did not start\n");
    return 1;
  }
  Port bare(bare_link);
  if (!bare.Open(printer.GetRecommendedSettings())) {
    std::fprintf(stderr, "cannot open the line for the bare client\n");
    return 1;
  }

  // The card purchase record, settled when the register takes a card-paid receipt.
  CardPurchaseStore store;
  if (!store.Open(dir.path())) {
    std::fprintf(stderr, "cannot open the card purchase store\n");
    return 1;
  }
  ConnectPrinterToCardPurchases(&store, &printer);
  std::vector<double> card_ms;
  std::vector<double> record_ms;
  int driver_receipts = 0;  // receipts the driver's register closed so far

  const DirectPrintTask task = Receipt();
  std::vector<double> driver_ms;
  std::vector<double> bare_ms;
  QList<QByteArray> frames;
  for (int i = 0; i < rounds; ++i) {
    sim.ClearCommands();
    QElapsedTimer t;
    t.start();
    printer.AddDirectPrintTask(task);
    if (!receipts.WaitFor(++driver_receipts, 20000)) {
      std::fprintf(stderr, "receipt %d was not closed\n", i);
      return 1;
    }
    driver_ms.push_back(t.nsecsElapsed() / 1e6);
    if (i == 0) {
      // The job's own frames, from its status query on (a periodic query is not the job's).
      frames = sim.GetFrames();
      while (frames.size() > 1 && frames.at(0).at(2) == 0x10 && frames.at(1).at(2) == 0x10)
        frames.removeFirst();
    }
    QThread::msleep(5);

    // The bare client runs on a thread of its own too, as the driver does.
    t.restart();
    bool bare_ok = true;
    QThread* client = QThread::create([&] {
      for (const QByteArray& frame : frames)
        if (!(bare_ok = BareExchange(bare, frame))) return;
    });
    client->start();
    if (!bare_receipts.WaitFor(i + 1, 20000) || !client->wait(20000) || !bare_ok) {
      std::fprintf(stderr, "bare receipt %d was not closed\n", i);
      return 1;
    }
    bare_ms.push_back(t.nsecsElapsed() / 1e6);
    delete client;
    QThread::msleep(5);

    // The same receipt paid by a recorded card purchase.
    CardPurchase purchase;
    purchase.amount = task.fiscal_amount;
    purchase.device_uid = QStringLiteral("ingenico:0");
    purchase.approved = true;
    purchase.code = 0;
    purchase.cheque = QStringLiteral("ОПЛАТА ПОКУПКИ\nОДОБРЕНО\n");
    t.restart();
    if (!store.Record(purchase)) {
      std::fprintf(stderr, "card purchase %d not recorded\n", i);
      return 1;
    }
    record_ms.push_back(t.nsecsElapsed() / 1e6);
    DirectPrintTask paid = task;
    paid.card_purchase_id = purchase.id;
    t.restart();
    printer.Print(paid);
    if (!receipts.WaitFor(++driver_receipts, 20000)) {
      std::fprintf(stderr, "card-paid receipt %d was not closed\n", i);
      return 1;
    }
    card_ms.push_back(t.nsecsElapsed() / 1e6);
    if (!store.Unsettled().isEmpty()) {
      std::fprintf(stderr, "card purchase %d not settled by its receipt\n", i);
      return 1;
    }
    QThread::msleep(5);
  }
  printer.Stop();
  bare.Close();

  const Stats d = Summarize(driver_ms);
  const Stats b = Summarize(bare_ms);
  std::printf(
      "fiscal receipt: 20 sale lines, 20 text lines, %d exchanges a receipt, %d rounds, line %s\n",
      int(frames.size()), rounds,
      line_rate ? qPrintable(QStringLiteral("paced at %1 bit/s").arg(line_rate)) : "as fast as the pty");
  std::printf("driver  AddDirectPrintTask -> receipt closed: median %7.2f ms  p90 %7.2f ms  min %7.2f ms\n",
              d.median_ms, d.p90_ms, d.min_ms);
  std::printf("bare    same frames, same handshake:          median %7.2f ms  p90 %7.2f ms  min %7.2f ms\n",
              b.median_ms, b.p90_ms, b.min_ms);
  std::printf("ratio of medians %.2f, of minima %.2f (target: within 1.2: %s)\n", d.median_ms / b.median_ms,
              d.min_ms / b.min_ms, d.median_ms <= 1.2 * b.median_ms ? "met" : "NOT met");
  std::printf("        median of round-by-round ratios %.2f\n", PairedRatio(driver_ms, bare_ms));
  const Stats c = Summarize(card_ms);
  const Stats r = Summarize(record_ms);
  std::printf(
      "card    Print naming a recorded purchase -> receipt closed, purchase settled:\n"
      "                                               median %7.2f ms  p90 %7.2f ms  min %7.2f ms\n",
      c.median_ms, c.p90_ms, c.min_ms);
  std::printf(
      "record  the purchase made durable (terminal thread, before Result):\n"
      "                                               median %7.2f ms  p90 %7.2f ms  min %7.2f ms\n",
      r.median_ms, r.p90_ms, r.min_ms);
  std::printf(
      "card-paid receipt against bare: ratio of medians %.2f, of minima %.2f (target: within 1.2: %s)\n",
      c.median_ms / b.median_ms, c.min_ms / b.min_ms, c.median_ms <= 1.2 * b.median_ms ? "met" : "NOT met");
  std::printf("        median of round-by-round ratios %.2f\n", PairedRatio(card_ms, bare_ms));
  Storage::Destroy();
  Configfile::Destroy();
  return 0;
}
