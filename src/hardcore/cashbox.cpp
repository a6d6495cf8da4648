#include "cashbox.h"

#include <cmath>
#include <limits>

#include "core/storage.h"

namespace {
const char kRecord[] = "cashbox";
const char kTotalKey[] = "total_amount";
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
  if (Storage::storage)
    Storage::storage->SetParam(QLatin1String(kRecord), QLatin1String(kTotalKey),
                               QVariant(uint(total_amount)));
}
