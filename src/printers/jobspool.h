#pragma once

#include <QMap>
#include <QString>

#include <mutex>

#include "printers/directprinttask.h"

// Fiscal jobs that a printer has taken but not finished (printed, or handed to the rejected
// store), kept in a file beside the rejected-task file and in its format, so that a crash or a
// power cut loses none: the next start finds them there.
//
// Take and Finish, from any thread, only change the list; Store writes it. A printer takes a job,
// hands it to its loop and then stores, so the register can start on the job while the file is
// written, and the job is on disk before the caller goes on. File work belongs to the printer
// object's thread, as with the rejected-task file.
class JobSpool {
 public:
  // path: the file; a missing file is an empty spool.
  explicit JobSpool(const QString& path);

  QString Path() const { return path; }
  // Takes a job; returns its number (never 0) for Finish.
  quint64 Take(const DirectPrintTask& task);
  // The job left the printer's hands. Returns whether the spool changed.
  bool Finish(quint64 id);
  // Writes the file as the unfinished jobs are now (removes it when there are none). True when it
  // is on disk or nothing had changed.
  bool Store();
  int Size() const;

 private:
  QString path;
  mutable std::mutex mutex;             // everything below
  QMap<quint64, DirectPrintTask> jobs;  // by number, so in the order taken
  quint64 next_id = 1;
  bool changed = false;
};
