/*
 * Keeps a Sync::Storage in one SQLite database: journal rows go in journal_rows, keyed by journal
 * and idx, with seq giving their insertion order, and every other named value goes in sync_values,
 * keyed by object and name. Open must succeed before the other calls. It makes the file
 * owner-only, switches to WAL with full sync, creates both tables and, when the older file store
 * lies beside it, copies that store in through Migrate. Row fields travel as the blobs
 * EncodeFields writes and DecodeFields reads. WriteJournalRows applies removals, then appends,
 * inside one Transaction, so a failed write leaves the table as it was.
 */
#include "hub/hubjournalstore.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include "sync/storage.h"

const char HubJournalStore::kFileName[] = "hubjournal.sqlite";
const char HubJournalStore::kLegacyFileName[] = "hubjournal.dat";

namespace {

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Commits on success, rolls back otherwise.
class Transaction {
 public:
  // started is false when BEGIN fails. The destructor rolls back only a begun transaction whose
  // Commit did not succeed, so every early return inside a write undoes the statements already
  // run.
  explicit Transaction(QSqlDatabase database) : db(database) { started = db.transaction(); }
  ~Transaction() {
    if (started && !done) db.rollback();
  }
  bool Started() const { return started; }
  bool Commit() {
    done = db.commit();
    return done;
  }

 private:
  QSqlDatabase db;
  bool started = false;
  bool done = false;
};

}  // namespace

// Qt keeps connections in one process-wide registry by name, so the UUID stops two stores from
// taking over each other's connection.
HubJournalStore::HubJournalStore()
    : connection_name(QStringLiteral("hubjournal-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

HubJournalStore::~HubJournalStore() {
  Close();
}

bool HubJournalStore::Open(const QString& dir) {
  // Drops any earlier connection of this store, so opening it again, even on another directory,
  // starts from nothing.
  Close();
  const QString path = QDir(dir).filePath(QString::fromLatin1(kFileName));
  {
    // Owner-only before SQLite opens it; its -wal and -shm files take the same permissions.
    QFile file(path);
    // Only an absent file is created, empty, so setPermissions has a file to act on; an existing
    // database keeps its content but still gets owner-only permissions.
    if (!file.exists() && file.open(QIODevice::WriteOnly)) file.close();
    QFile::setPermissions(path, kOwnerOnly);
  }
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_name);
  db.setDatabaseName(path);
  if (!db.open()) {
    last_error = db.lastError().text();
    // The handle is let go before removeDatabase, which expects no copy of the connection to be in
    // use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_name);
    return false;
  }
  // The chain stops at the first failing statement, whose text stays in last_error. IF NOT EXISTS
  // makes reopening an existing database harmless, and UNIQUE (journal, idx) is what lets INSERT
  // OR IGNORE skip a row already stored.
  const bool ok = Exec(QStringLiteral("PRAGMA journal_mode=WAL")) &&
                  Exec(QStringLiteral("PRAGMA synchronous=FULL")) &&
                  Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS journal_rows ("
                                      " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                                      " journal BLOB NOT NULL, idx BLOB NOT NULL, fields BLOB NOT NULL,"
                                      " UNIQUE (journal, idx))")) &&
                  Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS sync_values ("
                                      " object BLOB NOT NULL, name BLOB NOT NULL, value BLOB NOT NULL,"
                                      " PRIMARY KEY (object, name))"));
  if (!ok) {
    Close();
    return false;
  }
  const QString legacy = QDir(dir).filePath(QString::fromLatin1(kLegacyFileName));
  // A failed take-over closes the store, so Open answers false and the older file stays where it
  // is to be tried again on the next Open.
  if (QFile::exists(legacy) && !Migrate(legacy)) {
    Close();
    return false;
  }
  return true;
}

