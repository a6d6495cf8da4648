#include "web/guinetworkaccessmanager.h"

#include <QIODevice>

#include "hub/hubclient.h"
#include "hub/hubnetworkreply.h"
#include "web/webpage.h"

GuiNetworkAccessManager::GuiNetworkAccessManager(Webwindow* window, QObject* parent)
    : QNetworkAccessManager(parent), webview(window) {}

QNetworkReply* GuiNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                      QIODevice* outgoing_data) {
  QByteArray body;
  if (outgoing_data) body = outgoing_data->readAll();
  QNetworkReply* reply = nullptr;
  if (handler) {
    reply = handler(operation, request, body, this);
  } else if (HubClient::hub_client) {
    reply = HubClient::hub_client->CreateNetworkRequest(operation, request, body, this);
  } else {
    // No hub client at all (it exists in every normal run): the page gets an error, not the network.
    auto* error_reply = new HubNetworkReply(request.url(), this);
    error_reply->SetError(503, QStringLiteral("hub client not available"));
    reply = error_reply;
  }
  // Every document of the page carries the policy that keeps its scripts' connections on this
  // path: WebKit opens WebSockets on its own, past the network access manager.
  if (auto* hub_reply = qobject_cast<HubNetworkReply*>(reply))
    hub_reply->SetPageHeader("Content-Security-Policy", WebPage::kContentSecurityPolicy);
  return reply;
}
