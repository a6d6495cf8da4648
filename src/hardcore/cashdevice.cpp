/*
 * Keeps the counts of cash acceptors and dispensers in each device's storage record. CashTotals
 * holds the totals since the last collection, the current acceptance and the recycler content, all
 * behind one mutex. The acceptor classes count each item through CashTotals and then write the
 * totals with Store, so storage follows the in-memory values. Bill validators add to the totals at
 * once; coin validators add only when coins are dropped into the cash box. The dispenser keeps a
 * per-cassette bill list in storage, plans a payout from it and the configured denominations, and
 * takes the paid bills off afterwards.
 */
#include "cashdevice.h"

namespace {

// A stored unsigned value; missing or non-numeric reads as 0.
quint32 ToUnsigned(const QVariant& value, bool* ok = nullptr) {
  // toUInt fails on text such as "abc" or "-5", so both read as 0 with ok false. A null value also
  // gives ok false, which lets Load tell a missing key from a stored 0.
  bool converted = false;
  const quint32 result = value.isNull() ? 0 : value.toUInt(&converted);
  if (ok) *ok = converted;
  return converted ? result : 0;
}

// Keys are stored as decimal strings. An entry whose key does not parse is dropped; one whose
// count does not parse is kept with count 0.
CashMap MapFromVariant(const QVariant& value) {
  CashMap map;
  const QVariantMap stored = value.toMap();
  for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
    bool key_ok = false;
    const quint32 denomination = it.key().toUInt(&key_ok);
    if (!key_ok) continue;
    map.insert(denomination, ToUnsigned(it.value()));
  }
  return map;
}

QVariantMap MapToVariant(const CashMap& map) {
  QVariantMap stored;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it)
    stored.insert(QString::number(it.key()), QVariant(uint(it.value())));
  return stored;
}

// Both outputs start at 0, so an empty map gives 0 and 0. Example: {100: 3, 50: 2} gives amount
// 400 and count 5.
void SumMap(const CashMap& map, unsigned int& amount, unsigned int& count) {
  amount = 0;
  count = 0;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    amount += it.key() * it.value();
    count += it.value();
  }
}

}  // namespace

// --- CashTotals ---

void CashTotals::Load(const Device& device) {
  // Storage is read before the lock is taken, so the mutex is never held across storage calls.
  bool amount_ok = false, count_ok = false;
  const quint32 amount = ToUnsigned(device.GetStorageParam(QLatin1String(keys.amount)), &amount_ok);
  const quint32 count = ToUnsigned(device.GetStorageParam(QLatin1String(keys.count)), &count_ok);
  const CashMap map = MapFromVariant(device.GetStorageParam(QLatin1String(keys.map)));
  std::lock_guard<std::mutex> lock(mutex);
  // The amount and count are taken only as a pair. If either is missing or damaged, both keep
  // their current values (0 when called from the constructor), while the map is replaced in any
  // case.
  if (amount_ok && count_ok) {
    total_amount = amount;
    total_count = count;
  }
  total_map = map;
}

void CashTotals::Store(Device& device) const {
  // Written under the lock, all three in one step: a copy taken before a concurrent collection
  // (or item) and written after its own store would put the older totals back on disk.
  std::lock_guard<std::mutex> lock(mutex);
  device.SetStorageParams({{QLatin1String(keys.amount), QVariant(uint(total_amount))},
                           {QLatin1String(keys.count), QVariant(uint(total_count))},
                           {QLatin1String(keys.map), MapToVariant(total_map)}});
}

// The accepted pair is copied out under the same lock as the increments, so the caller reports
// values no other thread changed in between. Without to_total only the acceptance grows, as for
// coins kept in the hopper.
void CashTotals::Accept(quint32 value, bool to_total, unsigned int& amount, unsigned int& count) {
  std::lock_guard<std::mutex> lock(mutex);
  if (to_total) {
    total_amount += value;
    ++total_count;
    ++total_map[value];
  }
  accepted_amount += value;
  ++accepted_count;
  amount = accepted_amount;
  count = accepted_count;
}

