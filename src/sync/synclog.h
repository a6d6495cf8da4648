#pragma once

#include <QByteArray>
#include <QString>

#include <string>

namespace Sync {

class Log;

// One log line: text is collected with operator<< and handed to the logger's Flush once, when the
// line goes out of scope. Byte strings are taken as Latin-1 (the library's edge conversion).
class LogLine {
 public:
  enum Type { panic = 0, error = 2, warning = 8, info = 12, debug = 14, trace = 16 };

  LogLine(const Log* log, Type line_type);
  LogLine(LogLine&& other) noexcept;
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  LogLine& operator=(LogLine&&) = delete;
  ~LogLine();

  LogLine& operator<<(const QByteArray& value);
  LogLine& operator<<(const char* value);
  LogLine& operator<<(const std::string& value);
  LogLine& operator<<(const QString& value);
  LogLine& operator<<(char value);
  LogLine& operator<<(bool value);
  LogLine& operator<<(int value);
  LogLine& operator<<(unsigned value);
  LogLine& operator<<(long value);
  LogLine& operator<<(unsigned long value);
  LogLine& operator<<(long long value);
  LogLine& operator<<(unsigned long long value);
  LogLine& operator<<(double value);

  Type GetType() const { return type; }
  const QString& GetText() const { return result; }

 private:
  // Trace lines are dropped by the default logger; they are not even formatted.
  bool Wanted() const;

  const Log* sync_log = nullptr;
  Type type = debug;
  QString result;
};

// The sync library's own small logger. Lines go to Qt's message channels (which the application
// log captures) as "<sync_name>: <text>": info and debug to the debug channel, warning to the
// warning channel, panic and error to the critical channel; trace lines are dropped.
class Log {
 public:
  explicit Log(const QByteArray& name = QByteArray());
  virtual ~Log();

  LogLine Trace() const { return LogLine(this, LogLine::trace); }
  LogLine Debug() const { return LogLine(this, LogLine::debug); }
  LogLine Info() const { return LogLine(this, LogLine::info); }
  LogLine Warning() const { return LogLine(this, LogLine::warning); }
  LogLine Error() const { return LogLine(this, LogLine::error); }
  LogLine Panic() const { return LogLine(this, LogLine::panic); }

  // Whether lines of that type are written at all (trace: no).
  virtual bool Enabled(LogLine::Type type) const;
  // Receives each finished line once.
  virtual void Flush(const QString& text, LogLine::Type type) const;

  QByteArray sync_name;
};

}  // namespace Sync
