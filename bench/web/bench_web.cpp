// Demo start page: load time from the hub client's cache until loadFinished, against a bare
// QWebView loading the same files from disk; resident memory once the demo page is shown.
//
//   bench_web [--runs N] [--snapshot DIR] [--no-touch]
//
// --no-touch hides the overlay buttons ("touchscreen"/"use" off); --snapshot saves what a person sees (login
// page, sale page with a few lines, keyboard shown).

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>
#include <QWebFrame>
#include <QWebView>

#include <algorithm>
#include <cstdio>

#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/storage.h"
#include "hardcore/cashbox.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"
#include "web/guinetworkaccessmanager.h"
#include "web/keyboard.h"
#include "web/webwindow.h"
#include "hub/hubclient.h"
#include "sync/objects.h"

namespace {

// Maps each readable file under root, keyed by its path relative to root, to its bytes. Files that
// fail to open are skipped, and a missing root gives an empty map, which main reports as no web
// application.
QMap<QString, QByteArray> ReadWebApp(const QString& root) {
  QMap<QString, QByteArray> files;
  QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) files.insert(QDir(root).relativeFilePath(path), file.readAll());
  }
  return files;
}

// The spy is created only after load() has been called, so the check relies on loadFinished
// arriving later through the event loop. The result is true only when the signal comes within the
// timeout and its argument reports success.
bool WaitLoaded(QWebView* view, int timeout_ms = 20000) {
  QSignalSpy spy(view, &QWebView::loadFinished);
  return spy.wait(timeout_ms) && spy.last().at(0).toBool();
}

double Percentile(QVector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.isEmpty() ? 0 : values.at(qMin(values.size() - 1, int(values.size() * p)));
}

