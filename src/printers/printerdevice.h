#pragma once

#include <functional>
#include <mutex>

#include <QString>
#include <QVariantMap>

#include "hardcore/device.h"
#include "printers/directprinttask.h"

// Base of every printer driver: print jobs, receipt templates, paper accounting and the store of
// fiscal receipts that the fiscal register rejected.
//
// Threads: AddDirectPrintTask, Print, PrintRejectedTasks, ClearRejectedTasks and the getters are
// called on the main thread; RegisterChequeLength and RejectPrintTask on the driver's thread.
// The rejected-task file is written on the thread that owns the object (the main thread) only.
class PrinterDevice : public Device {
  Q_OBJECT
 public:
  // How a job left the printer's hands, for whoever handed it over (the page).
  enum JobOutcome {
    JOB_REGISTERED,  // a fiscal receipt the register registered
    JOB_PRINTED,     // a plain receipt printed
    JOB_KEPT,        // kept in the rejected store for reprinting
    JOB_FAILED       // a plain receipt that could not be printed (dropped)
  };
  static QString JobOutcomeName(JobOutcome outcome);

  explicit PrinterDevice(QString device_uid);
  ~PrinterDevice() override;

  // Queues a copy of the task for printing and returns at once (the loop wakes for it).
  virtual void AddDirectPrintTask(const DirectPrintTask& task);
  // Jobs waiting to be printed.
  int GetPendingTaskCount();
  virtual void PrintXReport() {}
  virtual void PrintZReport() {}
  virtual bool IsFiscal() { return false; }
  // Ready when every error is a warning (paper near its end still prints) and the line is there.
  bool IsReady() override;
  // Errors that do not stop printing.
  static bool IsWarning(const QString& errstr);

  // A printer that keeps the fiscal jobs it has taken in a durable spool until they are registered
  // or kept for reprint runs barrier before every write of that spool, so that what must be on
  // disk before a job leaves it (the card purchase it settles) is. Returns false, and never runs
  // it, where there is no such spool. Set on the object's thread before jobs flow.
  virtual bool SetSpoolBarrier(std::function<void()> barrier) {
    Q_UNUSED(barrier);
    return false;
  }

  // Wraps the "header" and "footer" templates around task.content (in place) and queues the task.
  // A fiscal receipt on a fiscal printer is announced with FiscalJobTaken once it is queued.
  void Print(DirectPrintTask& task);
  // Prints the named template filled with the parameters; amount becomes the fiscal amount.
  void AddPrintTask(const PrintTask& print_task);

  // The template's text: the configured "template_<uid>" of section "printer", else the built-in
  // resource ":/qrc/cheque/<uid>.chq", else empty.
  QString GetChequeTemplate(QString template_uid) const;
  QString ProcessTemplate(QString print_template, QVariantMap param_map);
  QString ProcessTemplateByUid(QString template_uid, QVariantMap param_map);

  // Counts one printed receipt of the given length (millimetres) and stores the counters.
  void RegisterChequeLength(int cheque_length);
  void ResetTotalChequeLength();
  int GetTotalChequeLength();
  int GetTotalCheques();

  // Keeps a task that the fiscal register failed to print; stored on the main thread. Its outcome
  // (kept) is reported at once.
  void RejectPrintTask(DirectPrintTask task);
  void LoadRejectedPrintTasks();
  // Resubmits the rejected tasks (content already holds its header and footer). A task marked
  // possibly registered is resubmitted only when confirm(task) says so (no confirm: none of them);
  // the others stay in the store.
  void PrintRejectedTasks(const std::function<bool(const DirectPrintTask&)>& confirm = nullptr);
  int GetPossiblyRegisteredTaskCount();
  void ClearRejectedTasks();
  int GetRejectedTaskCount();
  DirectPrintTaskList GetRejectedTasks();
  QString GetRejectedSpoolPath() const { return rejected_spool_path; }

 public slots:
  // Writes the rejected-task file (on the object's thread; from another thread it is handed over
  // and false is returned). False when the file could not be written.
  bool StoreRejectedPrintTasks();

 signals:
  void RejectPrintTaskSignal();
  // A job that carried a job_id left the printer's hands (any thread; outcome: JobOutcomeName).
  void JobOutcomeSignal(QString job_id, QString outcome);
  // A fiscal receipt was handed to the fiscal printer through Print and taken (from then on the
  // printer registers it or keeps it for reprint). Emitted on the thread that called Print, after
  // AddDirectPrintTask returned; card payments are settled against it.
  void FiscalJobTaken(DirectPrintTask task);

 protected:
  // --- the print job queue (first in, first out; guarded by the device's request_mutex) ---
  // Appends a copy and wakes the loop.
  void QueueJob(const DirectPrintTask& task);
  // Takes the first job; false when there is none.
  bool TakeJob(DirectPrintTask* task);
  // Puts a job back at the front (nothing of it reached the printer).
  void PutBackJob(const DirectPrintTask& task);
  // Takes every waiting job (the loop's end).
  DirectPrintTaskList TakeAllJobs();
  // Only inside a WaitForRequest predicate or WithRequests (the lock is held there).
  bool HasJobsLocked() const { return !direct_print_task_list.isEmpty(); }
  // For the loop: waits up to msec for a job (when can_print), another request (other, asked
  // under the same lock), or a stop.
  Wake WaitForJob(qint64 msec, bool can_print = true, const std::function<bool()>& other = nullptr);

  // Tells whoever handed the job over how it ended (only jobs with a job_id).
  void ReportJobOutcome(const DirectPrintTask& task, JobOutcome outcome);
  // The rejected file now holds the tasks that carried these spool numbers (main thread): a printer
  // with a spool of unfinished jobs takes them out of it now, not before.
  virtual void RejectedTasksStored(const QList<quint64>& spool_ids) { Q_UNUSED(spool_ids); }

  int total_cheque_length = 0;
  int total_cheques = 0;
  DirectPrintTaskList rejected_print_task_list;
  bool is_rejected_print_task_changed = false;
  // std::mutex rather than QMutex: the thread sanitizer sees its waits (it cannot see inside Qt).
  std::mutex reject_print_task_mutex;
  std::mutex cheque_length_mutex;
  QString rejected_spool_path;

 private:
  DirectPrintTaskList direct_print_task_list;  // request_mutex
};
