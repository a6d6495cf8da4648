/*
 * Keeps card purchases in an SQLite table and writes a journal row for each record, outcome change
 * and settlement in the same transaction. Each database operation takes mutex and works through a
 * Connection on path, which Open sets. The reads and writes first call WaitForSettlements.
 * SettleForReceiptLater queues receipts for a settler thread that is started on demand and runs
 * SettleReceipt with a connection it keeps. Changed is emitted after a commit, once mutex has been
 * released.
 */
#include "hub/cardpurchasestore.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include "hub/hubjournalstore.h"
#include "sync/objects.h"
#include "sync/parammap.h"

const char CardPurchaseStore::kJournalUid[] = "card_purchases";
const char CardPurchaseStore::kSettledByReceipt[] = "receipt";
const char CardPurchaseStore::kSettledByOperator[] = "operator";

CardPurchaseStore* CardPurchaseStore::card_purchase_store = nullptr;

namespace {

// This column order must match the indexes FromQuery reads (0 is id … 10 is settled_by); Select
// and SelectOpen both use it.
const char kColumns[] =
    "id, time, amount, device_uid, approved, uncertain, code, cheque, settled, settled_time, settled_by";

// Any non-zero integer in the flag columns reads as true.
CardPurchase FromQuery(const QSqlQuery& query) {
  CardPurchase p;
  p.id = query.value(0).toLongLong();
  p.time = query.value(1).toLongLong();
  p.amount = query.value(2).toInt();
  p.device_uid = query.value(3).toString();
  p.approved = query.value(4).toInt() != 0;
  p.uncertain = query.value(5).toInt() != 0;
  p.code = query.value(6).toInt();
  p.cheque = query.value(7).toString();
  p.settled = query.value(8).toInt() != 0;
  p.settled_time = query.value(9).toLongLong();
  p.settled_by = query.value(10).toString();
  return p;
}

QByteArray Number(qint64 value) {
  return QByteArray::number(value);
}

// A null text would be bound as SQL NULL (an approval without a cheque is an approval all the same).
QString Text(const QString& text) {
  return text.isNull() ? QString(QLatin1String("")) : text;
}

// The journal row "purchase" of a record: what the terminal answered.
Sync::ParamMap PurchaseRow(const CardPurchase& p) {
  // Record and Update both build this row, so each outcome change of an id adds another "purchase"
  // row with the same id.
  Sync::ParamMap row;
  row.Set("event", "purchase");
  row.Set("id", Number(p.id));
  row.Set("time", Number(p.time));
  row.Set("amount", Number(p.amount));
  row.Set("device_uid", p.device_uid.toLatin1());
  row.Set("result", p.approved ? "1" : "0");
  row.Set("uncertain", p.uncertain ? "1" : "0");
  row.Set("code", Number(p.code));
  row.Set("cheque", p.cheque.toUtf8());
  return row;
}

}  // namespace

