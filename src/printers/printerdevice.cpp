/*
 * Base of the printer drivers, with three parts. The job queue is read and changed only inside
 * PostRequest and WithRequests. Print and AddPrintTask expand templates into job content. Receipt
 * counters are kept in storage params. Rejected jobs are held in a list under
 * reject_print_task_mutex and saved to rejecteddirectprint.xml in the home path. Writes of that
 * file are queued through RejectPrintTaskSignal onto the object's thread. After a successful
 * write, the spool ids of the saved jobs go once to RejectedTasksStored.
 */
#include "printerdevice.h"

#include <QFile>
#include <QThread>

#include <climits>

#include "core/config.h"
#include "printers/printtemplate.h"
#include "printers/rejectedtaskfile.h"

namespace {

const QString kTotalChequeLength = QStringLiteral("total_cheque_length");
const QString kTotalCheques = QStringLiteral("total_cheques");

// The sum is taken in long long, so it cannot overflow. For example, INT_MAX - 1 plus 5 gives
// INT_MAX, not a wrapped negative.
int AddSaturated(int a, int b) {
  const long long sum = static_cast<long long>(a) + b;
  if (sum > INT_MAX) return INT_MAX;
  if (sum < INT_MIN) return INT_MIN;
  return static_cast<int>(sum);
}

}  // namespace

PrinterDevice::PrinterDevice(QString device_uid)
    : Device(DEVICE_PRINTER, device_uid),
      rejected_spool_path(config.home_path + QStringLiteral("/rejecteddirectprint.xml")) {
  // The counters come back from storage before anything can add to them. The rejected list is
  // loaded before any rejection can append to it.
  total_cheque_length = GetStorageParam(kTotalChequeLength).toInt();
  total_cheques = GetStorageParam(kTotalCheques).toInt();
  LoadRejectedPrintTasks();
  // The connection is queued, so emitting from any thread runs the write later on this object's
  // thread.
  connect(this, &PrinterDevice::RejectPrintTaskSignal, this, &PrinterDevice::StoreRejectedPrintTasks,
          Qt::QueuedConnection);
}

PrinterDevice::~PrinterDevice() {
  // Tasks rejected while the device wound down: their queued store would die with the object.
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(reject_print_task_mutex);
    changed = is_rejected_print_task_changed;
  }
  // The flag is read under the lock, but the write runs outside it, because
  // StoreRejectedPrintTasks takes the same mutex. On another thread nothing is written here.
  if (changed && QThread::currentThread() == QObject::thread()) StoreRejectedPrintTasks();
}

void PrinterDevice::AddDirectPrintTask(const DirectPrintTask& task) {
  QueueJob(task);
}

void PrinterDevice::QueueJob(const DirectPrintTask& task) {
  // Appends at the back; PutBackJob prepends, so a job put back is taken first again.
  PostRequest([&] { direct_print_task_list.append(task); });
}

bool PrinterDevice::TakeJob(DirectPrintTask* task) {
  // Takes jobs first in, first out. On an empty queue it returns false and leaves *task as it was.
  return WithRequests([&] {
    if (direct_print_task_list.isEmpty()) return false;
    *task = direct_print_task_list.takeFirst();
    return true;
  });
}

void PrinterDevice::PutBackJob(const DirectPrintTask& task) {
  WithRequests([&] { direct_print_task_list.prepend(task); });
}

DirectPrintTaskList PrinterDevice::TakeAllJobs() {
  DirectPrintTaskList jobs;
  // The swap empties the queue in one locked step, so no job is taken twice or lost between the
  // copy and the clear.
  WithRequests([&] { jobs.swap(direct_print_task_list); });
  return jobs;
}

int PrinterDevice::GetPendingTaskCount() {
  return WithRequests([&] { return direct_print_task_list.size(); });
}

Device::Wake PrinterDevice::WaitForJob(qint64 msec, bool can_print, const std::function<bool()>& other) {
  // Wakes when jobs wait and printing is allowed, or when other, which may be empty, returns true.
  return WaitForRequest(msec, [&] { return (can_print && HasJobsLocked()) || (other && other()); });
}

void PrinterDevice::Print(DirectPrintTask& task) {
  const QString footer = ProcessTemplateByUid(QStringLiteral("footer"), QVariantMap());
  const QString header = ProcessTemplateByUid(QStringLiteral("header"), QVariantMap());
  // The header and footer templates are expanded with no parameters. The caller's task is changed
  // in place, so FiscalJobTaken and the caller see the wrapped content.
  task.content = header + task.content + footer;
  AddDirectPrintTask(task);
  // Signalled only when both the job and this device are fiscal.
  if (task.IsFiscal() && IsFiscal()) emit FiscalJobTaken(task);
}