// Each denomination adds key times count to the amount. Example: {10: 3} adds 30 to the amount and
// 3 to the count.
void CashTotals::AddToTotal(const CashMap& map) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    total_amount += it.key() * it.value();
    total_count += it.value();
    total_map[it.key()] += it.value();
  }
}

void CashTotals::ResetAccepted() {
  std::lock_guard<std::mutex> lock(mutex);
  accepted_amount = 0;
  accepted_count = 0;
}

void CashTotals::GetAccepted(unsigned int& amount, unsigned int& count) const {
  std::lock_guard<std::mutex> lock(mutex);
  amount = accepted_amount;
  count = accepted_count;
}

// The copies are taken before the clear, so a collection reports exactly what it removed. The
// caller stores the emptied totals only when true comes back.
bool CashTotals::GetTotal(unsigned int& amount, unsigned int& count, CashMap& map, bool clear) {
  std::lock_guard<std::mutex> lock(mutex);
  amount = total_amount;
  count = total_count;
  map = total_map;
  if (!clear) return false;
  total_map.clear();
  total_amount = 0;
  total_count = 0;
  return true;
}

void CashTotals::GetRecycler(unsigned int& amount, unsigned int& count, CashMap& map) const {
  std::lock_guard<std::mutex> lock(mutex);
  map = recycled_map;
  SumMap(map, amount, count);
}

// An equal map returns false, so the owner publishes no state change for a repeated report.
bool CashTotals::SetRecycled(const CashMap& map) {
  std::lock_guard<std::mutex> lock(mutex);
  if (recycled_map == map) return false;
  recycled_map = map;
  return true;
}

bool CashTotals::SetInUse(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  if (in_use == value) return false;
  in_use = value;
  return true;
}

bool CashTotals::IsInUse() const {
  std::lock_guard<std::mutex> lock(mutex);
  return in_use;
}

// --- CashAcceptorDevice ---

CashAcceptorDevice::CashAcceptorDevice(DeviceClass cls, QString device_uid, const CashTotals::Keys& keys)
    : Device(cls, device_uid), totals(keys) {
  // Loaded here so the stored totals are in place before the first item is counted.
  totals.Load(*this);
}

// By default an acceptor that cannot pay out does nothing here.
void CashAcceptorDevice::Dispense(unsigned int) {}

void CashAcceptorDevice::GetAccepted(unsigned int& amount, unsigned int& count) const {
  totals.GetAccepted(amount, count);
}

// Only a clearing read writes storage, so the emptied totals reach the file; a plain read leaves
// storage alone.
void CashAcceptorDevice::GetTotal(unsigned int& amount, unsigned int& count, CashMap& map, bool clear) {
  if (totals.GetTotal(amount, count, map, clear)) UpdateStorage();
}

void CashAcceptorDevice::GetRecyclerTotal(unsigned int& amount, unsigned int& count, CashMap& map) const {
  totals.GetRecycler(amount, count, map);
}

void CashAcceptorDevice::SetRecycledCashMap(const CashMap& map) {
  if (totals.SetRecycled(map)) UpdateState();
}

void CashAcceptorDevice::UpdateStorage() {
  totals.Store(*this);
}

// The cash event carries the raw value, while Accepted carries the accepted amount times scale.
// Example: a coin of 5 after one earlier coin of 10 gives an event of 5 and Accepted(1500, 2).
void CashAcceptorDevice::AcceptItem(CashEvent::Type type, unsigned int value, bool to_total,
                                    unsigned int scale) {
  unsigned int amount, count;
  totals.Accept(value, to_total, amount, count);
  debug() << "accepted, amount:" << amount << ", bills:" << count;
  CashEvent event;
  event.type = type;
  event.operation = CashEvent::ACCEPT;
  event.result = CashEvent::OK;
  event.amount = value;
  event.device_uid = uid;
  RegisterCashEvent(event);
  emit Accepted(amount * scale, count);
}

// --- CashValidatorDevice ---

