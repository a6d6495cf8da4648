/*
 * Unfinished jobs live in a mutex-guarded map keyed by numbers counting up from 1. Take and Finish
 * raise a changed flag, and Store clears it and writes a snapshot outside the lock.
 */
#include "printers/jobspool.h"

#include <QFile>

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
  DirectPrintTaskList tasks;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!changed) return true;
    changed = false;
    tasks = jobs.values();
  }
  QString error;
  const bool ok = tasks.isEmpty() ? !QFile::exists(path) || QFile::remove(path)
                                  : RejectedTaskFile::Write(path, tasks, &error);
  // A failed write or removal raises the flag again, so the next Store retries even without a new
  // change.
  if (!ok) {
    std::lock_guard<std::mutex> lock(mutex);
    changed = true;
  }
  return ok;
}
