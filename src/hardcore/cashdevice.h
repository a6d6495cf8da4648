#pragma once

#include <QMap>
#include <mutex>

#include "hardcore/device.h"

// Denomination -> count.
typedef QMap<quint32, quint32> CashMap;

// Base of bill acceptor drivers. Amounts and denominations are kept in whatever unit the driver
// reports. The totals run until a collection clears them and live in the device's storage record
// ("total_amount", "total_bills", "bill_map"); the accepted values cover the current acceptance.
class CashValidatorDevice : public Device {
  Q_OBJECT
 public:
  explicit CashValidatorDevice(QString uid);

  // --- driver operations ---
  virtual void StartAccepting(unsigned int amount) = 0;
  virtual bool StopAccepting() = 0;
  virtual void Reset() = 0;
  virtual void Empty() {}
  virtual void Dispense(unsigned int amount);
  virtual void Float(unsigned int denomination, unsigned int count);
  virtual bool IsCharger() { return false; }
  virtual bool IsChargeReady() { return false; }

  // One accepted bill: counted into the totals and the accepted values, cash event, Accepted.
  void RegisterBill(unsigned int value);
  // A new acceptance: accepted values 0, not in use.
  void ResetAccepted();
  // Marks an acceptance as running or not; emits InUseChanged when it changes.
  void SetInUse(bool value);
  bool IsInUse() const;
  void GetAccepted(unsigned int& amount, unsigned int& count) const;
  // Copies the totals and the map; with clear true (collection) also empties and stores them.
  void GetTotal(unsigned int& amount, unsigned int& count, CashMap& map, bool clear);
  // The recycler content: sum of denomination times count and the number of bills.
  void GetRecyclerTotal(unsigned int& amount, unsigned int& count, CashMap& map) const;
  // The driver reports the recycler content; a change is published.
  void SetRecycledCashMap(const CashMap& map);
  void UpdateStorage();

 signals:
  void Accepted(unsigned int amount, unsigned int count);
  void InUseChanged(bool in_use);
  void DispenseResult(bool result);

 protected:
  CashMap cash_map;
  CashMap recycled_cash_map;
  mutable std::mutex cash_validator_mutex;
  quint32 total_amount = 0;
  quint32 accepted_amount = 0;
  quint32 total_bills = 0;
  quint32 accepted_bills = 0;
  bool in_use = false;
};

// Base of coin acceptor drivers with a recycling hopper. Accepted coins go to the hopper and
// reach the totals ("total_coin_amount", "total_coin_count", "coin_map") only when dropped into
// the cash box. Accepted reports the accepted amount multiplied by 100.
class CoinValidatorDevice : public Device {
  Q_OBJECT
 public:
  explicit CoinValidatorDevice(QString uid);

  // --- driver operations ---
  virtual void StartAccepting(unsigned int amount) = 0;
  virtual bool StopAccepting() = 0;
  virtual void Reset() = 0;
  virtual void Empty() {}
  virtual void Dispense(unsigned int amount);
  virtual void Drop(unsigned int denomination, unsigned int count);
  virtual void Add(unsigned int denomination, unsigned int count);
  virtual bool IsCharger() { return false; }
  virtual bool IsChargeReady() { return false; }

  // One accepted coin (into the hopper): accepted values, cash event, Accepted.
  void RegisterAcceptCash(unsigned int value);
  // One coin moved into the cash box.
  void RegisterDropCash(unsigned int value);
  // Coins moved into the cash box: counted into the totals and stored. No cash event.
  void RegisterDropCashMap(const CashMap& map);
  void ResetAccepted();
  void GetAccepted(unsigned int& amount, unsigned int& count) const;
  void GetTotal(unsigned int& amount, unsigned int& count, CashMap& map, bool clear);
  void GetRecyclerTotal(unsigned int& amount, unsigned int& count, CashMap& map) const;
  void SetRecycledCashMap(const CashMap& map);
  void UpdateStorage();

 signals:
  void Accepted(unsigned int amount, unsigned int count);
  void InUseChanged(bool in_use);
  void DispenseResult(bool result);

 protected:
  CashMap cash_map;
  CashMap recycled_cash_map;
  mutable std::mutex coin_validator_mutex;
  quint32 total_amount = 0;
  quint32 accepted_amount = 0;
  quint32 total_coins = 0;
  quint32 accepted_coins = 0;
};

// Base of two-cassette bill dispenser drivers (cassettes 0 and 1). The bill counts live in the
// storage record ("cassette": list of two counts); the configuration section "cash_dispenser"
// holds "cassette": two maps with "nominal" (0: not in service) and "min_count".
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
