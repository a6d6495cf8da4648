#pragma once

// Shared set-up of the web shell tests: a configuration directory, the device map with test
// devices, the hub client and pages served to the window from the hub client's file cache.

#include <QMap>
#include <QScopedPointer>

#include <memory>

#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"
#include "printers/printerdevice.h"
#include "support/testhome.h"
#include "web/webwindow.h"

// A printer that keeps every task handed to it instead of printing.
class RecordingPrinter : public PrinterDevice {
  Q_OBJECT
 public:
  RecordingPrinter(const QString& device_uid, const QString& driver_id, bool fiscal)
      : PrinterDevice(device_uid), id(driver_id), is_fiscal(fiscal) {}
  // Records the task and ends it at once: registered (or printed), or kept while not ready.
  void AddDirectPrintTask(const DirectPrintTask& task) override {
    tasks.append(task);
    if (!IsReady() || reject_next) {
      reject_next = false;
      RejectPrintTask(task);
    } else {
      ReportJobOutcome(task, task.fiscal_amount > 0 ? JOB_REGISTERED : JOB_PRINTED);
    }
  }
  bool Probe(Port*, PortSettings&) override { return true; }
  bool Run(Port*, PortSettings, QVariantMap) override {
    Pause(-1);
    return true;
  }
  QString GetId() override { return id; }
  PortSettings GetRecommendedSettings() override { return PortSettings(); }
  bool IsFiscal() override { return is_fiscal; }

  QList<DirectPrintTask> tasks;
  bool reject_next = false;  // the next task is kept, as by a register that froze

 private:
  QString id;
  bool is_fiscal;
};

// A payment terminal that records the purchases it is asked to start.
class RecordingTerminal : public BankCardProcessorDevice {
  Q_OBJECT
 public:
  RecordingTerminal() : BankCardProcessorDevice(QStringLiteral("terminal")) {}
  bool StartPurchase(int amount) override {
    purchases.append(amount);
    return true;
  }
  void StartReconciliation() override {}
  void AdminMenu() override {}
  void CashierMenu() override {}
  bool Probe(Port*, PortSettings&) override { return true; }
  bool Run(Port*, PortSettings, QVariantMap) override {
    Pause(-1);
    return true;
  }
  QString GetId() override { return QStringLiteral("ingenico"); }
  PortSettings GetRecommendedSettings() override { return PortSettings(); }

  QList<int> purchases;
};

class WebFixture {
 public:
  // Environment overrides for the next Begin(), e.g. {"OSTREL_WINDOW_SIZE", "1024x768"}.
  QMap<QByteArray, QByteArray> env;
  QVariantMap config_values;  // section -> map, written before the objects are made

  WebFixture();
  ~WebFixture() { End(); }

  // Core singletons and the device map (not started yet: add devices, then Start()).
  void Begin();
  RecordingPrinter* AddPrinter(const QString& uid, const QString& driver_id, bool fiscal);
  // Starts the device map, makes the hub client and the window (not yet showing a page).
  Webwindow* Start();
  // Offers the files as a complete hub cache (paths without the leading "/"); the window then
  // loads its start page. True when the page finished loading.
  bool ServeCache(const QMap<QString, QByteArray>& cache_files);
  // The same without waiting for the page.
  void OfferCache(const QMap<QString, QByteArray>& cache_files);
  // A start page with the given body and script.
  bool ServePage(const QString& body, const QString& script = QString());
  // The sequence number the next log line will carry.
  static unsigned long long LogMark();
  QVariant Eval(const QString& script);
  void End();

  DeviceTable table;  // drivers the "devices" configuration may name
  QScopedPointer<Webwindow> window;
  std::unique_ptr<TestHome> home;
  QMap<QString, QByteArray> files;

 private:
  PortMap port_map;
  int serial = 0;
};
