/*
 * Writes each direct print task to the debug log between banners for its fiscal amount and mode
 * and its cut kind, then reports fiscal tasks as registered and the rest as printed.
 */
#include "fakeprinter.h"

FakePrinter::FakePrinter(QString device_uid) : PrinterDevice(device_uid) {}

void FakePrinter::AddDirectPrintTask(const DirectPrintTask& task) {
  if (!task.IsFiscal())
    debug() << "----------NON-FISCAL PRINT----------";
  else
    debug() << "----------FISCAL PRINT (amount = " << task.fiscal_amount << ", mode=" << int(task.fiscal_mode)
            << ")----------";
  debug() << task.content;
  if (task.particial_cut)
    debug() << "----------PARTICIAL CUT----------";
  else
    debug() << "----------FULL CUT----------";
  // The stand-in takes every job as done.
  ReportJobOutcome(task, task.IsFiscal() ? JOB_REGISTERED : JOB_PRINTED);
}
