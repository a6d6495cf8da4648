#pragma once

// Shared set-up of the administration window tests: a configuration directory, receipt printer
// simulators on pseudo-terminals bound through the "devices" configuration, recording stand-ins
// for the devices that have no simulator yet (fiscal register, bank terminal, readers), the
// device map and, when a test asks, the hub client.

#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QList>
#include <QTimer>

#include <functional>
#include <memory>

#include "core/configfile.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/variantfile.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "hardcore/idprocessordevice.h"
#include "hardcore/portmap.h"
#include "hub/hubclient.h"
#include "printers/printerdevice.h"
#include "printers/printerdrivers.h"
#include "payonlinesim.h"
#include "printersim.h"
#include "support/logtail.h"
#include "support/testhome.h"

// A printer that keeps every task and report asked of it; ready as the test says.
class RecordingPrinter : public PrinterDevice {
  Q_OBJECT
 public:
  RecordingPrinter(const QString& device_uid, bool fiscal,
                   const QString& name = QStringLiteral("Recording printer"))
      : PrinterDevice(device_uid), is_fiscal(fiscal), printer_name(name) {}
  void AddDirectPrintTask(const DirectPrintTask& task) override { tasks.append(task); }
  void PrintXReport() override { ++x_reports; }
  void PrintZReport() override { ++z_reports; }
  bool IsFiscal() override { return is_fiscal; }
  bool IsReady() override { return ready; }
  bool Probe(Port*, PortSettings&) override { return true; }
  bool Run(Port*, PortSettings, QVariantMap) override {
    Pause(-1);
    return true;
  }
  QString GetId() override { return QStringLiteral("recording"); }
  QString GetName() override { return printer_name; }
  PortSettings GetRecommendedSettings() override { return PortSettings(); }

  QList<DirectPrintTask> tasks;
  int x_reports = 0;
  int z_reports = 0;
  bool ready = true;

 private:
  bool is_fiscal;
  QString printer_name;
};

// A bank terminal that counts the service operations asked of it.
class RecordingTerminal : public BankCardProcessorDevice {
  Q_OBJECT
 public:
  explicit RecordingTerminal(const QString& device_uid = QStringLiteral("ingenico:0"))
      : BankCardProcessorDevice(device_uid) {}
  bool StartPurchase(int) override { return true; }
  void StartReconciliation() override { ++reconciliations; }
  void AdminMenu() override { ++admin_menus; }
  void CashierMenu() override { ++cashier_menus; }
  bool Probe(Port*, PortSettings&) override { return true; }
  bool Run(Port*, PortSettings, QVariantMap) override {
    Pause(-1);
    return true;
  }
  QString GetId() override { return QStringLiteral("ingenico"); }
  QString GetName() override { return QStringLiteral("Ingenico"); }
  PortSettings GetRecommendedSettings() override { return PortSettings(); }
  bool IsReady() override { return ready; }

  int reconciliations = 0;
  int admin_menus = 0;
  int cashier_menus = 0;
  bool ready = true;
};

class TestReader : public IdProcessorDevice {
  Q_OBJECT
 public:
  explicit TestReader(const QString& device_uid) : IdProcessorDevice(device_uid) {}
  bool Probe(Port*, PortSettings&) override { return true; }
  bool Run(Port*, PortSettings, QVariantMap) override {
    Pause(-1);
    return true;
  }
  QString GetId() override { return QStringLiteral("tesselreader"); }
  QString GetName() override { return QStringLiteral("Tessel Reader"); }
  PortSettings GetRecommendedSettings() override { return PortSettings(); }
  bool IsReady() override { return ready; }
  bool ready = true;
};

class AdminRig {
 public:
  AdminRig() { home.PortDir(); }
  ~AdminRig() {
    HubClient::Destroy();
    DeviceMap::Destroy();
    port_map.reset();
    for (auto& sim : printer_sims) sim->Stop();
    for (auto& sim : fiscal_sims) sim->Stop();
  }

