/*
 * Implements the line-collecting logger: a LogLine appends text only while its Log enables the
 * line's type, and its destructor hands the finished text to Flush once. A moved-from line loses
 * its logger pointer, so only the last owner flushes. The default Enabled rejects trace, and Flush
 * prefixes the logger's name and routes the line to Qt's debug, warning or critical channel by
 * type.
 */
#include "sync/synclog.h"

#include <QDebug>

namespace Sync {

LogLine::LogLine(const Log* log, Type line_type) : sync_log(log), type(line_type) {}

LogLine::LogLine(LogLine&& other) noexcept
    : sync_log(other.sync_log), type(other.type), result(std::move(other.result)) {
  // Clearing the source's logger makes its destructor skip Flush, so a line returned by value from
  // Debug() and the others is written once.
  other.sync_log = nullptr;
}

LogLine::~LogLine() {
  if (sync_log && sync_log->Enabled(type)) sync_log->Flush(result, type);
}

bool LogLine::Wanted() const {
  return sync_log && sync_log->Enabled(type);
}

LogLine& LogLine::operator<<(const QByteArray& value) {
  // Passing the size converts every byte, embedded zero bytes included, one character per byte.
  if (Wanted()) result.append(QString::fromLatin1(value.constData(), value.size()));
  return *this;
}

LogLine& LogLine::operator<<(const char* value) {
  // A null pointer appends nothing.
  if (Wanted() && value) result.append(QString::fromLatin1(value));
  return *this;
}

LogLine& LogLine::operator<<(const std::string& value) {
  if (Wanted()) result.append(QString::fromLatin1(value.data(), static_cast<int>(value.size())));
  return *this;
}

LogLine& LogLine::operator<<(const QString& value) {
  if (Wanted()) result.append(value);
  return *this;
}

LogLine& LogLine::operator<<(char value) {
  if (Wanted()) result.append(QChar::fromLatin1(value));
  return *this;
}

LogLine& LogLine::operator<<(bool value) {
  if (Wanted()) result.append(value ? QStringLiteral("true") : QStringLiteral("false"));
  return *this;
}

LogLine& LogLine::operator<<(int value) {
  if (Wanted()) result.append(QString::number(value));
  return *this;
}

LogLine& LogLine::operator<<(unsigned value) {
  if (Wanted()) result.append(QString::number(value));
  return *this;
}

LogLine& LogLine::operator<<(long value) {
  if (Wanted()) result.append(QString::number(value));
  return *this;
}

LogLine& LogLine::operator<<(unsigned long value) {
  if (Wanted()) result.append(QString::number(value));
  return *this;
}

LogLine& LogLine::operator<<(long long value) {
  if (Wanted()) result.append(QString::number(value));
  return *this;
}

LogLine& LogLine::operator<<(unsigned long long value) {
  if (Wanted()) result.append(QString::number(value));
  return *this;
}

LogLine& LogLine::operator<<(double value) {
  if (Wanted()) result.append(QString::number(value));
  return *this;
}

Log::Log(const QByteArray& name) : sync_name(name) {}

Log::~Log() = default;

bool Log::Enabled(LogLine::Type type) const {
  return type != LogLine::trace;
}

void Log::Flush(const QString& text, LogLine::Type type) const {
  // Example: sync_name "SyncClient" and text "connected to h:1" give "SyncClient: connected to
  // h:1".
  const QString line = QString::fromLatin1(sync_name) + QStringLiteral(": ") + text;
  switch (type) {
    case LogLine::trace:
      // Trace reaches here only if an overriding Enabled accepts it; it is still dropped.
      break;
    case LogLine::info:
    case LogLine::debug:
      qDebug().noquote() << line;
      break;
    case LogLine::warning:
      qWarning().noquote() << line;
      break;
    case LogLine::panic:
    case LogLine::error:
      qCritical().noquote() << line;
      break;
  }
}

}  // namespace Sync
