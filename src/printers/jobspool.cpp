#include "printers/jobspool.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include "printers/rejectedtaskfile.h"

JobSpool::JobSpool(const QString& spool_path) : path(spool_path) {}

quint64 JobSpool::Take(const DirectPrintTask& task) {
  std::lock_guard<std::mutex> lock(mutex);
  const quint64 id = next_id++;
  jobs.insert(id, task);
  changed = true;
  return id;
}

bool JobSpool::Finish(quint64 id) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!jobs.remove(id)) return false;
  changed = true;
  return true;
}

int JobSpool::Size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return jobs.size();
}

bool JobSpool::Store() {
  QByteArray bytes;
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!changed) return true;
    changed = false;
    empty = jobs.isEmpty();
    if (!empty) bytes = RejectedTaskFile::Serialize(jobs.values());
  }
  bool ok = false;
  if (empty) {
    ok = !QFile::exists(path) || QFile::remove(path);
  } else {
    // Through a temporary file and a rename: a cut mid-write leaves the previous spool.
    QSaveFile file(path);
    ok = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
  }
  if (!ok) {
    std::lock_guard<std::mutex> lock(mutex);
    changed = true;
  }
  return ok;
}

bool JobSpool::ReadLeftOver(const QString& path, DirectPrintTaskList* tasks, QString* error) {
  tasks->clear();
  QFile file(path);
  if (!file.exists()) return true;
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  const QByteArray bytes = file.readAll();
  file.close();
  if (bytes.trimmed().isEmpty()) return true;
  if (RejectedTaskFile::Parse(bytes, tasks, error)) return true;
  const QString aside =
      path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss-zzz"));
  if (QFile::rename(path, aside) && error) *error += QStringLiteral("; kept as ") + aside;
  return false;
}
