#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "hardcore/cardpurchase.h"

// The durable record of card purchases: a table in the hub's journal database
// ("hubjournal.sqlite" in the configuration directory; SQLite, WAL, full sync, owner-only). Every
// record and every settlement also appends a row to the journal "card_purchases" in the same
// transaction, so the hub hears of both (the hub client picks the rows up, see HubClient).
//
// The money rule it keeps: each purchase the terminal approved (or may have approved) is either
// settled by a fiscal receipt paid by card, or listed by Unsettled() until it is. Nothing is ever
// deleted.
//
// Every operation may be called from any thread (a device thread records, the main thread
// settles); each one uses a connection of its own on the calling thread, and one at a time.
//
// Journal rows ("card_purchases"), every value as text:
//   "event" "purchase": "id", "time", "amount", "device_uid", "result" (1 approved, 0 not),
//                       "uncertain" (1/0), "code", "cheque";
//   "event" "settled":  "id", "time" (of the settlement), "amount", "device_uid", "by".
class CardPurchaseStore : public QObject, public CardPurchaseLedger {
  Q_OBJECT
 public:
  static const char kJournalUid[];         // "card_purchases"
  static const char kSettledByReceipt[];   // "receipt"
  static const char kSettledByOperator[];  // "operator"

  // The workstation's store, made at start-up (null elsewhere).
  static CardPurchaseStore* card_purchase_store;

  explicit CardPurchaseStore(QObject* parent = nullptr);
  ~CardPurchaseStore() override;

  // Opens (creating) the table in "hubjournal.sqlite" of dir. False when it cannot be used; every
  // later call then fails (Record answers false).
  bool Open(const QString& dir);
  bool IsOpen() const;
  QString LastError() const;

  // --- CardPurchaseLedger ---
  // Writes the purchase and its journal row in one transaction (full sync) and sets its id; the
  // time is taken now when it is 0. Emits Changed.
  bool Record(CardPurchase& purchase) override;
  // Replaces the outcome of an unsettled record and journals it again (a "purchase" row with the
  // same id: the last row of an id is its outcome). False when there is no such unsettled record
  // or the write failed. Emits Changed.
  bool Update(const CardPurchase& purchase) override;
  // Unsettled purchases, oldest first (of one terminal when device_uid is not empty).
  CardPurchaseList Unsettled(const QString& device_uid = QString()) override;

  // Every purchase, settled or not, oldest first.
  CardPurchaseList All();
  // False when there is no such record.
  bool Get(qint64 id, CardPurchase* purchase);

  // Marks one purchase settled (by: kSettledByReceipt, kSettledByOperator) with its journal row.
  // False when it does not exist, is settled already, or the write failed. Emits Changed.
  bool Settle(qint64 id, const QString& by);

  // A fiscal receipt paid by card for amount was taken by the fiscal register. purchase_id, when
  // not 0, names the purchase the page paid it with: settled when it is unsettled and of the same
  // amount. Otherwise (or when it does not fit) the oldest unsettled approved purchase of the same
  // amount is settled; uncertain purchases are settled only by name, never by amount alone (a
  // second, approved charge of the same amount must not leave its own record open). Returns the
  // id settled, 0 when none.
  qint64 SettleForReceipt(int amount, qint64 purchase_id = 0);

  // The same settlement, committed on the store's own thread so that the caller (a sale handing
  // its receipt to the fiscal register) does not wait for the disk. Only for a receipt that is
  // durable elsewhere in the meantime and names its purchase (a fiscal job spool): a crash before
  // the commit is mended at the next start by SettleNamed. Every other operation of the store
  // first waits for the settlements handed over so far, so no caller ever sees the purchase open
  // in between.
  void SettleForReceiptLater(int amount, qint64 purchase_id);
  // Blocks until every settlement handed to SettleForReceiptLater is committed (or has failed).
  void WaitForSettlements();
  // Settles exactly the named purchase when it is unsettled and of this amount, never another
  // one: for a receipt found kept at start-up that names the purchase it was paid with. Returns
  // whether it settled.
  bool SettleNamed(qint64 id, int amount);

 signals:
  // After a record or a settlement; from the thread that made it.
  void Changed();

 private:
  class Connection;
  bool Fail(const QString& error);
  CardPurchaseList Select(const QString& where, const QVariantList& values);
  // Settles one purchase in c's open transaction: the row and its journal row.
  bool SettleIn(Connection& c, const CardPurchase& purchase, const QString& by);
  // The oldest unsettled purchase that matches where (in c's open transaction); an empty record
  // (id 0) when none does. False when the read failed.
  bool SelectOpen(Connection& c, const QString& where, const QVariantList& values, CardPurchase* purchase);
  // by_amount: when the named purchase does not fit, the oldest approved one of the amount.
  // kept: a connection of the calling thread to use (and keep) instead of one for this call.
  qint64 SettleReceipt(int amount, qint64 purchase_id, bool by_amount,
                       std::unique_ptr<Connection>* kept = nullptr);
  void SettlementLoop();

  QString path;
  mutable std::mutex mutex;  // one operation at a time; guards last_error and path
  QString last_error;

  // Settlements handed to the store's thread.
  struct PendingSettlement {
    int amount;
    qint64 purchase_id;
  };
  std::mutex pending_mutex;  // guards the members below
  std::condition_variable pending_cv;
  QList<PendingSettlement> pending;
  bool settling = false;  // the thread commits one now
  bool stopping = false;
  std::thread settler;  // started with the first settlement handed over
};
