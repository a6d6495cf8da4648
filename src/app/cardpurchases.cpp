#include "cardpurchases.h"

#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "hub/cardpurchasestore.h"
#include "hub/hubclient.h"
#include "printers/printerdevice.h"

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
    auto* printer = qobject_cast<PrinterDevice*>(device);
    if (!printer) continue;
    // Settled before the caller's Print returns: the receipt is the printer's from then on.
    QObject::connect(
        printer, &PrinterDevice::FiscalJobTaken, store,
        [store](const DirectPrintTask& task) {
          if (task.fiscal_mode != DirectPrintTask::CARD || !task.IsFiscal()) return;
          const qint64 id = store->SettleForReceipt(task.fiscal_amount, task.card_purchase_id);
          if (id)
            qDebug() << "card purchase" << id << "settled by a fiscal receipt of" << task.fiscal_amount;
          else
            qDebug() << "fiscal receipt paid by card of" << task.fiscal_amount
                     << "matches no open card purchase";
        },
        Qt::DirectConnection);
  }
  if (hub_client) {
    QObject::connect(store, &CardPurchaseStore::Changed, hub_client, &HubClient::TakeStoredCardPurchaseRows);
    hub_client->TakeStoredCardPurchaseRows();
  }
}
