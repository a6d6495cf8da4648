#pragma once

#include <QString>
#include <QVariant>

#include <atomic>

#include "hardcore/cardpurchase.h"
#include "hardcore/device.h"

// Base of payment terminal drivers. The page starts a purchase with Purchase(amount); the outcome
// arrives later as Result({"amount", "result", "cheque"}), with "uncertain" true when the line was
// lost after the terminal approved, and "purchase_id" (the record's number) when it was recorded.
//
// With a ledger set (SetLedger), every approved purchase, and every approval that the lost line
// left uncertain, is recorded before Result is emitted, so the money the terminal took is on
// disk even when the page never hears of it (a reload, a logout, a crash). Until the records are
// settled by a fiscal receipt paid by card, the published state carries a warning.
class BankCardProcessorDevice : public Device {
  Q_OBJECT
 public:
  // The warning of the published state while unsettled purchases exist.
  static const char kWarningUnsettled[];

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
  // The same with the terminal's code; uncertain: the terminal approved (code 0) but the exchange
  // did not reach its end, so the page is told "not approved" while the money may be taken. An
  // approved or uncertain purchase is recorded in the ledger first.
  void SetResult(int amount, bool result, QString cheque, int code, bool uncertain);
  // The same for a purchase recorded with RecordApproval while its exchange ran (provisional_id,
  // 0 when none was recorded): its record gets the outcome instead of a second record.
  void SetResult(int amount, bool result, QString cheque, int code, bool uncertain, qint64 provisional_id);
  // The terminal reported the bank's approval (code 0) before its exchange ended: the money may be
  // taken from here on, so the purchase is on disk now, as uncertain, whatever happens to the
  // line or the program before the end. Returns the record's id, 0 when none was made.
  qint64 RecordApproval(int amount, int code);

  // Where purchases are recorded (not owned; it outlives the device). Set before Start; reads the
  // unsettled purchases an earlier run left.
  void SetLedger(CardPurchaseLedger* ledger);
  CardPurchaseLedger* GetLedger() const { return ledger; }
  // Reads the count of this terminal's unsettled purchases again (after a settlement) and
  // publishes the state when it changed. Any thread.
  void RefreshUnsettled();
  int GetUnsettledCount() const { return unsettled_count; }

 public slots:
  // Starts a purchase of a positive whole amount (smallest currency unit) and answers whether it
  // was started. An amount that is not a positive whole number is refused with a warning.
  QVariant Purchase(QVariant amount);
  // The base state, plus "unsettled_purchases" (count) and, while it is not 0, "warning".
  QVariant GetState() override;

 signals:
  void Result(QVariantMap result);
  // A service operation of the administration screen ended: {"operation" ("reconciliation"),
  // "result" (true when the terminal completed it), "code" (its result code, -1 for none),
  // "cheque" (the slip it sent, line by line)}. Emitted on the driver's thread.
  void ServiceResult(QVariantMap outcome);

 private:
  std::atomic<CardPurchaseLedger*> ledger{nullptr};
  std::atomic<int> unsettled_count{0};
};
