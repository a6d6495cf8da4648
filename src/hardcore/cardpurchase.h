#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// One card purchase whose money the terminal took (or may have taken), as the workstation keeps it
// until a fiscal receipt paid by card accounts for it.
struct CardPurchase {
  qint64 id = 0;           // the record's number, given when it is recorded (0 before)
  qint64 time = 0;         // when the terminal answered, seconds since 1970-01-01 UTC
  int amount = 0;          // kopecks
  QString device_uid;      // the terminal
  bool approved = false;   // the terminal approved the purchase and finished the exchange
  bool uncertain = false;  // approved, but the line was lost before the end of the exchange
  int code = -1;           // the terminal's last result code (-1: none)
  QString cheque;          // the terminal's receipt text
  bool settled = false;
  qint64 settled_time = 0;  // seconds since the epoch; 0 while unsettled
  QString settled_by;       // "receipt" (a fiscal receipt paid by card was taken), "operator"
};

typedef QList<CardPurchase> CardPurchaseList;

Q_DECLARE_METATYPE(CardPurchase)

// Where card purchases are kept. The bank card processor base records each approved (or
// uncertain) purchase through it before the page hears of the purchase; the implementation lives
// with the hub's journal store and is handed to the devices where the program is put together.
// Every operation may be called from any thread.
class CardPurchaseLedger {
 public:
  virtual ~CardPurchaseLedger() = default;
  // Makes the purchase durable (on disk when it returns true) and sets purchase.id.
  virtual bool Record(CardPurchase& purchase) = 0;
  // The final outcome of a purchase recorded while its exchange was still running (purchase.id):
  // approved, uncertain, code and cheque are replaced, on disk when it returns true. A purchase
  // that turns out neither approved nor uncertain leaves the unsettled ones.
  virtual bool Update(const CardPurchase& purchase) = 0;
  // The purchases not yet settled (approved or uncertain), oldest first; only the terminal's when
  // device_uid is not empty.
  virtual CardPurchaseList Unsettled(const QString& device_uid = QString()) = 0;
};