CashValidatorDevice::CashValidatorDevice(QString device_uid)
    : CashAcceptorDevice(DEVICE_CASH_VALIDATOR, device_uid, {"total_amount", "total_bills", "bill_map"}) {}

void CashValidatorDevice::Float(unsigned int, unsigned int) {}

// Stored after every bill, so a bill counted into the totals is written before the state update
// goes out.
void CashValidatorDevice::RegisterBill(unsigned int value) {
  AcceptItem(CashEvent::BILL, value, true, 1);
  UpdateStorage();
  UpdateState();
}

// Both signals are emitted even when nothing changed, so listeners always see a new acceptance
// start from 0.
void CashValidatorDevice::ResetAccepted() {
  totals.ResetAccepted();
  totals.SetInUse(false);
  emit Accepted(0, 0);
  emit InUseChanged(false);
}

void CashValidatorDevice::SetInUse(bool value) {
  if (totals.SetInUse(value)) emit InUseChanged(value);
}

bool CashValidatorDevice::IsInUse() const {
  return totals.IsInUse();
}

// --- CoinValidatorDevice ---

CoinValidatorDevice::CoinValidatorDevice(QString device_uid)
    : CashAcceptorDevice(DEVICE_COIN_VALIDATOR, device_uid,
                         {"total_coin_amount", "total_coin_count", "coin_map"}) {}

void CoinValidatorDevice::Drop(unsigned int, unsigned int) {}

void CoinValidatorDevice::Add(unsigned int, unsigned int) {}

// The coin stays out of the totals (to_total false) and nothing is stored here. The scale of 100
// is applied only to the reported amount.
void CoinValidatorDevice::RegisterAcceptCash(unsigned int value) {
  AcceptItem(CashEvent::COIN, value, false, 100);
}

void CoinValidatorDevice::RegisterDropCash(unsigned int value) {
  CashMap map;
  map.insert(value, 1);
  RegisterDropCashMap(map);
}

// Only drops reach the coin totals; the totals are stored and the state published after each map.
void CoinValidatorDevice::RegisterDropCashMap(const CashMap& map) {
  totals.AddToTotal(map);
  UpdateStorage();
  UpdateState();
}

void CoinValidatorDevice::ResetAccepted() {
  totals.ResetAccepted();
  emit Accepted(0, 0);
}

// --- CashDispenserDevice ---

CashDispenserDevice::CashDispenserDevice(QString device_uid) : Device(DEVICE_CASH_DISPENSER, device_uid) {
  // Pads the stored list to two entries with 0. Entries already there, including unreadable ones,
  // are kept as they are.
  QVariantList stored = GetStorageParam(QStringLiteral("cassette")).toList();
  while (stored.size() < kCassettes) stored.append(QVariant(uint(0)));
  SetStorageParam(QStringLiteral("cassette"), stored);
}

// Always returns kCassettes entries, with missing or non-numeric counts as 0, so callers can index
// 0 and 1 without checks.
QList<int> CashDispenserDevice::LoadCounts() const {
  const QVariantList stored = GetStorageParam(QStringLiteral("cassette")).toList();
  QList<int> counts;
  for (int i = 0; i < kCassettes; ++i) {
    bool ok = false;
    const int count = i < stored.size() ? stored.at(i).toInt(&ok) : 0;
    counts.append(ok ? count : 0);
  }
  return counts;
}

int CashDispenserDevice::GetBillCount(int cassette) const {
  const QVariantList stored = GetStorageParam(QStringLiteral("cassette")).toList();
  if (cassette < 0 || cassette >= stored.size()) return 0;
  bool ok = false;
  const int count = stored.at(cassette).toInt(&ok);
  return ok ? count : 0;
}

