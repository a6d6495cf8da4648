/*
 * Serves the web view a reply whose body is a byte array held in memory. One of SetContent,
 * SetResponse or SetError fills it: each resets the read position, opens the device, sets status
 * and headers, then posts its signals to the event loop, so the caller holds the reply before
 * readyRead, errorOccurred or finished arrives. readData hands the content out from pos onward,
 * and Finish keeps finished from being emitted twice.
 */
#include "hubnetworkreply.h"

#include <QTimer>
#include <cstring>

#include "sync/objects.h"

namespace {

// Statuses not listed map by range: for example 502 gives UnknownServerError, and 418 gives
// UnknownContentError.
QNetworkReply::NetworkError ErrorForStatus(int status) {
  switch (status) {
    case 401:
      return QNetworkReply::AuthenticationRequiredError;
    case 403:
      return QNetworkReply::ContentAccessDenied;
    case 404:
      return QNetworkReply::ContentNotFoundError;
    case 405:
      return QNetworkReply::ContentOperationNotPermittedError;
    case 409:
      return QNetworkReply::ContentConflictError;
    case 410:
      return QNetworkReply::ContentGoneError;
    case 500:
      return QNetworkReply::InternalServerError;
    case 501:
      return QNetworkReply::OperationNotImplementedError;
    case 503:
      return QNetworkReply::ServiceUnavailableError;
    default:
      return status >= 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
  }
}

}  // namespace

HubNetworkReply::HubNetworkReply(const QUrl& url, QObject* parent) : QNetworkReply(parent) {
  setUrl(url);
  setOperation(QNetworkAccessManager::GetOperation);
}

void HubNetworkReply::SetContent(const QByteArray& bytes) {
  content = bytes;
  pos = 0;
  // Unbuffered sends every read straight to readData instead of through QIODevice's own buffer.
  open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  setHeader(QNetworkRequest::ContentLengthHeader, QVariant(content.size()));
  setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
  setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QByteArray("OK"));
  QTimer::singleShot(0, this, [this]() {
    emit readyRead();
    Finish();
  });
}

void HubNetworkReply::SetResponse(const Sync::RRQuery& query) {
  content = query.response;
  pos = 0;
  const Sync::ParamMap& params = query.response_param_map;
  // Lower-case parameter names of the hub's answer, paired with the header names the page
  // receives; only the names present are set.
  static const char* const kHeaders[][2] = {{"content-disposition", "Content-Disposition"},
                                            {"content-description", "Content-Description"},
                                            {"content-type", "Content-Type"}};
  for (const auto& header : kHeaders)
    if (params.contains(header[0])) setRawHeader(header[1], params.value(header[0]));
  open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  setHeader(QNetworkRequest::ContentLengthHeader, QVariant(content.size()));
  // The hub's "code", when it sends one, is the page's HTTP status; an error status fails the reply.
  bool ok = false;
  // For example, code " 404 " trims to 404: the status becomes 404 and the reply fails with
  // ContentNotFoundError, yet the body is still readable. A code of "abc" or 42 gives status 200.
  const int code = params.value("code").trimmed().toInt(&ok);
  if (ok && code >= 100 && code <= 999) {
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, code);
    if (code >= 400) setError(ErrorForStatus(code), QStringLiteral("hub answered %1").arg(code));
  } else {
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
  }
  QTimer::singleShot(0, this, [this]() {
    // An empty answer skips readyRead and only finishes.
    if (bytesAvailable() > 0) emit readyRead();
    Finish();
  });
}

void HubNetworkReply::SetError(int http_status, const QString& text) {
  content = text.toUtf8();
  pos = 0;
  open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/plain; charset=utf-8"));
  setHeader(QNetworkRequest::ContentLengthHeader, QVariant(content.size()));
  setAttribute(QNetworkRequest::HttpStatusCodeAttribute, http_status);
  setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, text.toUtf8());
  setError(ErrorForStatus(http_status), text);
  QTimer::singleShot(0, this, [this]() {
    // errorOccurred comes before finished, so a listener sees the error while the reply is still
    // unfinished.
    emit errorOccurred(error());
    Finish();
  });
}

void HubNetworkReply::Finish() {
  if (isFinished()) return;
  setFinished(true);
  emit finished();
}

qint64 HubNetworkReply::bytesAvailable() const {
  return (content.size() - pos) + QNetworkReply::bytesAvailable();
}

qint64 HubNetworkReply::readData(char* data, qint64 max_size) {
  // Once the reply is finished, -1 marks the end of the stream; before that, 0 means no bytes yet.
  if (pos >= content.size()) return isFinished() ? -1 : 0;
  const qint64 n = qMin(max_size, qint64(content.size()) - pos);
  if (n <= 0) return 0;  // the web view asks for zero bytes with a null buffer
  std::memcpy(data, content.constData() + pos, static_cast<size_t>(n));
  pos += n;
  return n;
}
