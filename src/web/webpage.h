#pragma once

#include <QByteArray>
#include <QUrl>
#include <QWebPage>

// The web window's page: the page's script console goes to the log as CRITICAL lines, and the
// page stays on the hub. Every request of the page goes to the hub client, but a page could still
// reach the network on its own (WebKit opens WebSockets itself) or be taken to a document that did
// not come from the hub (a data: URL, another host); this class closes both.
class WebPage : public QWebPage {
  Q_OBJECT
 public:
  // The policy every document from the hub carries: connections of the page's scripts (XHR and
  // the like) only over http and https, which the hub client answers; WebSockets and every other
  // scheme are refused by WebKit itself, in the page, in its frames and in its workers.
  static const char* const kContentSecurityPolicy;

  explicit WebPage(QObject* parent = nullptr);

  // "JS: <message>: <source>: <line>", as the log line's text.
  static QString ConsoleLine(const QString& message, int line_number, const QString& source_id);

  // The pages of the hub: the start page's scheme, host and port.
  void SetHubUrl(const QUrl& url) { hub_url = url; }
  bool IsHubUrl(const QUrl& url) const;

 public slots:
  // Never a question box in front of a customer: a script that runs too long is stopped, with a
  // warning (the script time limit, ScriptGuard, normally stops it first).
  bool shouldInterruptJavaScript() override;

 protected:
  void javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID) override;
  // Only pages of the hub are loaded, in the window and in its frames (a frame may also stay
  // empty, about:blank); every other navigation is refused with a warning.
  bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request,
                               NavigationType type) override;

 private:
  QUrl hub_url;
};
