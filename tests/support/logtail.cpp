/*
 * Reads back the program's log from a remembered sequence number, so a test can check what was
 * logged after a point. Mark stores the sequence number the next line will carry, and every query
 * starts there. Lines fetches the kept entries, optionally of one module, and strips the bracketed
 * prefix, the module uid with its " : " separator and the trailing newlines and blanks. Texts,
 * Count and the first Contains build on Lines. The typed Contains asks the log for one message
 * type and matches the raw text.
 */
#include "support/logtail.h"

#include "core/log.h"

// Asks for the whole kept list from the log's start. An empty list means the next line takes the
// start sequence; otherwise it takes one past the last entry's seq, so a last seq of 41 gives 42.
unsigned long long LogTail::NextSeq() {
  const Log::LogMessageList all = Log::log.GetLogMessageList(Log::log.GetLogStartSeq(), QString(), -1);
  return all.isEmpty() ? Log::log.GetLogStartSeq() : all.last().seq + 1;
}

void LogTail::Mark() {
  // Lines written before this call carry sequence numbers below from_, so no later query returns
  // them.
  from_ = NextSeq();
}

QList<LogLine> LogTail::Lines(const QString& module_uid) const {
  QList<LogLine> lines;
  for (const Log::LogMessage& m : Log::log.GetLogMessageList(from_, module_uid, -1)) {
    QString text = m.text;
    // Cuts everything up to and including the first "] ", so "[x] mod : text" becomes "mod :
    // text"; a text without "] " stays whole.
    const int close = text.indexOf(QStringLiteral("] "));
    if (close >= 0) text = text.mid(close + 2);
    // Then drops the module uid and its three-character " : " separator when the text starts with
    // them, so "mod : text" becomes "text" for the module uid "mod".
    if (!m.module_uid.isEmpty() && text.startsWith(m.module_uid + QStringLiteral(" : ")))
      text = text.mid(m.module_uid.size() + 3);
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char(' '))) text.chop(1);
    // Each entry keeps its Qt message type next to the cleaned text; an entry that held only
    // blanks ends up with an empty text.
    lines.append({m.type, text});
  }
  return lines;
}

QStringList LogTail::Texts(const QString& module_uid) const {
  QStringList texts;
  for (const LogLine& line : Lines(module_uid)) texts.append(line.text);
  return texts;
}

// Only exact matches of the cleaned text count, so a line that merely contains the text is not
// counted.
int LogTail::Count(const QString& text, const QString& module_uid) const {
  int n = 0;
  for (const LogLine& line : Lines(module_uid))
    if (line.text == text) ++n;
  return n;
}

// Substring search over the cleaned lines, stopping at the first hit.
bool LogTail::Contains(const QString& part, const QString& module_uid) const {
  for (const LogLine& line : Lines(module_uid))
    if (line.text.contains(part)) return true;
  return false;
}

// Unlike the other queries, this one reads the log's raw text, prefix and module uid included. It
// passes the message type where the others pass -1, and it applies no module filter.
bool LogTail::Contains(const QString& part, QtMsgType type) const {
  for (const Log::LogMessage& m : Log::log.GetLogMessageList(from_, QString(), int(type)))
    if (m.text.contains(part)) return true;
  return false;
}