void PrinterDevice::AddPrintTask(const PrintTask& print_task) {
  DirectPrintTask task;
  task.content = ProcessTemplateByUid(print_task.template_uid, print_task.print_param_map);
  task.fiscal_amount = static_cast<qint32>(print_task.amount);
  Print(task);
}

QString PrinterDevice::GetChequeTemplate(QString template_uid) const {
  const QVariant value =
      GetConfig(QStringLiteral("printer")).toMap().value(QStringLiteral("template_") + template_uid);
  // A "template_<uid>" entry in the printer config overrides the built-in resource. A missing
  // resource gives an empty template.
  if (!value.isNull()) return value.toString();
  QFile resource(QStringLiteral(":/qrc/cheque/") + template_uid + QStringLiteral(".chq"));
  if (!resource.open(QIODevice::ReadOnly)) return QString();
  QByteArray bytes = resource.readAll();
  const int zero = bytes.indexOf('\0');
  // Bytes after the first NUL are dropped: "abc\0xyz" reads as "abc".
  if (zero >= 0) bytes.truncate(zero);
  return QString::fromUtf8(bytes);
}

QString PrinterDevice::ProcessTemplate(QString print_template, QVariantMap param_map) {
  return ExpandPrintTemplate(print_template, param_map);
}

QString PrinterDevice::ProcessTemplateByUid(QString template_uid, QVariantMap param_map) {
  return ProcessTemplate(GetChequeTemplate(template_uid), param_map);
}

void PrinterDevice::RegisterChequeLength(int cheque_length) {
  // The lock keeps the two counters and their stored values in step. Both saturate instead of
  // wrapping.
  std::lock_guard<std::mutex> lock(cheque_length_mutex);
  total_cheques = AddSaturated(total_cheques, 1);
  total_cheque_length = AddSaturated(total_cheque_length, cheque_length);
  SetStorageParam(kTotalChequeLength, total_cheque_length);
  SetStorageParam(kTotalCheques, total_cheques);
  UpdateState();
}

void PrinterDevice::ResetTotalChequeLength() {
  std::lock_guard<std::mutex> lock(cheque_length_mutex);
  total_cheque_length = 0;
  total_cheques = 0;
  SetStorageParam(kTotalChequeLength, total_cheque_length);
  SetStorageParam(kTotalCheques, total_cheques);
  UpdateState();
}

int PrinterDevice::GetTotalChequeLength() {
  std::lock_guard<std::mutex> lock(cheque_length_mutex);
  return total_cheque_length;
}

int PrinterDevice::GetTotalCheques() {
  std::lock_guard<std::mutex> lock(cheque_length_mutex);
  return total_cheques;
}

QString PrinterDevice::JobOutcomeName(JobOutcome outcome) {
  switch (outcome) {
    case JOB_REGISTERED:
      return QStringLiteral("registered");
    case JOB_PRINTED:
      return QStringLiteral("printed");
    case JOB_KEPT:
      return QStringLiteral("kept");
    case JOB_FAILED:
      // JOB_FAILED, like any value outside the enum, falls through to "failed".
      break;
  }
  return QStringLiteral("failed");
}

void PrinterDevice::ReportJobOutcome(const DirectPrintTask& task, JobOutcome outcome) {
  // Jobs without a job_id report nothing.
  if (!task.job_id.isEmpty()) emit JobOutcomeSignal(task.job_id, JobOutcomeName(outcome));
}

void PrinterDevice::RejectPrintTask(DirectPrintTask task) {
  {
    std::lock_guard<std::mutex> lock(reject_print_task_mutex);
    rejected_print_task_list.append(task);
    is_rejected_print_task_changed = true;
    // Emitted under the lock but handled later through the queued connection. The write then finds
    // this task in the list.
    emit RejectPrintTaskSignal();
    warning() << "reject task, fiscal_amount=" << task.fiscal_amount
              << (task.possibly_registered ? "(possibly registered)" : "");
  }
  ReportJobOutcome(task, JOB_KEPT);
}

