#pragma once

// The program's log lines written since construction (or the last Mark), optionally of one
// module, as the log window holds them. TestHome makes the log keep its lines.

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

struct LogLine {
  QtMsgType type;
  QString text;  // the message after the time and the module uid, without the trailing blank
};

class LogTail {
 public:
  LogTail() { Mark(); }
  void Mark();
  QList<LogLine> Lines(const QString& module_uid = QString()) const;
  QStringList Texts(const QString& module_uid = QString()) const;
  // How many lines are exactly the text.
  int Count(const QString& text, const QString& module_uid = QString()) const;
  bool Contains(const QString& part, const QString& module_uid = QString()) const;
  // A line of the type that contains the part.
  bool Contains(const QString& part, QtMsgType type) const;
  // The sequence number the next log line will carry.
  static unsigned long long NextSeq();

 private:
  unsigned long long from_ = 0;
};