// Reads the VmRSS line of the Linux per-process status file, in kB, and returns -1 when the file
// cannot be read or has no such line. For "VmRSS:   123456 kB", mid(6) and trimmed leave "123456
// kB", and the first word gives 123456.
long ResidentKb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("OSTREL_WINDOW_SIZE", "1280x800");
  QApplication app(argc, argv);
  int runs = 30;
  QString snapshot_dir;
  bool touch = true;
  const QStringList args = QCoreApplication::arguments();
  touch = !args.contains(QStringLiteral("--no-touch"));
  // A flag counts only when a value follows it, so a trailing --runs with nothing after it is
  // ignored. runs is at least 1, and a non-numeric count (toInt gives 0) becomes 1.
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args.at(i) == QLatin1String("--runs")) runs = qMax(1, args.at(i + 1).toInt());
    if (args.at(i) == QLatin1String("--snapshot")) snapshot_dir = args.at(i + 1);
  }
  const QString webapp_dir = QStringLiteral(OSTREL_DEMO_WEBAPP_DIR);
  const QMap<QString, QByteArray> files = ReadWebApp(webapp_dir);
  if (!files.contains(QStringLiteral("login.html"))) {
    std::fprintf(stderr, "no demo web application in %s\n", qPrintable(webapp_dir));
    return 1;
  }

  // Configuration and storage live in this temporary directory, which is removed when home goes
  // out of scope at the end of main.
  QTemporaryDir home;
  config.home_path = home.path();
  CheatFactory::Create();
  Configfile::Create();
  Configfile::config->SetPath(home.filePath(QStringLiteral("config.dat")));
  QVariantMap hub;
  hub.insert(QStringLiteral("url"), QStringLiteral("127.0.0.1:9"));  // no hub: the cache is fed below
  Configfile::config->Set(QStringLiteral("hub"), hub);
  QVariantMap touchscreen;
  // --no-touch stores false here as the "use" setting of the touchscreen section.
  touchscreen.insert(QStringLiteral("use"), touch);
  Configfile::config->Set(QStringLiteral("touchscreen"), touchscreen);
  // The singletons are created in the order CheatFactory, Configfile, Storage, DeviceMap and then
  // HubClient, and the end of main destroys them in reverse.
  Storage::Create();
  PortMap ports;
  DeviceMap::Create(ports);
  DeviceMap::device_map->Start();

  QVector<double> cached_ms;
  QVector<double> disk_ms;
  QVector<double> objects_ms;
  QVector<double> served_ms;
  long rss_kb = -1;
  {
    HubClient::Create();
    Webwindow window;
    window.show();
    // The hub's answers to the cache index and to each file, as the connection delivers them.
    QByteArray index = "<cache>";
    // The index lists every file read from disk at revision 1, each under the same relative path
    // that is used as its url in the file answers below.
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
      index += "<file path=\"" + it.key().toUtf8() + "\" revision=\"1\"/>";
    index += "</cache>";
    Sync::RRQuery query;
    query.query_id = "bench-index";
    query.request_param_map.Set("url", "/cache.xml");
    query.response = index;
    // The spy is set up before any answer is fed, so a loadFinished that the window emits while
    // the answers are processed is not missed. Further down, the wait happens only when nothing
    // has been caught yet.
    QSignalSpy first(&window, &QWebView::loadFinished);
    HubClient::hub_client->ProcessRRResponse("ostrel", "hub", query);
    int n = 0;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
      Sync::RRQuery file;
      // Each file answer gets its own query id: bench-file-1, bench-file-2 and so on, in map
      // order.
      file.query_id = "bench-file-" + QByteArray::number(++n);
      file.request_param_map.Set("url", it.key().toUtf8());
      file.response = it.value();
      HubClient::hub_client->ProcessRRResponse("ostrel", "hub", file);
    }
    if (first.isEmpty() && !first.wait(20000)) {
      std::fprintf(stderr, "start page not loaded\n");
      return 1;
    }
    app.processEvents();
    rss_kb = ResidentKb();  // the workstation alone, before the comparison view exists

    // The same files from disk in a bare web view; rounds interleaved so that load on the
    // machine hits both alike.
    QWebView bare;
    bare.resize(1280, 800);
    bare.show();
    // The bare and with_objects views both load this same file URL on every round.
    const QUrl url = QUrl::fromLocalFile(webapp_dir + QStringLiteral("/login.html"));
    bare.load(url);
    if (!WaitLoaded(&bare)) return 1;
    // A third view reads from disk too but gets the workstation's page objects, so that the page
    // runs the same script paths: the difference to the window is then the serving path alone.
    QWebView with_objects;
    with_objects.resize(1280, 800);
    with_objects.show();
    // The frame clears its window object on each load, so the three objects are added again on
    // every run, under the names the page's scripts use.
    QObject::connect(with_objects.page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, [&]() {
      QWebFrame* frame = with_objects.page()->mainFrame();
      frame->addToJavaScriptWindowObject(QStringLiteral("controller"), window.GetController());
      frame->addToJavaScriptWindowObject(QStringLiteral("cashbox"), DeviceMap::device_map->GetCashBox());
      frame->addToJavaScriptWindowObject(QStringLiteral("hub_client"), HubClient::hub_client);
    });
    with_objects.load(url);
    if (!WaitLoaded(&with_objects)) return 1;
    // A fourth, plain view served like the window (the hub client's cache over the same URL):
    // it separates the serving path from the window's own work.
    QWebView hub_served;
    hub_served.resize(1280, 800);
    hub_served.show();
    // The manager's parent is hub_served, so it is deleted together with that view.
    auto* hub_manager = new GuiNetworkAccessManager(nullptr, &hub_served);
    hub_served.page()->setNetworkAccessManager(hub_manager);
    hub_served.load(Webwindow::StartUrl());
    if (!WaitLoaded(&hub_served)) return 1;
    // Each round times the four views in a fixed order, each from its load call until its next
    // loadFinished. nsecsElapsed() / 1e6 gives milliseconds with a fractional part. A failed or
    // timed-out load ends the benchmark with exit code 1.
    for (int i = 0; i < runs; ++i) {
      QElapsedTimer timer;
      timer.start();
      window.OnCacheReady();
      if (!WaitLoaded(&window)) return 1;
      cached_ms.append(timer.nsecsElapsed() / 1e6);
      timer.start();
      bare.load(url);
      if (!WaitLoaded(&bare)) return 1;
      disk_ms.append(timer.nsecsElapsed() / 1e6);
      timer.start();
      with_objects.load(url);
      if (!WaitLoaded(&with_objects)) return 1;
      objects_ms.append(timer.nsecsElapsed() / 1e6);
      timer.start();
      hub_served.load(Webwindow::StartUrl());
      if (!WaitLoaded(&hub_served)) return 1;
      served_ms.append(timer.nsecsElapsed() / 1e6);
    }
    hub_served.hide();
    bare.hide();
    with_objects.hide();

    // Snapshots are taken only after timing is done, so the navigation and clicks below do not
    // affect the numbers.
    if (!snapshot_dir.isEmpty()) {
      QDir().mkpath(snapshot_dir);
      window.grab().save(snapshot_dir + QStringLiteral("/login.png"));
      window.load(QUrl(QStringLiteral("http://ostrel.local/sale.html?cashier=%D0%90%D0%BD%D0%BD%D0%B0")));
      WaitLoaded(&window);
      app.processEvents();
      // Clicks the second product button twice and the sixth once, which needs at least six
      // buttons under .products on the sale page.
      window.page()->mainFrame()->evaluateJavaScript(QStringLiteral(
          "var b = document.querySelectorAll('.products .btn'); b[1].click(); b[1].click(); b[5].click();"));
      app.processEvents();
      window.grab().save(snapshot_dir + QStringLiteral("/sale.png"));
      window.page()->mainFrame()->evaluateJavaScript(
          QStringLiteral("document.getElementById('pay-cash').click();"));
      app.processEvents();
      window.grab().save(snapshot_dir + QStringLiteral("/sale-paid.png"));
      window.load(QUrl(QStringLiteral("http://ostrel.local/login.html")));
      WaitLoaded(&window);
      // The name field is focused before the keyboard is shown, so the snapshot shows the keyboard
      // over the login page with that field active.
      window.page()->mainFrame()->evaluateJavaScript(
          QStringLiteral("document.getElementById('name').focus();"));
      window.GetKeyboard()->show();
      app.processEvents();
      window.grab().save(snapshot_dir + QStringLiteral("/login-keyboard.png"));
    }
  }

  // The window, the views and the spies are gone by now. Only the collected series are left, and
  // the medians are computed from them.
  const double cached = Percentile(cached_ms, 0.5);
  const double disk = Percentile(disk_ms, 0.5);
  QTextStream out(stdout);
  out << "demo start page, " << runs << " loads each (median)\n";
  out << "  hub cache -> Webwindow:  " << QString::number(cached, 'f', 2) << " ms (min "
      << QString::number(Percentile(cached_ms, 0), 'f', 2) << ", p90 "
      << QString::number(Percentile(cached_ms, 0.9), 'f', 2) << ")\n";
  out << "  disk -> bare QWebView:   " << QString::number(disk, 'f', 2) << " ms (min "
      << QString::number(Percentile(disk_ms, 0), 'f', 2) << ", p90 "
      << QString::number(Percentile(disk_ms, 0.9), 'f', 2) << ")\n";
  out << "  disk -> QWebView + page objects: " << QString::number(Percentile(objects_ms, 0.5), 'f', 2)
      << " ms (min " << QString::number(Percentile(objects_ms, 0), 'f', 2) << ", p90 "
      << QString::number(Percentile(objects_ms, 0.9), 'f', 2) << ")\n";
  out << "  hub cache -> bare QWebView: " << QString::number(Percentile(served_ms, 0.5), 'f', 2)
      << " ms (min " << QString::number(Percentile(served_ms, 0), 'f', 2) << ", p90 "
      << QString::number(Percentile(served_ms, 0.9), 'f', 2) << ")\n";
  // The ratio is the median of the window divided by the median of the bare view, or 0 when the
  // bare median is 0. For example, 12 ms against 10 ms gives 1.20, which is just within the
  // target.
  out << "  ratio to the bare view:  " << QString::number(disk > 0 ? cached / disk : 0, 'f', 2)
      << " (target <= 1.2)\n";
  const double objects = Percentile(objects_ms, 0.5);
  out << "  ratio to the view with page objects: "
      << QString::number(objects > 0 ? cached / objects : 0, 'f', 2) << "\n";
  // The division is integer division, so a reading of -1 prints as 0 MiB followed by (-1 kB).
  out << "resident memory with the demo page shown: " << rss_kb / 1024 << " MiB (" << rss_kb << " kB)\n";

  // Teardown runs in exactly the reverse of the creation order above.
  HubClient::Destroy();
  DeviceMap::Destroy();
  Storage::Destroy();
  Configfile::Destroy();
  CheatFactory::Destroy();
  return 0;
}
