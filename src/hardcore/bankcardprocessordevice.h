#pragma once

#include <QString>
#include <QVariant>

#include "hardcore/device.h"

// Base of payment terminal drivers. The page starts a purchase with Purchase(amount); the outcome
// arrives later as Result({"amount", "result", "cheque"}).
class BankCardProcessorDevice : public Device {
  Q_OBJECT
 public:
  explicit BankCardProcessorDevice(QString uid);

  // --- driver operations ---
  // Records a purchase for the driver loop; true when it was started.
  virtual bool StartPurchase(int amount) = 0;
  // The administration screen's terminal buttons.
  virtual void StartReconciliation() = 0;
  virtual void AdminMenu() = 0;
  virtual void CashierMenu() = 0;

  // Emits Result for a finished purchase. Called by drivers on their own thread.
  void SetResult(int amount, bool result, QString cheque);

 public slots:
  // Starts a purchase of a positive whole amount (smallest currency unit) and answers whether it
  // was started. An amount that is not a positive whole number is refused with a warning.
  QVariant Purchase(QVariant amount);

 signals:
  void Result(QVariantMap result);
};
