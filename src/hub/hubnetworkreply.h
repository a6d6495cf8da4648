#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

namespace Sync {
struct RRQuery;
}

// A reply to the web view, filled either from the hub client's cache or from the hub's answer
// to a request/response query. Sequential; abort() does nothing.
class HubNetworkReply : public QNetworkReply {
  Q_OBJECT
 public:
  HubNetworkReply(const QUrl& url, QObject* parent = nullptr);

  QString GetQueryId() const { return query_id; }
  void SetQueryId(const QString& id) { query_id = id; }
  void SetRequest(const QNetworkRequest& request) { setRequest(request); }
  // A header of the web view's own, for example its security policy for the page.
  void SetPageHeader(const QByteArray& name, const QByteArray& value) { setRawHeader(name, value); }

  // Content from memory: readyRead and finished follow from the event loop.
  void SetContent(const QByteArray& bytes);
  // The hub's answer, with its "content-type", "content-disposition" and "content-description".
  void SetResponse(const Sync::RRQuery& query);
  // An answer that never reached the page (no hub, an error): HTTP-like status and a short text.
  void SetError(int http_status, const QString& text);

  void abort() override {}
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override;

 protected:
  qint64 readData(char* data, qint64 max_size) override;

 private:
  void Finish();

  QString query_id;
  QByteArray content;
  qint64 pos = 0;
};
