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
  SetResult(amount, result, cheque, code, uncertain, 0);
}

qint64 BankCardProcessorDevice::RecordApproval(int amount, int code) {
  CardPurchaseLedger* target = ledger;
  if (!target) return 0;
  CardPurchase purchase;
  purchase.time = QDateTime::currentSecsSinceEpoch();
  purchase.amount = amount;
  purchase.device_uid = GetUid();
  purchase.uncertain = true;  // until the exchange ends
  purchase.code = code;
  if (!target->Record(purchase)) {
    critical() << "card purchase" << amount << "approved by the terminal could not be recorded yet";
    return 0;
  }
  debug() << "card purchase" << amount << "approved by the terminal, recorded as" << purchase.id;
  RefreshUnsettled();
  return purchase.id;
}

void BankCardProcessorDevice::SetResult(int amount, bool result, QString cheque, int code, bool uncertain,
                                        qint64 provisional_id) {
  QVariantMap map;
  map.insert(QStringLiteral("amount"), amount);
  map.insert(QStringLiteral("result"), result);
  map.insert(QStringLiteral("cheque"), cheque);
  // Only when it is so: pages that know nothing of it see the map they always saw.
  if (uncertain) map.insert(QStringLiteral("uncertain"), true);
  CardPurchaseLedger* target = ledger;
  if (provisional_id != 0 && target) {
    // Recorded while the exchange ran: the record takes the outcome (and leaves the unsettled
    // ones when the purchase ended without a charge).
    CardPurchase purchase;
    purchase.id = provisional_id;
    purchase.amount = amount;
    purchase.approved = result;
    purchase.uncertain = uncertain;
    purchase.code = code;
    purchase.cheque = cheque;
    if (target->Update(purchase)) {
      debug() << "card purchase" << provisional_id
              << (result      ? "approved"
                  : uncertain ? "uncertain"
                              : "not charged");
    } else {
      // The record stays as it was made: uncertain, listed until the administrator settles it.
      critical() << "card purchase" << provisional_id << "outcome could not be recorded; it stays uncertain";
    }
    if (result || uncertain) map.insert(QStringLiteral("purchase_id"), provisional_id);
    RefreshUnsettled();
  } else if (result || uncertain) {
    // The terminal has (or may have) taken the money: on disk before the page hears of it.
    CardPurchase purchase;
    purchase.time = QDateTime::currentSecsSinceEpoch();
    purchase.amount = amount;
    purchase.device_uid = GetUid();
    purchase.approved = result;
    purchase.uncertain = uncertain;
    purchase.code = code;
    purchase.cheque = cheque;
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
