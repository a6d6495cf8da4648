#include "cashdevice.h"

#include "core/configfile.h"
#include "hardcore/devicemap.h"

namespace {

// A stored unsigned value; missing or non-numeric reads as 0.
quint32 ToUnsigned(const QVariant& value, bool* ok = nullptr) {
  bool converted = false;
  const quint32 result = value.isNull() ? 0 : value.toUInt(&converted);
  if (ok) *ok = converted;
  return converted ? result : 0;
}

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

void SumMap(const CashMap& map, unsigned int& amount, unsigned int& count) {
  amount = 0;
  count = 0;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    amount += it.key() * it.value();
    count += it.value();
  }
}

void RegisterEvent(CashEvent::Type type, unsigned int value, const QString& uid) {
  CashEvent event;
  event.type = type;
  event.operation = CashEvent::ACCEPT;
  event.result = CashEvent::OK;
  event.amount = value;
  event.device_uid = uid;
  if (DeviceMap::device_map) DeviceMap::device_map->RegisterCashEvent(event);
}

}  // namespace

// --- CashValidatorDevice ---

CashValidatorDevice::CashValidatorDevice(QString device_uid) : Device(DEVICE_CASH_VALIDATOR, device_uid) {
  bool amount_ok = false, bills_ok = false;
  const quint32 amount = ToUnsigned(GetStorageParam(QStringLiteral("total_amount")), &amount_ok);
  const quint32 bills = ToUnsigned(GetStorageParam(QStringLiteral("total_bills")), &bills_ok);
  if (amount_ok && bills_ok) {
    total_amount = amount;
    total_bills = bills;
  }
  cash_map = MapFromVariant(GetStorageParam(QStringLiteral("bill_map")));
}

void CashValidatorDevice::Dispense(unsigned int) {}

void CashValidatorDevice::Float(unsigned int, unsigned int) {}

void CashValidatorDevice::RegisterBill(unsigned int value) {
  unsigned int amount, count;
  {
    std::lock_guard<std::mutex> lock(cash_validator_mutex);
    total_amount += value;
    accepted_amount += value;
    ++total_bills;
    ++accepted_bills;
    ++cash_map[value];
    amount = accepted_amount;
    count = accepted_bills;
  }
  debug() << "accepted, amount:" << amount << ", bills:" << count;
  RegisterEvent(CashEvent::BILL, value, uid);
  emit Accepted(amount, count);
  UpdateStorage();
  UpdateState();
}

void CashValidatorDevice::ResetAccepted() {
  {
    std::lock_guard<std::mutex> lock(cash_validator_mutex);
    accepted_amount = 0;
    accepted_bills = 0;
    in_use = false;
  }
  emit Accepted(0, 0);
  emit InUseChanged(false);
}

void CashValidatorDevice::SetInUse(bool value) {
  {
    std::lock_guard<std::mutex> lock(cash_validator_mutex);
    if (in_use == value) return;
    in_use = value;
  }
  emit InUseChanged(value);
}

bool CashValidatorDevice::IsInUse() const {
  std::lock_guard<std::mutex> lock(cash_validator_mutex);
  return in_use;
}

void CashValidatorDevice::GetAccepted(unsigned int& amount, unsigned int& count) const {
  std::lock_guard<std::mutex> lock(cash_validator_mutex);
  amount = accepted_amount;
  count = accepted_bills;
}

void CashValidatorDevice::GetTotal(unsigned int& amount, unsigned int& count, CashMap& map, bool clear) {
  {
    std::lock_guard<std::mutex> lock(cash_validator_mutex);
    amount = total_amount;
    count = total_bills;
    map = cash_map;
    if (!clear) return;
    cash_map.clear();
    total_amount = 0;
    total_bills = 0;
  }
  UpdateStorage();
}

void CashValidatorDevice::GetRecyclerTotal(unsigned int& amount, unsigned int& count, CashMap& map) const {
  std::lock_guard<std::mutex> lock(cash_validator_mutex);
  map = recycled_cash_map;
  SumMap(map, amount, count);
}

void CashValidatorDevice::SetRecycledCashMap(const CashMap& map) {
  {
    std::lock_guard<std::mutex> lock(cash_validator_mutex);
    if (recycled_cash_map == map) return;
    recycled_cash_map = map;
  }
  UpdateState();
}

void CashValidatorDevice::UpdateStorage() {
  quint32 amount, bills;
  CashMap map;
  {
    std::lock_guard<std::mutex> lock(cash_validator_mutex);
    amount = total_amount;
    bills = total_bills;
    map = cash_map;
  }
  SetStorageParam(QStringLiteral("total_amount"), QVariant(uint(amount)));
  SetStorageParam(QStringLiteral("total_bills"), QVariant(uint(bills)));
  SetStorageParam(QStringLiteral("bill_map"), MapToVariant(map));
}

// --- CoinValidatorDevice ---

CoinValidatorDevice::CoinValidatorDevice(QString device_uid) : Device(DEVICE_COIN_VALIDATOR, device_uid) {
  bool amount_ok = false, coins_ok = false;
  const quint32 amount = ToUnsigned(GetStorageParam(QStringLiteral("total_coin_amount")), &amount_ok);
  const quint32 coins = ToUnsigned(GetStorageParam(QStringLiteral("total_coin_count")), &coins_ok);
  if (amount_ok && coins_ok) {
    total_amount = amount;
    total_coins = coins;
  }
  cash_map = MapFromVariant(GetStorageParam(QStringLiteral("coin_map")));
}

