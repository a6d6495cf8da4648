/*
 * Builds and takes down the environment a web shell test runs in. Begin clears any previous run,
 * installs a message handler once per process, makes a TestHome with cheats and configuration,
 * writes config_values, and creates storage and the device map. The test then adds devices and
 * calls Start, which starts the map and makes the hub client and the window. Pages are served by
 * handing the hub client responses as if they had come from the hub. End destroys everything in
 * the reverse order of creation and is also run by the destructor.
 */
#include "support/webfixture.h"

#include <QSignalSpy>
#include <QWebFrame>
#include <QWebPage>

#include "core/configfile.h"
#include "core/log.h"
#include "core/storage.h"
#include "hub/hubclient.h"
#include "support/logtail.h"
#include "sync/objects.h"

WebFixture::WebFixture() {
  // TestHome, made in Begin, later sets the log size again to its own kLogLines.
  Log::log.SetLogMessageListSize(1000);
}

void WebFixture::Begin() {
  // Calling End first lets a test call Begin again for a fresh set-up without ending the previous
  // one itself.
  End();
  // Messages reach the log as in the program, and the test's own output as well.
  static QtMessageHandler test_handler = nullptr;
  static bool installed = false;
  // The handler is installed once per process. A second install would hand back this same lambda
  // as the previous handler, and test_handler would then call itself.
  if (!installed) {
    installed = true;
    test_handler =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& msg) {
          // Each message goes first to the program's log, where LogTail can read it, and then to
          // the handler that was installed before.
          Log::LogMsgHandler(type, context, msg);
          if (test_handler) test_handler(type, context, msg);
        });
  }
  // Storage is left out of TestHome's parts and created below instead, after the configuration
  // values are written.
  home.reset(new TestHome(TestHome::CHEATS | TestHome::CONFIG, env));
  for (auto it = config_values.constBegin(); it != config_values.constEnd(); ++it)
    Configfile::config->Set(it.key(), it.value());
  Storage::Create();
  // The port scan runs after TestHome, so it sees the environment set for this run.
  port_map.Scan();
  DeviceMap::Create(port_map, table);
}

RecordingPrinter* WebFixture::AddPrinter(const QString& uid, const QString& driver_id, bool fiscal) {
  // The returned pointer lets the test read the recorded tasks and set reject_next.
  auto* printer = new RecordingPrinter(uid, driver_id, fiscal);
  DeviceMap::device_map->AddDevice(printer);
  return printer;
}

Webwindow* WebFixture::Start() {
  // The devices start before the hub client and the window exist.
  DeviceMap::device_map->Start();
  HubClient::Create();
  window.reset(new Webwindow);
  return window.data();
}

bool WebFixture::ServeCache(const QMap<QString, QByteArray>& cache_files) {
  // The spy is attached before the cache is offered, because the page may finish loading inside
  // OfferCache; in that case the count is already above zero and no wait is needed.
  QSignalSpy loaded(window.data(), &QWebView::loadFinished);
  OfferCache(cache_files);
  // The result is the ok flag of the last loadFinished. It is false when no load finishes within
  // ten seconds.
  return (loaded.count() > 0 || loaded.wait(10000)) && loaded.last().at(0).toBool();
}

void WebFixture::OfferCache(const QMap<QString, QByteArray>& cache_files) {
  // files keeps the offered set for the test to read later.
  files = cache_files;
  QByteArray index = "<cache>";
  for (auto it = files.constBegin(); it != files.constEnd(); ++it)
    index += "<file path=\"" + it.key().toUtf8() + "\" revision=\"1\"/>";
  index += "</cache>";
  Sync::RRQuery query;
  // Each fake query takes a fresh id from serial, so repeated offers on one fixture do not reuse
  // an id.
  query.query_id = "test-index-" + QByteArray::number(++serial);
  query.request_param_map.Set("url", "/cache.xml");
  query.response = index;
  // The index is delivered first, as the answer to a /cache.xml request; each file follows as the
  // answer to a request for its own path.
  HubClient::hub_client->ProcessRRResponse("ostrel", "hub", query);
  for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
    Sync::RRQuery file;
    file.query_id = "test-file-" + QByteArray::number(++serial);
    file.request_param_map.Set("url", it.key().toUtf8());
    file.response = it.value();
    HubClient::hub_client->ProcessRRResponse("ostrel", "hub", file);
  }
}

bool WebFixture::ServePage(const QString& body, const QString& script) {
  QMap<QString, QByteArray> page;
  // The page is served as login.html, with the script in the head, so it runs before the body is
  // parsed.
  page.insert(QStringLiteral("login.html"), ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>" +
                                             script + "</script></head><body>" + body + "</body></html>")
                                                .toUtf8());
  return ServeCache(page);
}

unsigned long long WebFixture::LogMark() {
  return LogTail::NextSeq();
}

QVariant WebFixture::Eval(const QString& script) {
  // Runs in the main frame of the current page, which needs Start to have made the window.
  return window->page()->mainFrame()->evaluateJavaScript(script);
}

void WebFixture::End() {
  // Teardown runs in the reverse order of creation: the window, the hub client, the device map,
  // storage and, last, the home with its environment and configuration.
  window.reset();
  HubClient::Destroy();
  DeviceMap::Destroy();
  Storage::Destroy();
  home.reset();
}
