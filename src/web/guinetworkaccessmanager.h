#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <functional>

class Webwindow;

// The page's network access manager: every request, whatever its host or scheme, goes to the hub
// client, which answers from its file cache or asks the hub. Nothing reaches the network directly.
class GuiNetworkAccessManager : public QNetworkAccessManager {
  Q_OBJECT
 public:
  // Who answers the page's requests; the hub client unless replaced (the benchmark serves files).
  typedef std::function<QNetworkReply*(Operation operation, const QNetworkRequest& request,
                                       const QByteArray& body, QObject* parent)>
      Handler;

  explicit GuiNetworkAccessManager(Webwindow* window, QObject* parent = nullptr);

  void SetHandler(Handler value) { handler = std::move(value); }
  Webwindow* GetWebview() const { return webview; }

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                               QIODevice* outgoing_data) override;

 private:
  Webwindow* webview;
  Handler handler;
};
