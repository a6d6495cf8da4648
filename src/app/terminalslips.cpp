/*
 * Prints the bank terminals' service slips. Each terminal's ServiceResult is queued to a handler
 * that runs in the device map's thread. A successful outcome whose "cheque" text is not blank
 * becomes a print task on the printer that the device map returns at print time.
 */
#include "terminalslips.h"

#include <QDebug>

#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "printers/printerdevice.h"

void ConnectTerminalSlips(DeviceMap* device_map) {
  if (!device_map) return;
  for (BankCardProcessorDevice* terminal : device_map->GetBankCardProcessorDevices()) {
    QObject::connect(
        terminal, &BankCardProcessorDevice::ServiceResult, device_map,
        [device_map](const QVariantMap& outcome) {
          const QString slip = outcome.value(QStringLiteral("cheque")).toString();
          // Failed operations and whitespace-only slips are dropped without a log line; only a
          // missing printer is logged.
          if (!outcome.value(QStringLiteral("result")).toBool() || slip.trimmed().isEmpty()) return;
          PrinterDevice* printer = device_map->GetPrinterDevice(false);
          if (!printer) {
            qWarning() << "the terminal's" << outcome.value(QStringLiteral("operation")).toString()
                       << "slip is not printed: no printer";
            return;
          }
          DirectPrintTask task;
          // A zero fiscal amount, so the slip text goes out with no sum of its own.
          task.fiscal_amount = 0;
          task.fiscal_mode = DirectPrintTask::CASH;
          task.subject = QStringLiteral("product");
          task.content = slip;
          printer->Print(task);
        },
        Qt::QueuedConnection);
  }
}
