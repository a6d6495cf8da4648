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
// true while the total counts only what came in since it was lost with a damaged storage file.
const char kIncompleteKey[] = "total_incomplete";

// The record's changed keys, set in one step and written at once.
bool StoreNow(const QVariantMap& values) {
  if (!Storage::storage) return false;
  Storage::storage->SetParam(QLatin1String(kRecord), values);
  return Storage::storage->Save();
}
}  // namespace

const char* const CashBox::kErrorStorageDamaged = "storage_damaged";

CashBox::CashBox(QObject* parent) : QObject(parent), Log::Local(QStringLiteral("CashBox")) {
  if (!Storage::storage) return;
  const QVariantMap record = Storage::storage->GetParam(QLatin1String(kRecord)).toMap();
  bool ok = false;
  const quint32 value = record.value(QLatin1String(kTotalKey)).toUInt(&ok);
  total_amount = ok ? value : 0;
  total_incomplete = record.value(QLatin1String(kIncompleteKey)).toBool();
  if (Storage::storage->IsDamaged())
    critical() << "the storage file was found damaged, kept as" << Storage::storage->DamagedCopy();
  if (!ok && !total_incomplete && Storage::storage->IsDamaged()) {
    // The total went with the damaged file: what comes in now is counted, but the total is not
    // the money in the box until a collection has emptied it.
    total_incomplete = true;
    critical()
        << "the cash total was lost with the damaged storage file; it counts from 0 and is marked incomplete "
           "until the next collection";
    if (!StoreNow({{QLatin1String(kTotalKey), uint(total_amount)}, {QLatin1String(kIncompleteKey), true}}))
      critical() << "the incomplete cash total could not be written to the storage file";
  }
}

QString CashBox::GetError() const {
  const bool damaged = Storage::storage && Storage::storage->IsDamaged();
  return total_incomplete || damaged ? QString::fromLatin1(kErrorStorageDamaged) : QString();
}

QString CashBox::DamagedStorageCopy() const {
  return Storage::storage ? Storage::storage->DamagedCopy() : QString();
}

bool CashBox::HasLatchedErrors() const {
  return Storage::storage && Storage::storage->IsDamaged();
}

void CashBox::ClearLatchedErrors() {
  if (!HasLatchedErrors()) return;
  debug() << "the storage damage is cleared by the operator";
  Storage::storage->ClearDamaged();
  Storage::storage->Save();
  emit StateChanged();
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
  // The box has been emptied: from here on the total is the money in it again.
  const bool was_incomplete = total_incomplete;
  total_incomplete = false;
  QVariantMap values{{QLatin1String(kTotalKey), uint(total_amount)},
                     {QLatin1String(kPendingKey), QVariantMap()}};
  if (was_incomplete) values.insert(QLatin1String(kIncompleteKey), false);
  const bool stored = StoreNow(values);
  if (was_incomplete) emit StateChanged();
  return stored;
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
