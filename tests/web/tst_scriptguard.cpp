#include <QtTest>

#include <QWebFrame>

#include "support/logtail.h"
#include "support/webfixture.h"
#include "web/scriptguard.h"

// A page script stuck in a loop is interrupted after the script time limit, with a warning, and
// the page goes on working. The limit is per process (the script engine reads it once), so these
// cases have an executable of their own with a short one.
class TestScriptGuard : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    ScriptGuard::Install(kLimitMs);
    ScriptGuard::Install(60000);  // later calls change nothing
    QCOMPARE(ScriptGuard::LimitMs(), kLimitMs);
  }

  void init() {
    f.env.insert("OSTREL_WINDOW_SIZE", "800x600");
    QVariantMap hub;
    hub.insert(QStringLiteral("url"), QStringLiteral("127.0.0.1:9"));
    f.config_values.insert(QStringLiteral("hub"), hub);
  }

  void cleanup() { f.End(); }

  void loopInAnEventHandler_data() {
    QTest::addColumn<QString>("trigger");
    QTest::newRow("click") << "document.getElementById('loop').click()";
    QTest::newRow("timer") << "setTimeout(forever, 0)";
    QTest::newRow("called from the window") << "forever()";
  }

  void loopInAnEventHandler() {
    QFETCH(QString, trigger);
    f.Begin();
    f.Start();
    QVERIFY(f.ServePage(QStringLiteral("<button id='loop' onclick='forever()'>loop</button><p id='p'>0</p>"),
                        QStringLiteral("var ticks = 0;"
                                       "function forever() { var i = 0; while (true) { i++; } }"
                                       "setInterval(function() { ticks++; }, 20);")));
    LogTail log;
    f.Eval(trigger);
    // The page's timers run again and its objects still answer.
    const int ticks = f.Eval(QStringLiteral("ticks")).toInt();
    QTRY_VERIFY_WITH_TIMEOUT(f.Eval(QStringLiteral("ticks")).toInt() > ticks + 2, 10 * kLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(log.Contains(QStringLiteral("page script ran for more than"), QtWarningMsg),
                             10 * kLimitMs);
    QCOMPARE(f.Eval(QStringLiteral("typeof controller.PrinterStatus()")).toString(),
             QStringLiteral("object"));
    QCOMPARE(f.Eval(QStringLiteral("document.getElementById('p').textContent = 'still here'")).toString(),
             QStringLiteral("still here"));
  }

  // A loop in the page's own script while it loads: the page finishes loading, its later scripts
  // run.
  void loopWhileLoading() {
    f.Begin();
    f.Start();
    LogTail log;
    QVERIFY(f.ServePage(QStringLiteral("<p id='p'>page</p><script>var after = 'ran';</script>"),
                        QStringLiteral("while (true) {}")));
    QCOMPARE(f.Eval(QStringLiteral("after")).toString(), QStringLiteral("ran"));
    QTRY_VERIFY_WITH_TIMEOUT(log.Contains(QStringLiteral("page script ran for more than"), QtWarningMsg),
                             10 * kLimitMs);
  }

  // A script that ends in time is left alone, however many there are.
  void shortScriptsRun() {
    f.Begin();
    f.Start();
    LogTail log;
    QVERIFY(f.ServePage(QStringLiteral("<p id='p'>page</p>"),
                        QStringLiteral("var runs = 0; setInterval(function() { var s = Date.now();"
                                       " while (Date.now() - s < 50) {} runs++; }, 10);")));
    QTRY_VERIFY_WITH_TIMEOUT(f.Eval(QStringLiteral("runs")).toInt() >= 3 * kLimitMs / 60, 20 * kLimitMs);
    QVERIFY(!log.Contains(QStringLiteral("page script ran for more than")));
  }

 private:
  static const int kLimitMs = 1000;
  WebFixture f;
};

QTEST_MAIN(TestScriptGuard)
#include "tst_scriptguard.moc"
