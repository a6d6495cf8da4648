// A changed hub cache reloads the start page, but not while a card purchase the page started is
// waiting for its answer: the page hears the result first, the purchase is on disk before that,
// and it stays listed as unsettled until a fiscal receipt paid by card accounts for it.

#include <QtTest>

#include <QSemaphore>
#include <QTemporaryDir>

#include "hardcore/devicemap.h"
#include "hardcore/port.h"
#include "hub/cardpurchasestore.h"
#include "payment/ingenico.h"
#include "support/webfixture.h"
#include "terminalsim.h"

namespace {

QByteArray Page(const QByteArray& marker) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>"
         "bankcard_processor.Result.connect(function (r) {"
         "  document.title = 'paid ' + r.amount + ' ' + r.result + ' ' + r.purchase_id; });"
         "</script></head><body><p id='p'>" +
         marker + "</p></body></html>";
}

}  // namespace

class TestCardReload : public QObject {
  Q_OBJECT
 private slots:
  void reloadWaitsForThePurchasesResult();
};

void TestCardReload::reloadWaitsForThePurchasesResult() {
  // Made before the fixture, so they go after it: the device map stops the terminal first.
  QTemporaryDir dir;
  TerminalSimulator sim;
  const QString link = dir.filePath(QStringLiteral("ingenico"));
  QVERIFY(sim.StartBank());
  QVERIFY(sim.Start(link));
  Port port(link);
  CardPurchaseStore store;
  QVERIFY(store.Open(dir.path()));
  WebFixture f;
  f.config_values.insert(QStringLiteral("hub"),
                         QVariantMap{{QStringLiteral("url"), QStringLiteral("127.0.0.1:9")}});
  f.Begin();
  auto* terminal = new Ingenico(QStringLiteral("ingenico:0"));
  Ingenico::Timing timing;
  timing.pass_interval_msec = 20;
  timing.stop_slice_msec = 20;
  terminal->SetTiming(timing);
  QVERIFY(DeviceMap::device_map->AddDevice(terminal));
  terminal->SetLedger(&store);
  int recorded_at_result = -1;
  QObject::connect(
      terminal, &Ingenico::Result, &store,
      [&](const QVariantMap&) { recorded_at_result = store.Unsettled().size(); }, Qt::DirectConnection);
  terminal->Start(&port, terminal->GetRecommendedSettings(), QVariantMap());

  // The terminal waits for the card until the test lets it approve.
  QSemaphore card_presented;
  sim.SetScenario([&](TerminalDialogue& d) {
    d.Status(QStringLiteral("Приложите или вставьте карту"));
    while (!card_presented.tryAcquire(1, 100)) d.Status(QStringLiteral("Ожидание карты"));
    d.Print(QStringLiteral("ОДОБРЕНО"));
    d.StoreRc(0);
    d.End();
  });

  Webwindow* window = f.Start();
  QMap<QString, QByteArray> files{{QStringLiteral("login.html"), Page("first")}};
  QVERIFY(f.ServeCache(files));
  QTRY_VERIFY(terminal->IsReady());
  QCOMPARE(f.Eval(QStringLiteral("bankcard_processor.Purchase(12000)")).toBool(), true);
  QVERIFY(window->IsPurchaseOpen());
  QTRY_VERIFY(terminal->IsBusy());

  // What the window does from here on, in order.
  QStringList seen;
  QObject::connect(window, &QWebView::titleChanged, window, [&](const QString& title) { seen << title; });
  QObject::connect(window, &QWebView::loadStarted, window, [&] { seen << QStringLiteral("reload"); });

  // A new cache arrives while the terminal is at work: the page stays.
  QSignalSpy loaded(window, &QWebView::loadFinished);
  files.insert(QStringLiteral("login.html"), Page("second"));
  f.OfferCache(files);
  QTest::qWait(300);
  QCOMPARE(loaded.size(), 0);
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('p').textContent")).toString(),
           QStringLiteral("first"));

  // The card is approved: the page that started the purchase hears it, then the reload goes ahead.
  card_presented.release();
  QTRY_VERIFY_WITH_TIMEOUT(seen.contains(QStringLiteral("reload")), 20000);
  QTRY_COMPARE(f.Eval(QStringLiteral("document.getElementById('p').textContent")).toString(),
               QStringLiteral("second"));
  QVERIFY(!window->IsPurchaseOpen());
  QVERIFY2(seen.size() >= 2, qPrintable(seen.join(QLatin1Char('|'))));
  QVERIFY2(seen[0].startsWith(QStringLiteral("paid 12000 true ")), qPrintable(seen.join(QLatin1Char('|'))));
  QCOMPARE(seen[1], QStringLiteral("reload"));
  const qint64 purchase_id = seen[0].section(QLatin1Char(' '), 3).toLongLong();

  // On disk before the page heard of it, and unsettled: no receipt was taken for it.
  QCOMPARE(recorded_at_result, 1);
  const CardPurchaseList open = store.Unsettled();
  QCOMPARE(open.size(), 1);
  QCOMPARE(open[0].amount, 12000);
  QCOMPARE(open[0].device_uid, QStringLiteral("ingenico:0"));
  QVERIFY(open[0].approved);
  QCOMPARE(purchase_id, open[0].id);
  const QVariantMap state = terminal->GetState().toMap();
  QCOMPARE(state.value(QStringLiteral("unsettled_purchases")).toInt(), 1);
  QCOMPARE(state.value(QStringLiteral("warning")).toString(),
           QString::fromLatin1(BankCardProcessorDevice::kWarningUnsettled));

  // A reload with no purchase open is not held back.
  files.insert(QStringLiteral("login.html"), Page("third"));
  QVERIFY(f.ServeCache(files));
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('p').textContent")).toString(),
           QStringLiteral("third"));
}

QTEST_MAIN(TestCardReload)
#include "tst_cardreload.moc"
