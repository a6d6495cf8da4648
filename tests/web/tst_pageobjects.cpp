// A page's scripts connect functions to the signals of the objects the page is given; each such
// connection holds the page's whole script context. The objects a page sees are its own and go
// with it, so nothing of a page is left behind when the next one comes, whatever its scripts did.

#include <QtTest>

#include <QPointer>
#include <QWebFrame>

#include "core/log.h"
#include "hub/hubclient.h"
#include "support/webfixture.h"

namespace {

// Connects a function to every signal of every object the page can reach and never disconnects
// anything (as the hub's application does). Each function writes "heard <signal> <page>" to the
// console, which the log keeps.
const char kConnectingScript[] =
    "var page = Math.random().toString(36).slice(2);"
    "function hear(what) { return function () { console.log('heard ' + what + ' ' + page); }; }"
    "controller.PrintOutcome.connect(hear('PrintOutcome'));"
    "hub_client.OnRRResponse.connect(hear('OnRRResponse'));"
    "hub_client.OnCacheReady.connect(hear('OnCacheReady'));"
    "bankcard_processor.Result.connect(hear('Result'));"
    "bankcard_processor.Event.connect(hear('terminal Event'));"
    "bankcard_processor.UpdateStateSignal.connect(hear('terminal UpdateStateSignal'));"
    "var reader = controller.GetIdProcessorDevice({});"
    "reader.Read.connect(hear('Read'));"
    "reader.Event.connect(hear('reader Event'));"
    "reader.UpdateStateSignal.connect(hear('reader UpdateStateSignal'));"
    // The same terminal through the controller: the page's same object, one more connection.
    "controller.GetBankCardProcessorDevice({}).Result.connect(hear('Result again'));";
const int kConnections = 10;

int Heard(unsigned long long from, const QString& what) {
  int count = 0;
  for (const Log::LogMessage& m : Log::log.GetLogMessageList(from, QString(), QtCriticalMsg))
    if (m.text.contains(QStringLiteral("JS: heard ") + what + QLatin1Char(' '))) ++count;
  return count;
}

// Connections the page's scripts made with the page's objects (the engine keeps each one as a
// child of the object whose signal it listens to).
int ScriptConnections(PageScope* scope) {
  int count = 0;
  for (QObject* object : scope->Objects()) count += object->children().size();
  return count;
}

}  // namespace

class TestPageObjects : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void connectionsEndWithThePage_data();
  void connectionsEndWithThePage();
  void purchaseOutlivesItsPage();

 private:
  // The window with a payment terminal and the keyboard-wedge reader (an identifier processor).
  void StartWithDevices();

  WebFixture f;
  RecordingTerminal* terminal = nullptr;
};

void TestPageObjects::init() {
  f.env.clear();
  f.env.insert("OSTREL_WINDOW_SIZE", "800x600");
  f.config_values.clear();
  f.config_values.insert(QStringLiteral("hub"),
                         QVariantMap{{QStringLiteral("url"), QStringLiteral("127.0.0.1:9")}});
  f.config_values.insert(QStringLiteral("common"), QVariantMap{{QStringLiteral("use_hid_id_reader"), true}});
}

void TestPageObjects::cleanup() {
  f.End();
  terminal = nullptr;
}

void TestPageObjects::StartWithDevices() {
  f.Begin();
  terminal = new RecordingTerminal;
  DeviceMap::device_map->AddDevice(terminal);
  f.Start();
}

void TestPageObjects::connectionsEndWithThePage_data() {
  QTest::addColumn<QString>("how");  // how the next page comes
  QTest::newRow("reload") << "reload";
  QTest::newRow("new hub cache") << "cache";
  QTest::newRow("link to the next page") << "link";
}