bool PrinterDevice::StoreRejectedPrintTasks() {
  // The file belongs to the main thread; a call from elsewhere is handed over to it.
  if (QThread::currentThread() != QObject::thread()) {
    emit RejectPrintTaskSignal();
    return false;
  }
  DirectPrintTaskList tasks;
  {
    std::lock_guard<std::mutex> lock(reject_print_task_mutex);
    // The flag is cleared before the write, so a rejection arriving during the write sets it again
    // and queues another write. A failed write restores it.
    is_rejected_print_task_changed = false;
    tasks = rejected_print_task_list;
  }
  QString error;
  if (!RejectedTaskFile::Write(rejected_spool_path, tasks, &error)) {
    warning() << "cannot write the rejected task file" << rejected_spool_path << error;
    std::lock_guard<std::mutex> lock(reject_print_task_mutex);
    is_rejected_print_task_changed = true;
    return false;
  }
  // The file holds them: they may leave the spool now, once.
  QList<quint64> stored;
  for (const DirectPrintTask& task : tasks)
    if (task.spool_id) stored.append(task.spool_id);
  if (!stored.isEmpty()) {
    {
      std::lock_guard<std::mutex> lock(reject_print_task_mutex);
      for (DirectPrintTask& task : rejected_print_task_list)
        if (stored.contains(task.spool_id)) task.spool_id = 0;
    }
    RejectedTasksStored(stored);
  }
  return true;
}

void PrinterDevice::LoadRejectedPrintTasks() {
  DirectPrintTaskList tasks;
  QString error;
  if (!RejectedTaskFile::Read(rejected_spool_path, &tasks, &error))
    warning() << "the rejected task file" << rejected_spool_path << "cannot be read:" << error;
  std::lock_guard<std::mutex> lock(reject_print_task_mutex);
  // Whatever Read left in tasks replaces the list, even after a failed read.
  rejected_print_task_list = tasks;
}

void PrinterDevice::PrintRejectedTasks(const std::function<bool(const DirectPrintTask&)>& confirm) {
  DirectPrintTaskList tasks;
  {
    std::lock_guard<std::mutex> lock(reject_print_task_mutex);
    tasks = rejected_print_task_list;
  }
  // Asked before anything moves (a question box runs the event loop).
  DirectPrintTaskList chosen;
  for (const DirectPrintTask& task : tasks)
    if (!task.possibly_registered || (confirm && confirm(task))) chosen.append(task);
  if (chosen.isEmpty()) return;
  {
    std::lock_guard<std::mutex> lock(reject_print_task_mutex);
    for (const DirectPrintTask& task : chosen) {
      // The list may have changed while confirm asked. Each chosen task is looked up by equality,
      // and only its first match is removed.
      const int i = rejected_print_task_list.indexOf(task);
      if (i >= 0) rejected_print_task_list.removeAt(i);
    }
    is_rejected_print_task_changed = true;
  }
  // Taken again (a fiscal printer's spool holds them) before the rejected file drops them.
  QList<quint64> old_spool_ids;
  for (DirectPrintTask task : chosen) {
    if (task.spool_id) old_spool_ids.append(task.spool_id);
    // The task is queued as a new job: no doubt flag, no spool entry and no job id, so no outcome
    // is reported for it.
    task.possibly_registered = false;
    task.spool_id = 0;
    task.job_id.clear();
    AddDirectPrintTask(task);
  }
  // Rejected before their rejected file was written, they still had their old spool entries.
  if (!old_spool_ids.isEmpty()) RejectedTasksStored(old_spool_ids);
  // The smaller list is written, so the file no longer holds the reprinted tasks.
  StoreRejectedPrintTasks();
}

int PrinterDevice::GetPossiblyRegisteredTaskCount() {
  std::lock_guard<std::mutex> lock(reject_print_task_mutex);
  int count = 0;
  for (const DirectPrintTask& task : rejected_print_task_list) count += task.possibly_registered ? 1 : 0;
  return count;
}

void PrinterDevice::ClearRejectedTasks() {
  {
    std::lock_guard<std::mutex> lock(reject_print_task_mutex);
    rejected_print_task_list.clear();
    is_rejected_print_task_changed = true;
  }
  // Writes an empty file, so the cleared tasks do not come back at the next load.
  StoreRejectedPrintTasks();
}

int PrinterDevice::GetRejectedTaskCount() {
  std::lock_guard<std::mutex> lock(reject_print_task_mutex);
  return rejected_print_task_list.size();
}

DirectPrintTaskList PrinterDevice::GetRejectedTasks() {
  std::lock_guard<std::mutex> lock(reject_print_task_mutex);
  return rejected_print_task_list;
}

bool PrinterDevice::IsWarning(const QString& errstr) {
  // Both spellings of the paper-near-end error count as warnings.
  return errstr == QLatin1String("error_paper_near_end") || errstr == QLatin1String("error_near_paper_end");
}

bool PrinterDevice::IsReady() {
  // Any error that is not a warning makes the device not ready; an empty error set means ready.
  for (const Error& e : GetErrorSet())
    if (!IsWarning(e.errstr)) return false;
  return true;
}
