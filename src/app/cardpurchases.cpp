#include "cardpurchases.h"

#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "hub/cardpurchasestore.h"
#include "hub/hubclient.h"
#include "printers/printerdevice.h"

void ConnectPrinterToCardPurchases(CardPurchaseStore* store, PrinterDevice* printer) {
  // Receipts this printer kept from an earlier run name the purchases they were paid with: those
  // are settled (a crash may have come between the receipt's spool write and its settlement).
  for (const DirectPrintTask& task : printer->GetRejectedTasks()) {
    if (task.fiscal_mode != DirectPrintTask::CARD || !task.IsFiscal() || !task.card_purchase_id) continue;
    if (store->SettleNamed(task.card_purchase_id, task.fiscal_amount))
      qWarning() << "card purchase" << task.card_purchase_id
                 << "settled at start-up by the kept fiscal receipt paid with it";
  }
  // A printer with a durable spool holds a card-paid receipt that names its purchase on disk from
  // Print on: the settlement is committed beside the register's work instead of before Print
  // returns, and the spool does not let the job go before that commit is on disk. Elsewhere the
  // purchase is settled before the caller's Print returns.
  const bool spooled = printer->SetSpoolBarrier([store] { store->WaitForSettlements(); });
  QObject::connect(
      printer, &PrinterDevice::FiscalJobTaken, store,
      [store, spooled](const DirectPrintTask& task) {
        if (task.fiscal_mode != DirectPrintTask::CARD || !task.IsFiscal()) return;
        if (spooled && task.card_purchase_id > 0) {
          store->SettleForReceiptLater(task.fiscal_amount, task.card_purchase_id);
          return;
        }
        const qint64 id = store->SettleForReceipt(task.fiscal_amount, task.card_purchase_id);
        if (id)
          qDebug() << "card purchase" << id << "settled by a fiscal receipt of" << task.fiscal_amount;
        else
          qDebug() << "fiscal receipt paid by card of" << task.fiscal_amount
                   << "matches no open card purchase";
      },
      Qt::DirectConnection);
}

void ConnectCardPurchases(CardPurchaseStore* store, DeviceMap* device_map, HubClient* hub_client) {
  if (!store || !device_map) return;
  const QList<BankCardProcessorDevice*> terminals = device_map->GetBankCardProcessorDevices();
  for (BankCardProcessorDevice* terminal : terminals) {
    terminal->SetLedger(store);
    // A settlement changes what the terminal's state warns of.
    QObject::connect(store, &CardPurchaseStore::Changed, terminal,
                     [terminal] { terminal->RefreshUnsettled(); });
  }
  for (Device* device : device_map->GetDeviceList(DEVICE_PRINTER)) {
    if (auto* printer = qobject_cast<PrinterDevice*>(device)) ConnectPrinterToCardPurchases(store, printer);
  }
  if (hub_client) {
    QObject::connect(store, &CardPurchaseStore::Changed, hub_client, &HubClient::TakeStoredCardPurchaseRows);
    hub_client->TakeStoredCardPurchaseRows();
  }
}
