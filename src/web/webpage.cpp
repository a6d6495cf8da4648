#include "web/webpage.h"

#include <QDebug>

WebPage::WebPage(QObject* parent) : QWebPage(parent) {}

QString WebPage::ConsoleLine(const QString& message, int line_number, const QString& source_id) {
  return QStringLiteral("JS: ") + message + QStringLiteral(": ") + source_id + QStringLiteral(": ") +
         QString::number(line_number);
}

void WebPage::javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID) {
  // Written as a quoted value, so line breaks and control characters of the page stay escaped.
  qCritical() << ConsoleLine(message, lineNumber, sourceID);
}
