#pragma once

#include <QDebug>
#include <QFile>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QTextStream>

#include <memory>
#include <string>

namespace Log {

struct LogMessage {
  unsigned long long seq = 0;
  QtMsgType type = QtDebugMsg;
  QString text;        // the whole line as written to the file, line break included
  QString module_uid;  // empty for the framework's own messages
};
typedef QList<LogMessage> LogMessageList;

// The one process-wide log sink: a rotating file plus a bounded in-memory list.
class Stream {
 public:
  // Longest message text kept, in characters: a longer one is cut, with a note of its length, so
  // one huge message (a page printing a megabyte to its console) cannot flood the file or the list.
  static const int kMaxMessageChars = 4096;

  Stream();
  ~Stream();

  void Open(const QString& path);
  void Close();
  void SetRotate(int max_lines, int max_files);
  // The current file is also rotated once it holds this many bytes (0: by lines only).
  void SetRotateSize(qint64 max_bytes);
  void SetLogMessageListSize(int size);
  void Flush(QtMsgType type, QString text, QString module_uid);

  LogMessageList GetLogMessageList(unsigned long long from_seq, QString module_uid, int type) const;
  unsigned long long GetLogStartSeq() const;
  void RegisterModule(QString uid, QString name);
  QMap<QString, QString> GetModuleMap() const;

 private:
  void Rotate();

  QFile file;
  QTextStream file_stream;
  int cur_lines = 0;
  int max_lines = 0;
  int max_files = 0;
  qint64 max_bytes = 0;
  unsigned int log_message_list_size = 0;
  unsigned long long log_message_seq = 0;
  LogMessageList log_message_list;
  QMap<QString, QString> module_map;
  mutable QMutex mutex;
};

extern Stream log;

// Installed as the framework's message handler once the log file is open.
void LogMsgHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);
// The level word of a line: DEBUG, WARNING, CRITICAL, FATAL.
QString LevelWord(int type);
// The text cut to at most max_chars characters (never inside a surrogate pair), with a note of how
// long it was; shorter text is returned unchanged.
QString CutMessage(const QString& text, int max_chars = Stream::kMaxMessageChars);

// Per-module logging mix-in: every line carries the module's uid.
class Local {
 public:
  // A debug stream into its own text; the line is flushed to the log at the end of the statement.
  class LocalDebug {
   public:
    LocalDebug(QtMsgType t, const QString& module_uid);
    ~LocalDebug();
    LocalDebug(const LocalDebug&) = delete;
    LocalDebug& operator=(const LocalDebug&) = delete;

    template <typename T>
    LocalDebug& operator<<(const T& value) {
      dbg << value;
      return *this;
    }
    // A standard string is written like a text value: in double quotes.
    LocalDebug& operator<<(const std::string& value);

   private:
    std::unique_ptr<QString> msg;
    QDebug dbg;
    QString module_uid;
    QtMsgType t;
  };

  explicit Local(QString module_uid = QString(), QString module_name = QString());
  virtual ~Local();

  void SetModuleName(QString name);
  QString ModuleUid() const { return module_uid; }
  QString ModuleName() const { return module_name; }

  LocalDebug debug() const { return LocalDebug(QtDebugMsg, module_uid); }
  LocalDebug warning() const { return LocalDebug(QtWarningMsg, module_uid); }
  LocalDebug Warning() const { return LocalDebug(QtWarningMsg, module_uid); }
  LocalDebug critical() const { return LocalDebug(QtCriticalMsg, module_uid); }
  LocalDebug fatal() const { return LocalDebug(QtFatalMsg, module_uid); }

 protected:
  QString module_uid;
  QString module_name;
};

}  // namespace Log