void HubJournalStore::Close() {
  // Does nothing on a store that was never opened or is already closed, as after a failed Open
  // followed by the destructor.
  if (!QSqlDatabase::contains(connection_name)) return;
  {
    // Scoped so this handle is released before removeDatabase runs.
    QSqlDatabase db = QSqlDatabase::database(connection_name, false);
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(connection_name);
}

bool HubJournalStore::IsOpen() const {
  return QSqlDatabase::contains(connection_name) && QSqlDatabase::database(connection_name, false).isOpen();
}

bool HubJournalStore::Exec(const QString& sql) {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  if (!query.exec(sql)) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

bool HubJournalStore::Migrate(const QString& legacy_path) {
  // Everything of the older file goes over in one transaction; only then is the file set aside
  // (kept, renamed). Rows already here (a take-over cut short after its commit) are kept once.
  Sync::QFileStorage legacy(legacy_path);
  QSqlDatabase db = QSqlDatabase::database(connection_name, false);
  Transaction transaction(db);
  if (!transaction.Started()) {
    last_error = db.lastError().text();
    return false;
  }
  QSqlQuery insert_row(db);
  insert_row.prepare(
      QStringLiteral("INSERT OR IGNORE INTO journal_rows (journal, idx, fields) VALUES (?, ?, ?)"));
  QSqlQuery insert_value(db);
  insert_value.prepare(
      QStringLiteral("INSERT OR IGNORE INTO sync_values (object, name, value) VALUES (?, ?, ?)"));
  int rows_taken = 0;
  // The older store maps each object to a map of names to text values; the object name becomes the
  // journal key of its rows.
  for (auto it = legacy.object_param_map.constBegin(); it != legacy.object_param_map.constEnd(); ++it) {
    const QByteArray object = it.key().toLatin1();
    const QVariantMap inner = it.value().toMap();
    for (auto value = inner.constBegin(); value != inner.constEnd(); ++value) {
      const QByteArray name = value.key().toLatin1();
      const QByteArray text = value.value().toString().toLatin1();
      Sync::JournalRowList rows;
      // Only an "unsynced" value whose text parses as rows becomes rows of journal_rows.
      if (name == "unsynced" && Sync::Storage::ParseRowsText(text, rows)) {
        for (const Sync::JournalRowData& row : qAsConst(rows)) {
          insert_row.addBindValue(object);
          insert_row.addBindValue(row.idx);
          insert_row.addBindValue(EncodeFields(row.param_map));
          // Any failed insert returns before Commit, so the Transaction rolls the whole take-over
          // back: all of the older file comes over, or none of it.
          if (!insert_row.exec()) {
            last_error = insert_row.lastError().text();
            return false;
          }
          // Counts every row read, including one that INSERT OR IGNORE skipped because it was
          // already present.
          ++rows_taken;
        }
        continue;
      }
      // Other values, and rows text that cannot be read, are kept as they are.
      insert_value.addBindValue(object);
      insert_value.addBindValue(name);
      insert_value.addBindValue(text);
      if (!insert_value.exec()) {
        last_error = insert_value.lastError().text();
        return false;
      }
    }
  }
  if (!transaction.Commit()) {
    last_error = db.lastError().text();
    return false;
  }
  // Set only after a successful commit, so it stays 0 when the take-over fails.
  migrated_rows = rows_taken;
  const QString kept = legacy_path + QStringLiteral(".migrated");
  // QFile::rename does not overwrite, so an earlier ".migrated" file is removed first. When the
  // rename still fails, the next Open migrates again. OR IGNORE then leaves rows, and values
  // already present, as they are instead of replacing them with the older text.
  QFile::remove(kept);
  if (!QFile::rename(legacy_path, kept))
    qWarning() << "cannot set aside" << legacy_path << "after taking it over";
  return true;
}

QByteArray HubJournalStore::EncodeFields(const Sync::ParamMap& fields) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  // A fixed stream version keeps the blob format independent of the Qt version in use.
  out.setVersion(QDataStream::Qt_4_8);
  out << quint32(fields.size());
  for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) out << it.key() << it.value();
  return bytes;
}

bool HubJournalStore::DecodeFields(const QByteArray& bytes, Sync::ParamMap& fields) {
  fields = Sync::ParamMap();
  QDataStream in(bytes);
  in.setVersion(QDataStream::Qt_4_8);
  quint32 count = 0;
  in >> count;
  // Each field takes at least its two length words.
  if (in.status() != QDataStream::Ok || qint64(count) * 8 > bytes.size()) return false;
  for (quint32 i = 0; i < count; ++i) {
    QByteArray key, value;
    in >> key >> value;
    if (in.status() != QDataStream::Ok) return false;
    fields.Set(key, value);
  }
  // Bytes left over after the last field mean the blob is not what EncodeFields wrote, so it is
  // refused.
  return in.atEnd();
}

