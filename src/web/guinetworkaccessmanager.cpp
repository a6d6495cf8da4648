#include "web/guinetworkaccessmanager.h"

#include <QIODevice>

#include "hub/hubclient.h"
#include "hub/hubnetworkreply.h"

GuiNetworkAccessManager::GuiNetworkAccessManager(Webwindow* window, QObject* parent)
    : QNetworkAccessManager(parent), webview(window) {}

QNetworkReply* GuiNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                      QIODevice* outgoing_data) {
  QByteArray body;
  if (outgoing_data) body = outgoing_data->readAll();
  if (handler) return handler(operation, request, body, this);
  if (HubClient::hub_client)
    return HubClient::hub_client->CreateNetworkRequest(operation, request, body, this);
  // No hub client at all (it exists in every normal run): the page gets an error, not the network.
  auto* reply = new HubNetworkReply(request.url(), this);
  reply->SetError(503, QStringLiteral("hub client not available"));
  return reply;
}
