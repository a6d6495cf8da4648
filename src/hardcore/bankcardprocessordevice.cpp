#include "bankcardprocessordevice.h"

#include <QDateTime>

#include <cmath>
#include <limits>

const char BankCardProcessorDevice::kWarningUnsettled[] = "card_purchase_unsettled";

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
  SetResult(amount, result, cheque, result ? 0 : -1, false);
}

void BankCardProcessorDevice::SetResult(int amount, bool result, QString cheque, int code, bool uncertain) {
  QVariantMap map;
  map.insert(QStringLiteral("amount"), amount);
  map.insert(QStringLiteral("result"), result);
  map.insert(QStringLiteral("cheque"), cheque);
  // Only when it is so: pages that know nothing of it see the map they always saw.
  if (uncertain) map.insert(QStringLiteral("uncertain"), true);
  if (result || uncertain) {
    // The terminal has (or may have) taken the money: on disk before the page hears of it.
    CardPurchase purchase;
    purchase.time = QDateTime::currentSecsSinceEpoch();
    purchase.amount = amount;
    purchase.device_uid = GetUid();
    purchase.approved = result;
    purchase.uncertain = uncertain;
    purchase.code = code;
    purchase.cheque = cheque;
    CardPurchaseLedger* target = ledger;
    if (!target) {
      warning() << "card purchase" << amount << "not recorded: no purchase ledger";
    } else if (target->Record(purchase)) {
      map.insert(QStringLiteral("purchase_id"), purchase.id);
      debug() << "card purchase" << amount << "recorded as" << purchase.id
              << (uncertain ? "(uncertain)" : "");
    } else {
      // The page still hears of it: it is the one left to give the customer a receipt.
      critical() << "card purchase" << amount << "could not be recorded";
    }
    RefreshUnsettled();
  }
  emit Result(map);
}

void BankCardProcessorDevice::SetLedger(CardPurchaseLedger* value) {
  ledger = value;
  RefreshUnsettled();
}

void BankCardProcessorDevice::RefreshUnsettled() {
  CardPurchaseLedger* target = ledger;
  const int count = target ? target->Unsettled(GetUid()).size() : 0;
  if (unsettled_count.exchange(count) == count) return;
  if (count > 0)
    warning() << count << "card purchases wait for a receipt";
  else
    debug() << "every card purchase has its receipt";
  UpdateState();
}

QVariant BankCardProcessorDevice::GetState() {
  QVariantMap state = Device::GetState().toMap();
  const int count = unsettled_count;
  state.insert(QStringLiteral("unsettled_purchases"), count);
  if (count > 0) state.insert(QStringLiteral("warning"), QString::fromLatin1(kWarningUnsettled));
  return state;
}