bool HubJournalStore::Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  // OR REPLACE overwrites the value already held for the same object and name.
  query.prepare(QStringLiteral("INSERT OR REPLACE INTO sync_values (object, name, value) VALUES (?, ?, ?)"));
  query.addBindValue(object);
  query.addBindValue(name);
  query.addBindValue(value);
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

bool HubJournalStore::Remove(const QByteArray& object, const QByteArray& name) {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral("DELETE FROM sync_values WHERE object = ? AND name = ?"));
  query.addBindValue(object);
  query.addBindValue(name);
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

bool HubJournalStore::Get(const QByteArray& object, const QByteArray& name, QByteArray& value) {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral("SELECT value FROM sync_values WHERE object = ? AND name = ?"));
  query.addBindValue(object);
  query.addBindValue(name);
  // False both when the query fails and when no such value exists; last_error is not set in either
  // case.
  if (!query.exec() || !query.next()) return false;
  value = query.value(0).toByteArray();
  return true;
}

bool HubJournalStore::WriteJournalRows(const QByteArray& journal, const Sync::JournalRowList&,
                                       const Sync::JournalRowList& appended,
                                       const QList<QByteArray>& removed) {
  // With nothing to change, no transaction is begun.
  if (appended.isEmpty() && removed.isEmpty()) return true;
  QSqlDatabase db = QSqlDatabase::database(connection_name, false);
  // A closed store answers false without setting last_error.
  if (!db.isOpen()) return false;
  Transaction transaction(db);
  if (!transaction.Started()) {
    last_error = db.lastError().text();
    return false;
  }
  // Removals run first. An idx that is removed and appended in the same call therefore ends up
  // stored with its new fields. In the other order, the insert would be ignored and the delete
  // would lose the row.
  if (!removed.isEmpty()) {
    QSqlQuery remove(db);
    remove.prepare(QStringLiteral("DELETE FROM journal_rows WHERE journal = ? AND idx = ?"));
    for (const QByteArray& idx : removed) {
      remove.addBindValue(journal);
      remove.addBindValue(idx);
      if (!remove.exec()) {
        last_error = remove.lastError().text();
        return false;
      }
    }
  }
  if (!appended.isEmpty()) {
    QSqlQuery insert(db);
    insert.prepare(
        QStringLiteral("INSERT OR IGNORE INTO journal_rows (journal, idx, fields) VALUES (?, ?, ?)"));
    for (const Sync::JournalRowData& row : appended) {
      insert.addBindValue(journal);
      insert.addBindValue(row.idx);
      insert.addBindValue(EncodeFields(row.param_map));
      if (!insert.exec()) {
        last_error = insert.lastError().text();
        return false;
      }
    }
  }
  // Every failure above returns before this point, leaving the Transaction to roll back, so a call
  // writes all of its changes or none.
  if (!transaction.Commit()) {
    last_error = db.lastError().text();
    return false;
  }
  return true;
}

bool HubJournalStore::ReadJournalRows(const QByteArray& journal, Sync::JournalRowList& rows) {
  rows.clear();
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  // AUTOINCREMENT never reuses a seq, so a row appended later always sorts after the rows already
  // there.
  query.prepare(QStringLiteral("SELECT idx, fields FROM journal_rows WHERE journal = ? ORDER BY seq"));
  query.addBindValue(journal);
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  while (query.next()) {
    Sync::JournalRowData row;
    row.idx = query.value(0).toByteArray();
    if (!DecodeFields(query.value(1).toByteArray(), row.param_map)) {
      // Left in the database for a person to look at; the rest still goes out.
      qWarning() << "unreadable journal row" << journal << row.idx << "left in the store";
      continue;
    }
    rows.append(row);
  }
  // True even when unreadable rows were skipped; the caller gets the rows that decoded.
  return true;
}

QList<QByteArray> HubJournalStore::JournalsWithRows() {
  QList<QByteArray> uids;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  // A failed query gives an empty list, the same answer as a store with no rows, and last_error is
  // not set.
  if (!query.exec(QStringLiteral("SELECT DISTINCT journal FROM journal_rows ORDER BY journal"))) return uids;
  while (query.next()) uids.append(query.value(0).toByteArray());
  return uids;
}
