#pragma once

#include <QMap>
#include <QString>

#include <mutex>

#include "printers/directprinttask.h"

// Fiscal jobs that a printer has taken but not finished (printed, or handed to the rejected
// store), kept in a file beside the rejected-task file and in its format, so that a crash or a
// power cut loses none: the next start finds them there.
//
// Add writes the file before it returns (the caller's receipt is on disk before the caller goes
// on); Finish, from any thread, only marks the change; Store writes it. File work belongs to the
// printer object's thread, as with the rejected-task file.
class JobSpool {
 public:
  // path: the file; a missing file is an empty spool.
  explicit JobSpool(const QString& path);

  QString Path() const { return path; }
  // Takes a job; returns its number (never 0) for Finish. False in *stored when the file could
  // not be written (the job is still taken, and the next Store tries again).
  quint64 Add(const DirectPrintTask& task, bool* stored);
  // The job left the printer's hands. Returns whether the spool changed.
  bool Finish(quint64 id);
  // Writes the file as the unfinished jobs are now (removes it when there are none). True when it
  // is on disk or nothing had changed.
  bool Store();
  int Size() const;

  // The jobs an earlier run left in the file, and whether the file could be read (a damaged one
  // is kept aside under a new name, like the rejected-task file).
  static bool ReadLeftOver(const QString& path, DirectPrintTaskList* tasks, QString* error);

 private:
  QString path;
  mutable std::mutex mutex;  // everything below
  QMap<quint64, DirectPrintTask> jobs;  // by number, so in the order taken
  quint64 next_id = 1;
  bool changed = false;
};