  QString PortDir() { return home.PortDir(); }

  // A receipt printer simulator of the driver's kind, entered in the "devices" configuration
  // under the uid "<kind>:<n>"; it starts with the device map. Add simulators first: the port
  // map is scanned when the device map is made.
  PrinterSimulator* AddSimPrinter(const QString& kind) {
    PrinterSimCore::Model model = PrinterSimCore::MODEL_VKP80;
    if (!PrinterSimCore::ModelFromKind(kind, &model)) return nullptr;
    const QString uid = kind + QLatin1Char(':') + QString::number(printer_sims.size());
    const QString link =
        PortDir() + QLatin1Char('/') + QString(uid).replace(QLatin1Char(':'), QLatin1Char('_'));
    printer_sims.emplace_back(new PrinterSimulator(model));
    if (!printer_sims.back()->Start(link)) return nullptr;
    AddDeviceEntry(kind, link, uid, QStringLiteral("19200:none:8:1"));
    return printer_sims.back().get();
  }

  // The fiscal register's simulator, entered as "payonline:<n>" like AddSimPrinter.
  PayonlineSimulator* AddFiscalSim() {
    const QString uid = QStringLiteral("payonline:%1").arg(fiscal_sims.size());
    const QString link = PortDir() + QStringLiteral("/payonline_%1").arg(fiscal_sims.size());
    fiscal_sims.emplace_back(new PayonlineSimulator);
    if (!fiscal_sims.back()->Start(link)) return nullptr;
    AddDeviceEntry(QStringLiteral("payonline"), link, uid, QStringLiteral("115200:none:8:1"));
    return fiscal_sims.back().get();
  }

  void AddDeviceEntry(const QString& device_id, const QString& link, const QString& uid,
                      const QString& settings) {
    QVariantList devices = Configfile::config->Get(QStringLiteral("devices")).toList();
    devices.append(QVariantMap{{QStringLiteral("device_id"), device_id},
                               {QStringLiteral("port_id"), link},
                               {QStringLiteral("uid"), uid},
                               {QStringLiteral("settings"), settings},
                               {QStringLiteral("params"), QVariantMap()}});
    Configfile::config->Set(QStringLiteral("devices"), devices);
  }

  // The device map over the ports there are now (devices added before Start come first).
  void CreateDeviceMap() {
    port_map.reset(new PortMap);
    port_map->Scan();
    DeviceTable table;
    RegisterPrinterDrivers(&table);
    DeviceMap::Create(*port_map, table);
  }

  template <class D>
  D* Add(D* device) {
    if (!DeviceMap::device_map) CreateDeviceMap();
    DeviceMap::device_map->AddDevice(device);
    return device;
  }

  void Start() {
    if (!DeviceMap::device_map) CreateDeviceMap();
    DeviceMap::device_map->Start();
  }

  void SetConfig(const QString& section, const QString& key, const QVariant& value) {
    QVariantMap map = Configfile::config->Get(section).toMap();
    map.insert(key, value);
    Configfile::config->Set(section, map);
  }

  CashBox* Cashbox() const { return DeviceMap::device_map->GetCashBox(); }

  TestHome home{TestHome::CONFIG | TestHome::STORAGE | TestHome::CHEATS};
  std::unique_ptr<PortMap> port_map;
  std::vector<std::unique_ptr<PrinterSimulator>> printer_sims;
  std::vector<std::unique_ptr<PayonlineSimulator>> fiscal_sims;
};

// Runs the action on the next modal dialog other than skip that opens (a question box, the PIN
// dialog), from the event loop of that dialog. The watch ends with owner, so it never reaches a
// later test; it also gives up after 10 s.
inline void OnNextModal(QObject* owner, std::function<void(QWidget*)> action, const QWidget* skip = nullptr) {
  auto* timer = new QTimer(owner);
  timer->setInterval(10);
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, action, skip, tries]() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != skip) {
      timer->stop();
      timer->deleteLater();
      action(modal);
    } else if (++*tries > 1000) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}