// A connection of the calling thread for one operation (an SQLite connection belongs to the
// thread that opened it), with full sync; a transaction rolled back unless committed.
class CardPurchaseStore::Connection {
 public:
  // The name is made unique with a UUID, so connections opened at the same time on different
  // threads never share a Qt connection name.
  explicit Connection(const QString& file)
      : name(QStringLiteral("cardpurchases-") + QUuid::createUuid().toString(QUuid::WithoutBraces)),
        path(file) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(file);
    // A writer waits up to 10000 ms for another connection's lock before its statement fails.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    // The connection is registered even when the path is empty, and the destructor removes it
    // either way; Ok stays false, so every operation on a store that is not open fails with this
    // text.
    if (file.isEmpty()) {
      error = QStringLiteral("the store is not open");
      return;
    }
    ok = db.open() && Exec(QStringLiteral("PRAGMA synchronous=FULL"));
    if (!ok && error.isEmpty()) error = db.lastError().text();
  }
  ~Connection() {
    {
      // The handle lives in its own block so that no QSqlDatabase copy is left when removeDatabase
      // runs. An open transaction is rolled back here, so an early return on failure undoes
      // partial writes.
      QSqlDatabase db = QSqlDatabase::database(name, false);
      if (in_transaction) db.rollback();
      db.close();
    }
    QSqlDatabase::removeDatabase(name);
  }
  bool Ok() const { return ok; }
  QString Error() const { return error; }
  QString Path() const { return path; }
  QSqlDatabase Db() const { return QSqlDatabase::database(name, false); }

  bool Exec(const QString& sql) {
    QSqlQuery query(Db());
    if (query.exec(sql)) return true;
    error = query.lastError().text();
    return false;
  }
  bool Begin() {
    // IMMEDIATE: the write lock is taken now, so a read-then-write cannot lose a race.
    in_transaction = Exec(QStringLiteral("BEGIN IMMEDIATE"));
    return in_transaction;
  }
  bool Commit() {
    // in_transaction stays true after a failed COMMIT, so Rollback or the destructor still rolls
    // back.
    if (!Exec(QStringLiteral("COMMIT"))) return false;
    in_transaction = false;
    return true;
  }
  // Ends a transaction that was not committed (a connection that is kept for the next one).
  void Rollback() {
    // Does nothing when no transaction is open, for example after Commit.
    if (!in_transaction) return;
    Db().rollback();
    in_transaction = false;
  }
  bool Run(QSqlQuery& query) {
    if (query.exec()) return true;
    error = query.lastError().text();
    return false;
  }
  // Appends a row to the journal "card_purchases" (inside the open transaction).
  // suffix tells apart rows of one record made in the same microsecond ("u": its outcome).
  bool AddJournalRow(const Sync::ParamMap& fields, qint64 id, const char* suffix = "") {
    QSqlQuery insert(Db());
    insert.prepare(QStringLiteral("INSERT INTO journal_rows (journal, idx, fields) VALUES (?, ?, ?)"));
    insert.addBindValue(QByteArray(kJournalUid));
    // Unique whatever the clock does: the record's number follows the time.
    QByteArray idx = Sync::Journal::MakeIdx(QDateTime::currentMSecsSinceEpoch() * 1000);
    // For purchase 42 the rows get suffixes "-42" (recorded), "-42u" (outcome) and "-42s"
    // (settled), so rows of one record made at the same clock value differ and UNIQUE (journal,
    // idx) holds.
    idx += '-' + Number(id);
    if (fields.value("event") == "settled") idx += 's';
    idx += suffix;
    insert.addBindValue(idx);
    insert.addBindValue(HubJournalStore::EncodeFields(fields));
    return Run(insert);
  }

 private:
  QString name;
  QString path;
  QString error;
  bool ok = false;
  bool in_transaction = false;
};

CardPurchaseStore::CardPurchaseStore(QObject* parent) : QObject(parent) {
  qRegisterMetaType<CardPurchase>("CardPurchase");
}

CardPurchaseStore::~CardPurchaseStore() {
  {
    // What was handed over is committed before the store goes.
    std::lock_guard<std::mutex> lock(pending_mutex);
    // stopping is set under pending_mutex and the loop is woken; SettlementLoop returns only once
    // pending is empty, so the join below waits for every queued settlement.
    stopping = true;
    pending_cv.notify_all();
  }
  // The settler is joinable only if a settlement was ever handed over.
  if (settler.joinable()) settler.join();
  // The static pointer is cleared only when it points at this store.
  if (card_purchase_store == this) card_purchase_store = nullptr;
}

bool CardPurchaseStore::Fail(const QString& error) {
  last_error = error;
  qCritical() << "card purchase store:" << error;
  return false;
}

