#pragma once

class CardPurchaseStore;
class DeviceMap;
class HubClient;
class PrinterDevice;

// Puts the card purchase record together: every bank card processor of the device map records its
// purchases in the store, every card-paid fiscal receipt a printer takes settles one, and the hub
// client (when there is one) sends the store's journal rows. Call on the main thread after the
// device map started and before the page can start a purchase; the store must outlive the devices.
void ConnectCardPurchases(CardPurchaseStore* store, DeviceMap* device_map, HubClient* hub_client);

// The printer's part of it (for a printer outside a device map, such as a benchmark's): its
// card-paid fiscal receipts settle purchases, and receipts it kept from an earlier run settle the
// purchases they name.
void ConnectPrinterToCardPurchases(CardPurchaseStore* store, PrinterDevice* printer);
