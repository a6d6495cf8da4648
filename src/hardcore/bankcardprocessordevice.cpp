#include "bankcardprocessordevice.h"

#include <cmath>
#include <limits>

BankCardProcessorDevice::BankCardProcessorDevice(QString device_uid)
    : Device(DEVICE_BANKCARD_PROCESSOR, device_uid) {}

QVariant BankCardProcessorDevice::Purchase(QVariant amount) {
  // The amount comes from the page: only a positive whole sum goes to the terminal.
  bool ok = false;
  const double value = amount.toDouble(&ok);
  if (!ok || !std::isfinite(value) || value <= 0 || value != std::floor(value) ||
      value > double(std::numeric_limits<int>::max())) {
    warning() << "purchase refused, bad amount" << amount;
    return false;
  }
  return StartPurchase(static_cast<int>(value));
}

void BankCardProcessorDevice::SetResult(int amount, bool result, QString cheque) {
  QVariantMap map;
  map.insert(QStringLiteral("amount"), amount);
  map.insert(QStringLiteral("result"), result);
  map.insert(QStringLiteral("cheque"), cheque);
  emit Result(map);
}