bool CardPurchaseStore::Open(const QString& dir) {
  // path is cleared first, so a failed Open leaves the store closed: IsOpen is false and later
  // connections are made on an empty path.
  std::lock_guard<std::mutex> lock(mutex);
  path.clear();
  const QString file_path = QDir(dir).filePath(QString::fromLatin1(HubJournalStore::kFileName));
  {
    // Owner-only before SQLite opens it, as the hub client's store does.
    QFile file(file_path);
    // An absent file is created empty so its permissions are set before SQLite writes to it; an
    // existing file only has its permissions set.
    if (!file.exists() && file.open(QIODevice::WriteOnly)) file.close();
    QFile::setPermissions(file_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }
  Connection c(file_path);
  // journal_rows sits in the same file as card_purchases, which lets a purchase and its journal
  // row commit in one transaction; the UNIQUE constraint makes a repeated idx fail that
  // transaction.
  const bool ok = c.Ok() && c.Exec(QStringLiteral("PRAGMA journal_mode=WAL")) &&
                  c.Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS journal_rows ("
                                        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                                        " journal BLOB NOT NULL, idx BLOB NOT NULL, fields BLOB NOT NULL,"
                                        " UNIQUE (journal, idx))")) &&
                  c.Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS card_purchases ("
                                        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                        " time INTEGER NOT NULL, amount INTEGER NOT NULL,"
                                        " device_uid TEXT NOT NULL, approved INTEGER NOT NULL,"
                                        " uncertain INTEGER NOT NULL, code INTEGER NOT NULL,"
                                        " cheque TEXT NOT NULL, settled INTEGER NOT NULL DEFAULT 0,"
                                        " settled_time INTEGER NOT NULL DEFAULT 0,"
                                        " settled_by TEXT NOT NULL DEFAULT '')"));
  // Fail writes last_error without locking; in the shown code it is only reached while mutex is
  // held.
  if (!ok) return Fail(QStringLiteral("cannot open ") + file_path + QStringLiteral(": ") + c.Error());
  path = file_path;
  return true;
}

bool CardPurchaseStore::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex);
  return !path.isEmpty();
}

QString CardPurchaseStore::LastError() const {
  std::lock_guard<std::mutex> lock(mutex);
  return last_error;
}

