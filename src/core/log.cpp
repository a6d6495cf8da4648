#include "log.h"

#include <QDateTime>
#include <QMutexLocker>

#include "core/privatefile.h"
#include "core/systemd.h"

namespace Log {

Stream log;

namespace {

// The date and time of a line, "dd.MM.yyyy hh:mm:ss" in local time. Turning the clock into local
// time makes the C library look at the time zone file on every call; lines come in bursts, so
// each thread makes the text once per second.
QString TimeText() {
  thread_local qint64 shown_second = -1;
  thread_local QString text;
  const qint64 second = QDateTime::currentSecsSinceEpoch();
  if (second != shown_second || text.isEmpty()) {
    text = QDateTime::fromSecsSinceEpoch(second).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    shown_second = second;
  }
  return text;
}

}  // namespace

QString LevelWord(int type) {
  switch (type) {
    case QtWarningMsg:
      return QStringLiteral("WARNING");
    case QtCriticalMsg:
      return QStringLiteral("CRITICAL");
    case QtFatalMsg:
      return QStringLiteral("FATAL");
    default:
      return QStringLiteral("DEBUG");
  }
}

QString CutMessage(const QString& text, int max_chars) {
  if (text.size() <= max_chars) return text;
  int keep = qMax(0, max_chars);
  if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
  return text.left(keep) + QStringLiteral(" ...[cut, ") + QString::number(text.size()) +
         QStringLiteral(" characters]");
}

Stream::Stream() {}

Stream::~Stream() {
  Close();
}

void Stream::Open(const QString& path) {
  QMutexLocker lock(&mutex);
  if (file.isOpen()) {
    file_stream.flush();
    file.close();
  }
  file.setFileName(path);
  if (PrivateFile::OpenAppend(&file, QIODevice::Text)) {
    file_stream.setDevice(&file);
    file_stream.setCodec("UTF-8");
  }
}

void Stream::Close() {
  QMutexLocker lock(&mutex);
  if (file.isOpen()) {
    file_stream.flush();
    file.close();
  }
  file_stream.setDevice(nullptr);
}

void Stream::SetRotate(int lines, int files) {
  QMutexLocker lock(&mutex);
  max_lines = lines;
  max_files = files;
}

void Stream::SetRotateSize(qint64 bytes) {
  QMutexLocker lock(&mutex);
  max_bytes = bytes < 0 ? 0 : bytes;
}

void Stream::SetLogMessageListSize(int size) {
  QMutexLocker lock(&mutex);
  log_message_list_size = size < 0 ? 0u : static_cast<unsigned int>(size);
  while (static_cast<unsigned int>(log_message_list.size()) > log_message_list_size)
    log_message_list.removeFirst();
}

void Stream::Flush(QtMsgType type, QString text, QString module_uid) {
  // Four levels: info (and anything unknown) is a debug line, in the file and in the list.
  if (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg) type = QtDebugMsg;
  text = CutMessage(text);
  QMutexLocker lock(&mutex);
  if (!module_uid.isEmpty()) text = module_uid + QStringLiteral(" : ") + text;
  const QString line =
      LevelWord(type) + QStringLiteral(" : [") + TimeText() + QStringLiteral("] ") + text + QLatin1Char('\n');

  if (log_message_list_size != 0) {
    LogMessage m;
    m.seq = ++log_message_seq;
    m.type = type;
    m.text = line;
    m.module_uid = module_uid;
    log_message_list.append(m);
    while (static_cast<unsigned int>(log_message_list.size()) > log_message_list_size)
      log_message_list.removeFirst();
  }

  // Run by systemd: the journal has the message too (it keeps its own time).
  Systemd::WriteJournal(type, text);

  if (file.isOpen()) {
    file_stream << line;
    file_stream.flush();
    file.flush();
    ++cur_lines;
    const bool lines_full = max_lines > 0 && cur_lines >= max_lines;
    // By size too: the file on disk, so what it held before the start counts as well.
    const bool size_full = max_bytes > 0 && file.size() >= max_bytes;
    if (max_files > 2 && (lines_full || size_full)) Rotate();
  }
}

void Stream::Rotate() {
  cur_lines = 0;
  const QString name = file.fileName();
  file_stream.setDevice(nullptr);
  file.close();
  QFile::remove(name + QLatin1Char('.') + QString::number(max_files - 1));
  for (int k = max_files - 2; k >= 0; --k)
    QFile::rename(name + QLatin1Char('.') + QString::number(k),
                  name + QLatin1Char('.') + QString::number(k + 1));
  QFile::rename(name, name + QStringLiteral(".0"));
  file.setFileName(name);
  if (PrivateFile::OpenAppend(&file, QIODevice::Text)) {
    file_stream.setDevice(&file);
    file_stream.setCodec("UTF-8");
  }
}

LogMessageList Stream::GetLogMessageList(unsigned long long from_seq, QString module_uid, int type) const {
  QMutexLocker lock(&mutex);
  LogMessageList result;
  const unsigned long long last = from_seq + 9999;
  for (const LogMessage& m : log_message_list) {
    if (m.seq < from_seq || m.seq > last) continue;
    if (!module_uid.isEmpty() && m.module_uid != module_uid) continue;
    if (type >= 0 && static_cast<int>(m.type) != type) continue;
    result.append(m);
  }
  return result;
}

unsigned long long Stream::GetLogStartSeq() const {
  QMutexLocker lock(&mutex);
  return log_message_list.isEmpty() ? 0 : log_message_list.first().seq;
}

void Stream::RegisterModule(QString uid, QString name) {
  QMutexLocker lock(&mutex);
  module_map[uid] = name;
}

QMap<QString, QString> Stream::GetModuleMap() const {
  QMutexLocker lock(&mutex);
  return module_map;
}

void LogMsgHandler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  log.Flush(type, msg, QString());
}

// --- Local ---

Local::LocalDebug::LocalDebug(QtMsgType level, const QString& uid)
    : msg(new QString), dbg(msg.get()), module_uid(uid), t(level) {}

Local::LocalDebug::~LocalDebug() {
  // QDebug writes straight into the string; copy it out before the stream goes away.
  const QString text = *msg;
  log.Flush(t, text, module_uid);
}

Local::LocalDebug& Local::LocalDebug::operator<<(const std::string& value) {
  dbg << QString::fromUtf8(value.data(), static_cast<int>(value.size()));
  return *this;
}

Local::Local(QString uid, QString name) : module_uid(uid) {
  SetModuleName(name);
}

Local::~Local() {}

void Local::SetModuleName(QString name) {
  module_name = name.isEmpty() ? module_uid : name;
  if (!module_uid.isEmpty() && !module_name.isEmpty()) log.RegisterModule(module_uid, module_name);
}

}  // namespace Log