void CoinValidatorDevice::Dispense(unsigned int) {}

void CoinValidatorDevice::Drop(unsigned int, unsigned int) {}

void CoinValidatorDevice::Add(unsigned int, unsigned int) {}

void CoinValidatorDevice::RegisterAcceptCash(unsigned int value) {
  unsigned int amount, count;
  {
    std::lock_guard<std::mutex> lock(coin_validator_mutex);
    accepted_amount += value;
    ++accepted_coins;
    amount = accepted_amount;
    count = accepted_coins;
  }
  debug() << "accepted, amount:" << amount << ", bills:" << count;
  RegisterEvent(CashEvent::COIN, value, uid);
  emit Accepted(amount * 100, count);
}

void CoinValidatorDevice::RegisterDropCash(unsigned int value) {
  CashMap map;
  map.insert(value, 1);
  RegisterDropCashMap(map);
}

void CoinValidatorDevice::RegisterDropCashMap(const CashMap& map) {
  {
    std::lock_guard<std::mutex> lock(coin_validator_mutex);
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
      total_amount += it.key() * it.value();
      total_coins += it.value();
      cash_map[it.key()] += it.value();
    }
  }
  UpdateStorage();
  UpdateState();
}

void CoinValidatorDevice::ResetAccepted() {
  {
    std::lock_guard<std::mutex> lock(coin_validator_mutex);
    accepted_amount = 0;
    accepted_coins = 0;
  }
  emit Accepted(0, 0);
}

void CoinValidatorDevice::GetAccepted(unsigned int& amount, unsigned int& count) const {
  std::lock_guard<std::mutex> lock(coin_validator_mutex);
  amount = accepted_amount;
  count = accepted_coins;
}

void CoinValidatorDevice::GetTotal(unsigned int& amount, unsigned int& count, CashMap& map, bool clear) {
  {
    std::lock_guard<std::mutex> lock(coin_validator_mutex);
    amount = total_amount;
    count = total_coins;
    map = cash_map;
    if (!clear) return;
    cash_map.clear();
    total_amount = 0;
    total_coins = 0;
  }
  UpdateStorage();
}

void CoinValidatorDevice::GetRecyclerTotal(unsigned int& amount, unsigned int& count, CashMap& map) const {
  std::lock_guard<std::mutex> lock(coin_validator_mutex);
  map = recycled_cash_map;
  SumMap(map, amount, count);
}

void CoinValidatorDevice::SetRecycledCashMap(const CashMap& map) {
  {
    std::lock_guard<std::mutex> lock(coin_validator_mutex);
    if (recycled_cash_map == map) return;
    recycled_cash_map = map;
  }
  UpdateState();
}

void CoinValidatorDevice::UpdateStorage() {
  quint32 amount, coins;
  CashMap map;
  {
    std::lock_guard<std::mutex> lock(coin_validator_mutex);
    amount = total_amount;
    coins = total_coins;
    map = cash_map;
  }
  SetStorageParam(QStringLiteral("total_coin_amount"), QVariant(uint(amount)));
  SetStorageParam(QStringLiteral("total_coin_count"), QVariant(uint(coins)));
  SetStorageParam(QStringLiteral("coin_map"), MapToVariant(map));
}

// --- CashDispenserDevice ---

CashDispenserDevice::CashDispenserDevice(QString device_uid) : Device(DEVICE_CASH_DISPENSER, device_uid) {
  QVariantList stored = GetStorageParam(QStringLiteral("cassette")).toList();
  while (stored.size() < kCassettes) stored.append(QVariant(uint(0)));
  SetStorageParam(QStringLiteral("cassette"), stored);
}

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
  if (!Configfile::config) return false;
  const QVariantList cassettes =
      Configfile::config->Get(QStringLiteral("cash_dispenser"), QStringLiteral("cassette")).toList();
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
    available[nominal[i]] += qMax(stored.at(i), 0);
    plan[nominal[i]] = 0;
  }
  if (available.isEmpty()) return false;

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
  if (rest > 0) {
    warning() << "failed to calc dispense: non-padded amount or no bills";
    return false;
  }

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
  const QList<int> stored = LoadCounts();
  QVariantList list = GetStorageParam(QStringLiteral("cassette")).toList();
  while (list.size() < kCassettes) list.append(QVariant(uint(0)));
  for (int i = 0; i < kCassettes; ++i) {
    // A negative count would add bills that were never loaded.
    const int taken = qMax(counts[i], 0);
    list[i] = QVariant(uint(qMax(stored.at(i) - taken, 0)));
  }
  SetStorageParam(QStringLiteral("cassette"), list);
  debug() << "ready =" << (IsCashDispenserReady() ? "true" : "false");
}

bool CashDispenserDevice::IsCashDispenserReady() const {
  if (!Configfile::config) return false;
  const QVariant section = Configfile::config->Get(QStringLiteral("cash_dispenser"));
  if (section.isNull()) return false;
  const QVariantList cassettes = section.toMap().value(QStringLiteral("cassette")).toList();
  for (int i = 0; i < cassettes.size(); ++i) {
    const QVariantMap cassette = cassettes.at(i).toMap();
    if (cassette.value(QStringLiteral("nominal")).toInt() <= 0) continue;
    if (GetBillCount(i) < cassette.value(QStringLiteral("min_count")).toInt()) return false;
  }
  return true;
}
