#include "web/webpage.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QWebFrame>
#include <QWebSettings>

#include "core/log.h"

const char* const WebPage::kContentSecurityPolicy = "connect-src http: https:";

namespace {

const int kConsoleMessageChars = 2048;
const int kConsoleSourceChars = 512;

}  // namespace

WebPage::WebPage(QObject* parent) : QWebPage(parent) {
  // What WebKit would fetch without the network access manager: plug-ins, media players (their
  // sources open their own connections), name look-ups ahead of links.
  QWebSettings* page_settings = settings();
  page_settings->setAttribute(QWebSettings::PluginsEnabled, false);
  page_settings->setAttribute(QWebSettings::JavaEnabled, false);
  page_settings->setAttribute(QWebSettings::MediaEnabled, false);
  page_settings->setAttribute(QWebSettings::DnsPrefetchEnabled, false);
}

QString WebPage::ConsoleLine(const QString& message, int line_number, const QString& source_id) {
  // The page decides how long its messages are: cut before quoting (which may lengthen them), so
  // that the whole line, its note of the cut included, fits in a log message.
  return QStringLiteral("JS: ") + Log::CutMessage(message, kConsoleMessageChars) + QStringLiteral(": ") +
         Log::CutMessage(source_id, kConsoleSourceChars) + QStringLiteral(": ") +
         QString::number(line_number);
}

bool WebPage::IsHubUrl(const QUrl& url) const {
  if (!url.isValid() || !hub_url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  return scheme == hub_url.scheme().toLower() && url.host().toLower() == hub_url.host().toLower() &&
         url.port(-1) == hub_url.port(-1);
}

bool WebPage::shouldInterruptJavaScript() {
  qWarning() << "page script ran too long: interrupted";
  return true;
}

void WebPage::javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID) {
  // Written as a quoted value, so line breaks and control characters of the page stay escaped.
  qCritical() << ConsoleLine(message, lineNumber, sourceID);
}

bool WebPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) {
  const QUrl url = request.url();
  if (IsHubUrl(url)) return QWebPage::acceptNavigationRequest(frame, request, type);
  // An empty frame inherits its parent's origin and policy: nothing comes into it from outside.
  if (frame && frame != mainFrame() && url.toString() == QLatin1String("about:blank")) return true;
  qWarning() << "page navigation refused, not a page of the hub:" << Log::CutMessage(url.toString(), 200);
  return false;
}
