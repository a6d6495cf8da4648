#pragma once

#include <QWebPage>

// The web window's page: the page's script console goes to the log as CRITICAL lines.
class WebPage : public QWebPage {
  Q_OBJECT
 public:
  explicit WebPage(QObject* parent = nullptr);

  // "JS: <message>: <source>: <line>", as the log line's text.
  static QString ConsoleLine(const QString& message, int line_number, const QString& source_id);

 protected:
  void javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID) override;
};