void TestPageObjects::connectionsEndWithThePage() {
  QFETCH(QString, how);
  StartWithDevices();
  Webwindow* window = f.window.data();
  const QByteArray page = QByteArray("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>") +
                          kConnectingScript +
                          "</script></head><body><a id='next' href='/login.html'>next</a></body></html>";
  QMap<QString, QByteArray> files{{QStringLiteral("login.html"), page}};
  QVERIFY(f.ServeCache(files));

  const int kLoads = 25;
  QList<QPointer<QObject>> gone;  // every object of the pages before
  for (int load = 0; load < kLoads; ++load) {
    PageScope* scope = window->GetPageScope();
    QVERIFY(scope);
    QCOMPARE(ScriptConnections(scope), kConnections);
    for (QObject* object : scope->Objects()) gone.append(object);

    QSignalSpy loaded(window, &QWebView::loadFinished);
    if (how == QLatin1String("reload")) {
      window->reload();
    } else if (how == QLatin1String("cache")) {
      files.insert(QStringLiteral("login.html"), page + "<!-- " + QByteArray::number(load) + " -->");
      f.OfferCache(files);
    } else {
      f.Eval(QStringLiteral("document.getElementById('next').click()"));
    }
    QVERIFY(loaded.wait(10000));
    QVERIFY(loaded.last().at(0).toBool());
    QVERIFY(window->GetPageScope() != scope);
  }
  // Once control is back in the event loop, the objects of every earlier page are deleted, and
  // with them the connections their scripts made.
  QTRY_VERIFY(std::all_of(gone.cbegin(), gone.cend(), [](const QPointer<QObject>& o) { return o.isNull(); }));
  QCOMPARE(window->findChildren<PageScope*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
  QCOMPARE(ScriptConnections(window->GetPageScope()), kConnections);

  // Each signal is heard by the page shown now, once, and by no page before it.
  const QString page_id = f.Eval(QStringLiteral("page")).toString();
  const unsigned long long from = WebFixture::LogMark();
  emit window->GetController()->PrintOutcome(QVariantMap{{QStringLiteral("job_id"), QStringLiteral("x")}});
  emit HubClient::hub_client->OnRRResponse(QVariant(QStringLiteral("answer")));
  QMetaObject::invokeMethod(terminal, "UpdateStateSignal", Qt::DirectConnection);
  QTRY_COMPARE(Heard(from, QStringLiteral("terminal UpdateStateSignal")), 1);
  QTRY_COMPARE(Heard(from, QStringLiteral("PrintOutcome")), 1);
  QCOMPARE(Heard(from, QStringLiteral("OnRRResponse")), 1);
  QCOMPARE(Heard(from, QStringLiteral("terminal UpdateStateSignal")), 1);
  int from_this_page = 0;
  for (const Log::LogMessage& m : Log::log.GetLogMessageList(from, QString(), QtCriticalMsg))
    if (m.text.contains(QStringLiteral("JS: heard "))) from_this_page += m.text.contains(page_id) ? 1 : 0;
  QCOMPARE(from_this_page, 3);
}

void TestPageObjects::purchaseOutlivesItsPage() {
  // A purchase started by one page is answered to the page shown when the terminal ends it, and
  // holds a cache reload back until then, however many pages came in between.
  StartWithDevices();
  Webwindow* window = f.window.data();
  QVERIFY(f.ServePage(QStringLiteral("<a id='next' href='/login.html'>next</a>"),
                      QStringLiteral("bankcard_processor.Result.connect(function (r) {"
                                     "  document.title = 'paid ' + r.amount; });")));
  QCOMPARE(f.Eval(QStringLiteral("bankcard_processor.Purchase(4200)")).toBool(), true);
  QCOMPARE(terminal->purchases, QList<int>() << 4200);
  QVERIFY(window->IsPurchaseOpen());
  for (int i = 0; i < 3; ++i) {
    QSignalSpy loaded(window, &QWebView::loadFinished);
    f.Eval(QStringLiteral("document.getElementById('next').click()"));
    QVERIFY(loaded.wait(10000));
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QVERIFY(window->IsPurchaseOpen());
  QSignalSpy loaded(window, &QWebView::loadFinished);
  QMap<QString, QByteArray> files = f.files;
  files[QStringLiteral("login.html")] += "<!-- new -->";
  f.OfferCache(files);
  QTest::qWait(100);
  QCOMPARE(loaded.size(), 0);

  // The terminal ends the purchase (this one has no ledger: a warning, and the page still hears).
  terminal->SetResult(4200, true, QStringLiteral("cheque"));
  QTRY_COMPARE(window->title(), QStringLiteral("paid 4200"));
  QVERIFY(!window->IsPurchaseOpen());
  QVERIFY(loaded.wait(10000));  // the reload held back goes ahead
}

QTEST_MAIN(TestPageObjects)
#include "tst_pageobjects.moc"
