#include "cashbox.h"

#include <cmath>
#include <limits>

#include "core/storage.h"

namespace {
const char kRecord[] = "cashbox";
const char kTotalKey[] = "total_amount";
// {"amount", "time"} while a collection is under way; an empty map otherwise.
const char kPendingKey[] = "collection_pending";
const char kPendingAmount[] = "amount";
const char kPendingTime[] = "time";

// The record's changed keys, set in one step and written at once.
bool StoreNow(const QVariantMap& values) {
  if (!Storage::storage) return false;
  Storage::storage->SetParam(QLatin1String(kRecord), values);
  return Storage::storage->Save();
}
}  // namespace

CashBox::CashBox(QObject* parent) : QObject(parent), Log::Local(QStringLiteral("CashBox")) {
  if (Storage::storage) {
    bool ok = false;
    const QVariant stored = Storage::storage->GetParam(QLatin1String(kRecord), QLatin1String(kTotalKey));
    const quint32 value = stored.toUInt(&ok);
    total_amount = ok ? value : 0;
  }
}

bool CashBox::AddAmount(QVariant amount) {
  // Script numbers arrive as doubles, sometimes as text; take only whole, non-negative sums that
  // fit the total, so a bad call can never lower or wrap the stored total.
  bool ok = false;
  const double value = amount.toDouble(&ok);
  const double room = double(std::numeric_limits<quint32>::max()) - double(total_amount);
  if (!ok || !std::isfinite(value) || value < 0 || value != std::floor(value) || value > room) {
    warning() << "add amount refused" << amount << ", total:" << total_amount;
    return false;
  }
  total_amount += static_cast<quint32>(value);
  debug() << "add amount" << amount << ", total:" << total_amount;
  UpdateStorage();
  return true;
}

quint32 CashBox::GetTotal(unsigned int& amount, bool clear) {
  amount = total_amount;
  if (clear) {
    total_amount = 0;
    UpdateStorage();
    debug() << "clear amount" << amount;
  }
  return amount;
}

void CashBox::UpdateStorage() {
  if (!Storage::storage) return;
  Storage::storage->SetParam(QLatin1String(kRecord), QLatin1String(kTotalKey), QVariant(uint(total_amount)));
  // Money is on disk before the call returns, not at the next turn of the event loop: cash taken
  // just before a power cut still counts at the next collection.
  if (!Storage::storage->Save())
    critical() << "the cash total" << total_amount
               << "could not be written to the storage file; it is kept and written with the next change";
}

bool CashBox::SavePendingCollection(quint32 amount, qint64 time) {
  const QVariantMap pending{{QLatin1String(kPendingAmount), uint(amount)},
                            {QLatin1String(kPendingTime), qlonglong(time)}};
  return StoreNow({{QLatin1String(kPendingKey), pending}});
}

bool CashBox::CompleteCollection(quint32 amount) {
  total_amount = amount < total_amount ? total_amount - amount : 0;
  debug() << "clear amount" << amount << ", total:" << total_amount;
  return StoreNow({{QLatin1String(kTotalKey), uint(total_amount)}, {QLatin1String(kPendingKey), QVariantMap()}});
}

bool CashBox::DropPendingCollection() {
  return StoreNow({{QLatin1String(kPendingKey), QVariantMap()}});
}

bool CashBox::PendingCollection(quint32* amount, qint64* time) const {
  if (!Storage::storage) return false;
  const QVariantMap pending =
      Storage::storage->GetParam(QLatin1String(kRecord), QLatin1String(kPendingKey)).toMap();
  bool amount_ok = false, time_ok = false;
  const uint stored_amount = pending.value(QLatin1String(kPendingAmount)).toUInt(&amount_ok);
  const qlonglong stored_time = pending.value(QLatin1String(kPendingTime)).toLongLong(&time_ok);
  if (!amount_ok || !time_ok) return false;
  *amount = stored_amount;
  *time = stored_time;
  return true;
}