bool CardPurchaseStore::Record(CardPurchase& purchase) {
  // This wait comes before mutex is taken: the settler thread needs mutex inside SettleReceipt, so
  // waiting while holding mutex would never end.
  WaitForSettlements();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The time is written into the caller's object even when recording then fails.
    if (purchase.time == 0) purchase.time = QDateTime::currentSecsSinceEpoch();
    Connection c(path);
    // On each failure return the Connection destructor rolls back, so neither the purchase row nor
    // its journal row stays.
    if (!c.Ok() || !c.Begin()) return Fail(QStringLiteral("purchase not recorded: ") + c.Error());
    QSqlQuery insert(c.Db());
    insert.prepare(
        QStringLiteral("INSERT INTO card_purchases (time, amount, device_uid, approved, uncertain, code,"
                       " cheque) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    insert.addBindValue(purchase.time);
    insert.addBindValue(purchase.amount);
    insert.addBindValue(Text(purchase.device_uid));
    insert.addBindValue(purchase.approved ? 1 : 0);
    insert.addBindValue(purchase.uncertain ? 1 : 0);
    insert.addBindValue(purchase.code);
    insert.addBindValue(Text(purchase.cheque));
    if (!c.Run(insert)) return Fail(QStringLiteral("purchase not recorded: ") + c.Error());
    // A copy takes the new id, so the caller's id changes only after the commit succeeded.
    CardPurchase recorded = purchase;
    recorded.id = insert.lastInsertId().toLongLong();
    if (!c.AddJournalRow(PurchaseRow(recorded), recorded.id) || !c.Commit())
      return Fail(QStringLiteral("purchase not recorded: ") + c.Error());
    purchase.id = recorded.id;
    // The insert leaves the settlement columns at their defaults (0, 0, ''), and the caller's
    // object is set to match.
    purchase.settled = false;
    purchase.settled_time = 0;
    purchase.settled_by.clear();
  }
  // Emitted after the locked block, so a slot that calls back into the store does not block on the
  // non-recursive mutex.
  emit Changed();
  return true;
}

bool CardPurchaseStore::Update(const CardPurchase& purchase) {
  WaitForSettlements();
  {
    std::lock_guard<std::mutex> lock(mutex);
    Connection c(path);
    if (!c.Ok() || !c.Begin()) return Fail(QStringLiteral("purchase outcome not recorded: ") + c.Error());
    QSqlQuery update(c.Db());
    update.prepare(
        QStringLiteral("UPDATE card_purchases SET approved = ?, uncertain = ?, code = ?, cheque = ?"
                       " WHERE id = ? AND settled = 0"));
    update.addBindValue(purchase.approved ? 1 : 0);
    update.addBindValue(purchase.uncertain ? 1 : 0);
    update.addBindValue(purchase.code);
    update.addBindValue(Text(purchase.cheque));
    update.addBindValue(purchase.id);
    if (!c.Run(update)) return Fail(QStringLiteral("purchase outcome not recorded: ") + c.Error());
    // No affected row means no such id or a record already settled; the return rolls the
    // transaction back.
    if (update.numRowsAffected() != 1) {
      return Fail(QStringLiteral("purchase outcome not recorded: no unsettled purchase ") +
                  QString::number(purchase.id));
    }
    // Read inside the same transaction, after the update, so the journal row carries the stored
    // time, amount and terminal rather than the caller's values.
    QSqlQuery read(c.Db());
    read.prepare(QStringLiteral("SELECT time, amount, device_uid FROM card_purchases WHERE id = ?"));
    read.addBindValue(purchase.id);
    if (!c.Run(read) || !read.next())
      return Fail(QStringLiteral("purchase outcome not recorded: ") + c.Error());
    // The outcome with what the record was made with.
    CardPurchase outcome = purchase;
    outcome.time = read.value(0).toLongLong();
    outcome.amount = read.value(1).toInt();
    outcome.device_uid = read.value(2).toString();
    if (!c.AddJournalRow(PurchaseRow(outcome), purchase.id, "u") || !c.Commit())
      return Fail(QStringLiteral("purchase outcome not recorded: ") + c.Error());
  }
  emit Changed();
  return true;
}

// Select neither locks nor waits; its callers hold mutex. where is spliced into the SQL and values
// are bound in order to its '?' marks; an empty where lists every row, ordered by id, which is
// oldest first.
CardPurchaseList CardPurchaseStore::Select(const QString& where, const QVariantList& values) {
  CardPurchaseList list;
  Connection c(path);
  if (!c.Ok()) {
    Fail(QStringLiteral("cannot read card purchases: ") + c.Error());
    return list;
  }
  QSqlQuery query(c.Db());
  query.prepare(QStringLiteral("SELECT ") + QLatin1String(kColumns) +
                QStringLiteral(" FROM card_purchases ") + where + QStringLiteral(" ORDER BY id"));
  for (const QVariant& value : values) query.addBindValue(value);
  if (!c.Run(query)) {
    Fail(QStringLiteral("cannot read card purchases: ") + c.Error());
    return list;
  }
  while (query.next()) list.append(FromQuery(query));
  return list;
}

CardPurchaseList CardPurchaseStore::Unsettled(const QString& device_uid) {
  WaitForSettlements();
  std::lock_guard<std::mutex> lock(mutex);
  // A purchase recorded while its exchange ran, which then ended without a charge, is no debt.
  if (device_uid.isEmpty())
    return Select(QStringLiteral("WHERE settled = 0 AND (approved = 1 OR uncertain = 1)"), {});
  // For example, device_uid "T1" lists only that terminal's open purchases that are approved or
  // uncertain.
  return Select(QStringLiteral("WHERE settled = 0 AND (approved = 1 OR uncertain = 1) AND device_uid = ?"),
                {device_uid});
}

CardPurchaseList CardPurchaseStore::All() {
  WaitForSettlements();
  std::lock_guard<std::mutex> lock(mutex);
  return Select(QString(), {});
}

bool CardPurchaseStore::Get(qint64 id, CardPurchase* purchase) {
  WaitForSettlements();
  std::lock_guard<std::mutex> lock(mutex);
  const CardPurchaseList list = Select(QStringLiteral("WHERE id = ?"), {id});
  if (list.isEmpty()) return false;
  // purchase may be null to test only whether the id exists.
  if (purchase) *purchase = list.first();
  return true;
}

bool CardPurchaseStore::SettleIn(Connection& c, const CardPurchase& purchase, const QString& by) {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  QSqlQuery update(c.Db());
  update.prepare(
      QStringLiteral("UPDATE card_purchases SET settled = 1, settled_time = ?, settled_by = ? WHERE id = ?"));
  update.addBindValue(now);
  update.addBindValue(Text(by));
  update.addBindValue(purchase.id);
  if (!c.Run(update)) return Fail(QStringLiteral("purchase not settled: ") + c.Error());
  Sync::ParamMap row;
  row.Set("event", "settled");
  row.Set("id", Number(purchase.id));
  row.Set("time", Number(now));
  row.Set("amount", Number(purchase.amount));
  row.Set("device_uid", purchase.device_uid.toLatin1());
  row.Set("by", by.toLatin1());
  // SettleIn commits, ending the caller's transaction; nothing may be written on c after it
  // returns.
  if (!c.AddJournalRow(row, purchase.id) || !c.Commit())
    return Fail(QStringLiteral("purchase not settled: ") + c.Error());
  return true;
}

bool CardPurchaseStore::SelectOpen(Connection& c, const QString& where, const QVariantList& values,
                                   CardPurchase* purchase) {
  QSqlQuery select(c.Db());
  select.prepare(QStringLiteral("SELECT ") + QLatin1String(kColumns) +
                 QStringLiteral(" FROM card_purchases WHERE settled = 0 AND ") + where +
                 QStringLiteral(" ORDER BY id LIMIT 1"));
  for (const QVariant& value : values) select.addBindValue(value);
  if (!c.Run(select)) return Fail(QStringLiteral("purchase not settled: ") + c.Error());
  *purchase = select.next() ? FromQuery(select) : CardPurchase();
  return true;
}

bool CardPurchaseStore::Settle(qint64 id, const QString& by) {
  WaitForSettlements();
  {
    std::lock_guard<std::mutex> lock(mutex);
    Connection c(path);
    if (!c.Ok() || !c.Begin()) return Fail(QStringLiteral("purchase not settled: ") + c.Error());
    CardPurchase purchase;
    // SelectOpen failing has already called Fail; an id of 0 (missing or settled) returns false
    // without changing last_error.
    if (!SelectOpen(c, QStringLiteral("id = ?"), {id}, &purchase) || purchase.id == 0) return false;
    if (!SettleIn(c, purchase, by)) return false;
  }
  emit Changed();
  return true;
}

qint64 CardPurchaseStore::SettleReceipt(int amount, qint64 purchase_id, bool by_amount,
                                        std::unique_ptr<Connection>* kept) {
  // A non-positive amount settles nothing and opens no connection.
  if (amount <= 0) return 0;
  qint64 id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // One transaction under the write lock: a purchase settled meanwhile is not settled twice.
    // The settling thread keeps its connection from one receipt to the next (opening one costs
    // more than the settlement itself); everybody else opens one for the call.
    std::unique_ptr<Connection> own;
    if (!kept) kept = &own;
    // A kept connection is reused only while it is open and on the current path; after Open to
    // another directory a new one is made.
    if (!*kept || !(*kept)->Ok() || (*kept)->Path() != path) kept->reset(new Connection(path));
    Connection& c = **kept;
    // The kept connection is dropped, so the next call starts on a fresh one.
    if (!c.Ok() || !c.Begin()) {
      Fail(QStringLiteral("purchase not settled: ") + c.Error());
      kept->reset();
      return 0;
    }
    CardPurchase purchase;
    bool ok = true;
    // For purchase_id 7 and amount 500, purchase 7 is taken only if it is open and of 500;
    // otherwise, with by_amount, the oldest open approved, non-uncertain purchase of 500 is taken.
    if (purchase_id > 0)
      ok = SelectOpen(c, QStringLiteral("id = ? AND amount = ?"), {purchase_id, amount}, &purchase);
    if (ok && purchase.id == 0 && by_amount) {
      ok =
          SelectOpen(c, QStringLiteral("approved = 1 AND uncertain = 0 AND amount = ?"), {amount}, &purchase);
    }
    if (!ok || purchase.id == 0) {
      // Rolled back explicitly because a kept connection outlives this call and its destructor
      // does not run here.
      c.Rollback();
      return 0;
    }
    if (!SettleIn(c, purchase, QString::fromLatin1(kSettledByReceipt))) {
      kept->reset();  // rolls back; the next settlement starts on a fresh connection
      return 0;
    }
    id = purchase.id;
  }
  emit Changed();
  return id;
}

