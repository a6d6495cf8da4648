/*
 * Tests a reply that serves bytes from memory, a sync query's response, or an error, and checks
 * what a web view would read from it. Each test builds a reply, spies on its signals, calls one
 * setter, then waits for finished before reading, because the setters emit nothing themselves and
 * the signals come only once the event loop runs.
 */
#include <QSignalSpy>
#include <QtTest>

#include "hub/hubnetworkreply.h"
#include "sync/objects.h"

// The reply the web view reads: content, headers, status, and the order of its signals.
class TestHubNetworkReply : public QObject {
  Q_OBJECT

 private slots:
  void ContentFromMemory() {
    HubNetworkReply reply(QUrl(QStringLiteral("http://ostrel.local/a.html")));
    QSignalSpy ready_read(&reply, &QNetworkReply::readyRead);
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    reply.SetContent("0123456789");
    // Nothing is emitted before the caller can connect.
    QCOMPARE(ready_read.count(), 0);
    QCOMPARE(finished.count(), 0);
    // wait() runs the event loop, which delivers the queued signals; readyRead has fired exactly
    // once by the time finished arrives.
    QVERIFY(finished.wait(1000));
    QCOMPARE(ready_read.count(), 1);
    QVERIFY(reply.isSequential());
    QCOMPARE(reply.header(QNetworkRequest::ContentLengthHeader).toInt(), 10);
    QCOMPARE(reply.bytesAvailable(), qint64(10));
    QCOMPARE(reply.read(4), QByteArray("0123"));
    QCOMPARE(reply.bytesAvailable(), qint64(6));
    // After a partial read, abort leaves the remaining six bytes readable.
    reply.abort();  // does nothing
    QCOMPARE(reply.readAll(), QByteArray("456789"));
    QCOMPARE(reply.bytesAvailable(), qint64(0));
    QVERIFY(reply.read(1).isEmpty());
  }

  // A missing or unparseable code yields 200 and NoError; 418 has no dedicated error value, so it
  // becomes UnknownContentError.
  void Response_data() {
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::newRow("no code") << QByteArray() << 200 << int(QNetworkReply::NoError);
    QTest::newRow("200") << QByteArray("200") << 200 << int(QNetworkReply::NoError);
    QTest::newRow("404") << QByteArray("404") << 404 << int(QNetworkReply::ContentNotFoundError);
    QTest::newRow("500") << QByteArray("500") << 500 << int(QNetworkReply::InternalServerError);
    QTest::newRow("418") << QByteArray("418") << 418 << int(QNetworkReply::UnknownContentError);
    QTest::newRow("garbage code") << QByteArray("x9") << 200 << int(QNetworkReply::NoError);
  }
  void Response() {
    QFETCH(QByteArray, code);
    QFETCH(int, status);
    QFETCH(int, error);
    Sync::RRQuery query;
    // The explicit length of 9 keeps the embedded NUL; the char-pointer constructor would stop
    // after "body".
    query.response = QByteArray("body\0more", 9);
    query.response_param_map.Set("content-type", "text/plain");
    query.response_param_map.Set("content-disposition", "attachment; filename=a.txt");
    query.response_param_map.Set("x-other", "1");
    // The null QByteArray of the "no code" row leaves the parameter unset rather than set to an
    // empty value.
    if (!code.isNull()) query.response_param_map.Set("code", code);
    HubNetworkReply reply(QUrl(QStringLiteral("http://ostrel.local/a.txt")));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    reply.SetResponse(query);
    QVERIFY(finished.wait(1000));
    QCOMPARE(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(int(reply.error()), error);
    QCOMPARE(reply.rawHeader("Content-Type"), QByteArray("text/plain"));
    QCOMPARE(reply.rawHeader("Content-Disposition"), QByteArray("attachment; filename=a.txt"));
    // Content-type and content-disposition become headers; other parameters are not copied.
    QVERIFY(!reply.hasRawHeader("x-other"));
    QCOMPARE(reply.readAll(), QByteArray("body\0more", 9));  // binary content kept whole
  }

  void Error() {
    HubNetworkReply reply(QUrl(QStringLiteral("http://ostrel.local/")));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    QSignalSpy errors(&reply, &QNetworkReply::errorOccurred);
    // 503 maps to ServiceUnavailableError, and the message text becomes the readable body.
    reply.SetError(503, QStringLiteral("no hub is configured"));
    QVERIFY(finished.wait(1000));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(reply.error(), QNetworkReply::ServiceUnavailableError);
    QCOMPARE(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
    QCOMPARE(reply.readAll(), QByteArray("no hub is configured"));
  }
};

// The event loop created here is what the spies' wait() calls depend on.
QTEST_GUILESS_MAIN(TestHubNetworkReply)
#include "tst_hubnetworkreply.moc"