bool CashDispenserDevice::GetDispenseMap(int amount, int* counts) {
  if (!counts) return false;
  const QVariantList cassettes =
      GetConfig(QStringLiteral("cash_dispenser")).toMap().value(QStringLiteral("cassette")).toList();
  // Fails without writing counts when the configuration does not list exactly two cassettes.
  if (cassettes.size() != kCassettes) return false;
  if (amount < 0) {
    warning() << "failed to calc dispense: negative amount" << amount;
    return false;
  }

  const QList<int> stored = LoadCounts();
  int nominal[kCassettes];
  QMap<int, int> available;  // denomination -> bills in all its cassettes
  QMap<int, int> plan;       // denomination -> bills to pay out
  for (int i = 0; i < kCassettes; ++i) {
    nominal[i] = cassettes.at(i).toMap().value(QStringLiteral("nominal")).toInt();
    // A cassette without a positive denomination is not in service.
    if (nominal[i] <= 0) continue;
    // Two cassettes with the same denomination share one entry. Negative stored counts add
    // nothing.
    available[nominal[i]] += qMax(stored.at(i), 0);
    plan[nominal[i]] = 0;
  }
  if (available.isEmpty()) return false;

  // Walks the denominations from the largest down. Example: cassettes of 100 (10 bills) and 500 (2
  // bills), amount 1300. The 500s give min(2, 2) = 2, leaving 300; the 100s give min(3, 10) = 3,
  // leaving 0. n times the denomination never exceeds rest, so rest never drops below 0.
  int rest = amount;
  for (auto it = available.constEnd(); it != available.constBegin();) {
    --it;
    if (it.value() <= 0) continue;
    const int n = qMin(rest / it.key(), it.value());
    plan[it.key()] = n;
    rest -= n * it.key();
    debug() << "calc dispense" << it.key() << "->" << n << "rest" << rest;
    if (rest <= 0) break;
  }
  // Any remainder fails and leaves counts unchanged. Example: 1350 with the cassettes above leaves
  // 50.
  if (rest > 0) {
    warning() << "failed to calc dispense: non-padded amount or no bills";
    return false;
  }

  // Hands the per-denomination plan out to cassettes in index order, each up to its stored count.
  // Example: two cassettes of 100 holding 2 and 5 bills, with a plan of 4, give cassette 0 two
  // bills and cassette 1 two.
  for (int i = 0; i < kCassettes; ++i) {
    counts[i] = 0;
    if (nominal[i] <= 0) continue;
    const int take = qMin(plan[nominal[i]], qMax(stored.at(i), 0));
    plan[nominal[i]] -= take;
    counts[i] = take;
  }
  return true;
}

void CashDispenserDevice::RegisterDispenseMap(const int* counts) {
  if (!counts) return;
  // Counts come from LoadCounts, so an unreadable stored entry counts as 0 and is written back as
  // 0.
  const QList<int> stored = LoadCounts();
  QVariantList list = GetStorageParam(QStringLiteral("cassette")).toList();
  while (list.size() < kCassettes) list.append(QVariant(uint(0)));
  for (int i = 0; i < kCassettes; ++i) {
    // A negative count would add bills that were never loaded.
    const int taken = qMax(counts[i], 0);
    // Example: 5 bills stored and 7 reported gives 0, not a negative count.
    list[i] = QVariant(uint(qMax(stored.at(i) - taken, 0)));
  }
  SetStorageParam(QStringLiteral("cassette"), list);
  debug() << "ready =" << (IsCashDispenserReady() ? "true" : "false");
}

// A cassette in service needs at least min_count bills. A missing min_count reads as 0, so it
// never makes the dispenser not ready; cassettes out of service are skipped.
bool CashDispenserDevice::IsCashDispenserReady() const {
  const QVariant section = GetConfig(QStringLiteral("cash_dispenser"));
  if (section.isNull()) return false;
  const QVariantList cassettes = section.toMap().value(QStringLiteral("cassette")).toList();
  for (int i = 0; i < cassettes.size(); ++i) {
    const QVariantMap cassette = cassettes.at(i).toMap();
    if (cassette.value(QStringLiteral("nominal")).toInt() <= 0) continue;
    if (GetBillCount(i) < cassette.value(QStringLiteral("min_count")).toInt()) return false;
  }
  return true;
}
