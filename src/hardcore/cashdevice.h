#pragma once

#include <QMap>
#include <mutex>

#include "hardcore/device.h"

// Denomination -> count.
typedef QMap<quint32, quint32> CashMap;

// What a cash acceptor has counted: the totals since the last collection (kept in the device's
// storage record under three keys), the current acceptance and the recycler content. Any thread.
class CashTotals {
 public:
  // Storage keys of the total amount, the total count and the denomination map.
  struct Keys {
    const char* amount;
    const char* count;
    const char* map;
  };

  explicit CashTotals(const Keys& storage_keys) : keys(storage_keys) {}

  // Reads the totals from the device's storage record; a damaged amount or count reads as 0.
  void Load(const Device& device);
  // Writes the totals to the device's storage record, under the lock: the store always ends
  // with the latest totals, whatever another thread counts or clears meanwhile.
  void Store(Device& device) const;

  // One item taken in the current acceptance, with to_total also counted into the totals;
  // amount and count are the accepted values afterwards.
  void Accept(quint32 value, bool to_total, unsigned int& amount, unsigned int& count);
  // Items counted into the totals only.
  void AddToTotal(const CashMap& map);
  void ResetAccepted();
  void GetAccepted(unsigned int& amount, unsigned int& count) const;
  // Copies the totals; with clear true also empties them. True when they were emptied.
  bool GetTotal(unsigned int& amount, unsigned int& count, CashMap& map, bool clear);
  // The recycler content: sum of denomination times count and the number of items.
  void GetRecycler(unsigned int& amount, unsigned int& count, CashMap& map) const;
  // True when the recycler content changed.
  bool SetRecycled(const CashMap& map);
  // True when the flag changed.
  bool SetInUse(bool value);
  bool IsInUse() const;

 private:
  const Keys keys;
  mutable std::mutex mutex;
  CashMap total_map;
  CashMap recycled_map;
  quint32 total_amount = 0;
  quint32 total_count = 0;
  quint32 accepted_amount = 0;
  quint32 accepted_count = 0;
  bool in_use = false;
};

// Base of bill and coin acceptor drivers. Amounts and denominations are kept in whatever unit the
// driver reports. The totals run until a collection clears them and live in the device's storage
// record; the accepted values cover the current acceptance.
class CashAcceptorDevice : public Device {
  Q_OBJECT
 public:
  CashAcceptorDevice(DeviceClass device_class, QString uid, const CashTotals::Keys& keys);

  // --- driver operations ---
  virtual void StartAccepting(unsigned int amount) = 0;
  virtual bool StopAccepting() = 0;
  virtual void Reset() = 0;
  virtual void Empty() {}
  virtual void Dispense(unsigned int amount);
  virtual bool IsCharger() { return false; }
  virtual bool IsChargeReady() { return false; }

  void GetAccepted(unsigned int& amount, unsigned int& count) const;
  // Copies the totals and the map; with clear true (collection) also empties and stores them.
  void GetTotal(unsigned int& amount, unsigned int& count, CashMap& map, bool clear);
  // The recycler content: sum of denomination times count and the number of items.
  void GetRecyclerTotal(unsigned int& amount, unsigned int& count, CashMap& map) const;
  // The driver reports the recycler content; a change is published.
  void SetRecycledCashMap(const CashMap& map);
  void UpdateStorage();

 signals:
  void Accepted(unsigned int amount, unsigned int count);
  void InUseChanged(bool in_use);
  void DispenseResult(bool result);

 protected:
  // One item taken in: counted (with to_total also into the totals), its cash event, then
  // Accepted with the accepted amount times scale.
  void AcceptItem(CashEvent::Type type, unsigned int value, bool to_total, unsigned int scale);

  CashTotals totals;
};

// Base of bill acceptor drivers. Totals: "total_amount", "total_bills", "bill_map".
class CashValidatorDevice : public CashAcceptorDevice {
  Q_OBJECT
 public:
  explicit CashValidatorDevice(QString uid);

  virtual void Float(unsigned int denomination, unsigned int count);

  // One accepted bill: counted into the totals and the accepted values, cash event, Accepted.
  void RegisterBill(unsigned int value);
  // A new acceptance: accepted values 0, not in use.
  void ResetAccepted();
  // Marks an acceptance as running or not; emits InUseChanged when it changes.
  void SetInUse(bool value);
  bool IsInUse() const;
};

// Base of coin acceptor drivers with a recycling hopper. Accepted coins go to the hopper and
// reach the totals ("total_coin_amount", "total_coin_count", "coin_map") only when dropped into
// the cash box. Accepted reports the accepted amount multiplied by 100.
class CoinValidatorDevice : public CashAcceptorDevice {
  Q_OBJECT
 public:
  explicit CoinValidatorDevice(QString uid);

  virtual void Drop(unsigned int denomination, unsigned int count);
  virtual void Add(unsigned int denomination, unsigned int count);

  // One accepted coin (into the hopper): accepted values, cash event, Accepted.
  void RegisterAcceptCash(unsigned int value);
  // One coin moved into the cash box.
  void RegisterDropCash(unsigned int value);
  // Coins moved into the cash box: counted into the totals and stored. No cash event.
  void RegisterDropCashMap(const CashMap& map);
  void ResetAccepted();
};

// Base of two-cassette bill dispenser drivers (cassettes 0 and 1). The bill counts live in the
// storage record ("cassette": list of two counts); the settings section "cash_dispenser" (read
// through GetConfig) holds "cassette": two maps with "nominal" (0: not in service) and
// "min_count".
class CashDispenserDevice : public Device {
  Q_OBJECT
 public:
  static const int kCassettes = 2;

  explicit CashDispenserDevice(QString uid);

  // --- driver operations ---
  virtual void Dispense(int amount) = 0;
  virtual void Reset() = 0;

  // The stored count of a cassette (0 when there is no such entry).
  int GetBillCount(int cassette) const;
  // Plans a payout greedily from the largest denomination; counts[0..1] get the bills per
  // cassette. False when the configuration has no two cassettes, no cassette is in service,
  // the amount is negative or cannot be composed.
  bool GetDispenseMap(int amount, int* counts);
  // Takes dispensed bills off the stored counts (never below 0).
  void RegisterDispenseMap(const int* counts);
  // False without a "cash_dispenser" section, or when a cassette in service is below min_count.
  bool IsCashDispenserReady() const;

 signals:
  void Result(bool result);

 private:
  QList<int> LoadCounts() const;
};
