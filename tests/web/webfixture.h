#pragma once

// Shared set-up of the web shell tests: a configuration directory, the device map with test
// devices, the hub client and pages served to the window from the hub client's file cache.

#include <QtTest>

#include <QMap>
#include <QTemporaryDir>
#include <QWebFrame>
#include <QWebPage>

#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/log.h"
#include "core/storage.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"
#include "printers/printerdevice.h"
#include "web/webwindow.h"
#include "hub/hubclient.h"
#include "sync/objects.h"

// A printer that keeps every task handed to it instead of printing.
class RecordingPrinter : public PrinterDevice {
  Q_OBJECT
 public:
  RecordingPrinter(const QString& device_uid, const QString& driver_id, bool fiscal)
      : PrinterDevice(device_uid), id(driver_id), is_fiscal(fiscal) {}
  void AddDirectPrintTask(const DirectPrintTask& task) override { tasks.append(task); }
  bool Probe(Port*, PortSettings&) override { return true; }
  bool Run(Port*, PortSettings, QVariantMap) override {
    while (!SleepUnlessStopped(1000)) {
    }
    return true;
  }
  QString GetId() override { return id; }
  PortSettings GetRecommendedSettings() override { return PortSettings(); }
  bool IsFiscal() override { return is_fiscal; }

  QList<DirectPrintTask> tasks;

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
    while (!SleepUnlessStopped(1000)) {
    }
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

  WebFixture() { Log::log.SetLogMessageListSize(1000); }
  ~WebFixture() { End(); }

  // Core singletons and the device map (not started yet: add devices, then Start()).
  void Begin() {
    End();
    // Messages reach the log as in the program, and the test's own output as well.
    static QtMessageHandler test_handler = nullptr;
    static bool installed = false;
    if (!installed) {
      installed = true;
      test_handler =
          qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& msg) {
            Log::LogMsgHandler(type, context, msg);
            if (test_handler) test_handler(type, context, msg);
          });
    }
    home.reset(new QTemporaryDir);
    config.home_path = home->path();
    for (const QByteArray& name : CheatFactory::Names().join(QLatin1Char(' ')).toLatin1().split(' '))
      qunsetenv(name.constData());
    for (auto it = env.constBegin(); it != env.constEnd(); ++it) qputenv(it.key().constData(), it.value());
    CheatFactory::Create();
    Configfile::Create();
    Configfile::config->SetPath(home->filePath(QStringLiteral("config.dat")));
    for (auto it = config_values.constBegin(); it != config_values.constEnd(); ++it)
      Configfile::config->Set(it.key(), it.value());
    Storage::Create();
    port_map.Scan();
    DeviceMap::Create(port_map, table);
  }

  RecordingPrinter* AddPrinter(const QString& uid, const QString& driver_id, bool fiscal) {
    auto* printer = new RecordingPrinter(uid, driver_id, fiscal);
    DeviceMap::device_map->AddDevice(printer);
    return printer;
  }

  // Starts the device map, makes the hub client and the window (not yet showing a page).
  Webwindow* Start() {
    DeviceMap::device_map->Start();
    HubClient::Create();
    window.reset(new Webwindow);
    return window.data();
  }

  // Offers the files as a complete hub cache (paths without the leading "/"); the window then
  // loads its start page. True when the page finished loading.
  bool ServeCache(const QMap<QString, QByteArray>& cache_files) {
    files = cache_files;
    QSignalSpy loaded(window.data(), &QWebView::loadFinished);
    QByteArray index = "<cache>";
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
      index += "<file path=\"" + it.key().toUtf8() + "\" revision=\"1\"/>";
    index += "</cache>";
    Sync::RRQuery query;
    query.query_id = "test-index-" + QByteArray::number(++serial);
    query.request_param_map.Set("url", "/cache.xml");
    query.response = index;
    HubClient::hub_client->ProcessRRResponse("ostrel", "hub", query);
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
      Sync::RRQuery file;
      file.query_id = "test-file-" + QByteArray::number(++serial);
      file.request_param_map.Set("url", it.key().toUtf8());
      file.response = it.value();
      HubClient::hub_client->ProcessRRResponse("ostrel", "hub", file);
    }
    return (loaded.count() > 0 || loaded.wait(10000)) && loaded.last().at(0).toBool();
  }

  // A start page with the given body and script.
  bool ServePage(const QString& body, const QString& script = QString()) {
    QMap<QString, QByteArray> page;
    page.insert(QStringLiteral("login.html"), ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>" +
                                               script + "</script></head><body>" + body + "</body></html>")
                                                  .toUtf8());
    return ServeCache(page);
  }

  // The sequence number the next log line will carry.
  static unsigned long long LogMark() {
    const Log::LogMessageList list = Log::log.GetLogMessageList(Log::log.GetLogStartSeq(), QString(), -1);
    return list.isEmpty() ? 0 : list.last().seq + 1;
  }

  QVariant Eval(const QString& script) { return window->page()->mainFrame()->evaluateJavaScript(script); }

  void End() {
    window.reset();
    HubClient::Destroy();
    DeviceMap::Destroy();
    Storage::Destroy();
    Configfile::Destroy();
    CheatFactory::Destroy();
    home.reset();
  }

  DeviceTable table;  // drivers the "devices" configuration may name
  QScopedPointer<Webwindow> window;
  QScopedPointer<QTemporaryDir> home;
  QMap<QString, QByteArray> files;

 private:
  PortMap port_map;
  int serial = 0;
};
