#include "web/guinetworkaccessmanager.h"

#include <QIODevice>

#ifdef OSTREL_WEB_HUB
#include "hub/hubclient.h"
#include "hub/hubnetworkreply.h"
#endif

GuiNetworkAccessManager::GuiNetworkAccessManager(Webwindow* window, QObject* parent)
    : QNetworkAccessManager(parent), webview(window) {}

QNetworkReply* GuiNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                      QIODevice* outgoing_data) {
  QByteArray body;
  if (outgoing_data) body = outgoing_data->readAll();
  if (handler) return handler(operation, request, body, this);
#ifdef OSTREL_WEB_HUB
  if (HubClient::hub_client)
    return HubClient::hub_client->CreateNetworkRequest(operation, request, body, this);
  // No hub client at all (it exists in every normal run): the page gets an error, not the network.
  auto* reply = new HubNetworkReply(request.url(), this);
  reply->SetError(503, QStringLiteral("hub client not available"));
  return reply;
#else
  return QNetworkAccessManager::createRequest(operation, QNetworkRequest(QUrl()), nullptr);
#endif
}
