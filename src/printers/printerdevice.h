#pragma once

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
  explicit PrinterDevice(QString device_uid);
  ~PrinterDevice() override;

  // Queues a copy of the task for printing and returns at once.
  virtual void AddDirectPrintTask(const DirectPrintTask& task) = 0;
  virtual void PrintXReport() {}
  virtual void PrintZReport() {}
  virtual bool IsFiscal() { return false; }
  // Ready when every error is a warning (paper near its end still prints) and the line is there.
  bool IsReady() override;
  // Errors that do not stop printing.
  static bool IsWarning(const QString& errstr);

  // Wraps the "header" and "footer" templates around task.content (in place) and queues the task.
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

  // Keeps a task that the fiscal register failed to print; stored on the main thread.
  void RejectPrintTask(DirectPrintTask task);
  void LoadRejectedPrintTasks();
  // Resubmits every rejected task (content already holds its header and footer).
  void PrintRejectedTasks();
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

 protected:
  int total_cheque_length = 0;
  int total_cheques = 0;
  DirectPrintTaskList rejected_print_task_list;
  bool is_rejected_print_task_changed = false;
  // std::mutex rather than QMutex: the thread sanitizer sees its waits (it cannot see inside Qt).
  std::mutex reject_print_task_mutex;
  std::mutex cheque_length_mutex;
  QString rejected_spool_path;
};