qint64 CardPurchaseStore::SettleForReceipt(int amount, qint64 purchase_id) {
  WaitForSettlements();
  return SettleReceipt(amount, purchase_id, true);
}

bool CardPurchaseStore::SettleNamed(qint64 id, int amount) {
  WaitForSettlements();
  // by_amount is false, so only the named id can be settled; an id of 0 or below answers false
  // without any query.
  return id > 0 && SettleReceipt(amount, id, false) == id;
}

void CardPurchaseStore::SettleForReceiptLater(int amount, qint64 purchase_id) {
  std::lock_guard<std::mutex> lock(pending_mutex);
  pending.append(PendingSettlement{amount, purchase_id});
  // Started once; the loop runs until stopping, so later hand-offs only queue and notify.
  if (!settler.joinable()) settler = std::thread([this] { SettlementLoop(); });
  pending_cv.notify_all();
}

void CardPurchaseStore::WaitForSettlements() {
  std::unique_lock<std::mutex> lock(pending_mutex);
  // The settler thread emits Changed from SettleReceipt; a slot run there that calls a public
  // method would otherwise wait for its own settlement and never return.
  if (std::this_thread::get_id() == settler.get_id()) return;
  // Returns only when the queue is empty and no settlement is being committed.
  pending_cv.wait(lock, [this] { return pending.isEmpty() && !settling; });
}

void CardPurchaseStore::SettlementLoop() {
  std::unique_ptr<Connection> connection;  // this thread's, kept open between settlements
  std::unique_lock<std::mutex> lock(pending_mutex);
  for (;;) {
    pending_cv.wait(lock, [this] { return stopping || !pending.isEmpty(); });
    // While stopping, items still queued are committed before the loop returns.
    if (pending.isEmpty()) return;  // stopping, and nothing left to commit
    const PendingSettlement next = pending.takeFirst();
    // settling is set before unlocking, so waiters do not take an empty queue as done while this
    // item is being committed.
    settling = true;
    // The lock is released during the commit, so SettleForReceiptLater can queue more without
    // waiting for the disk.
    lock.unlock();
    const qint64 id = SettleReceipt(next.amount, next.purchase_id, true, &connection);
    // A settlement that failed or matched nothing is only logged; the item is not queued again.
    if (id)
      qDebug() << "card purchase" << id << "settled by a fiscal receipt of" << next.amount;
    else
      qDebug() << "fiscal receipt paid by card of" << next.amount << "matches no open card purchase";
    lock.lock();
    settling = false;
    // Wakes the callers of WaitForSettlements blocked on this item.
    pending_cv.notify_all();
  }
}
