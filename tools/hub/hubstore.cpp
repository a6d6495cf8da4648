/*
 * Keeps the hub's records in one Qt SQL connection, either an SQLite file or a PostgreSQL
 * database, chosen by the form of the address given to Open(). Open() registers the connection
 * under a name unique to this object, creates or upgrades the tables, and every later method looks
 * that connection up by name and runs bound statements on it. Journal requests and value trees are
 * written together by StoreRequests(), which tries the whole group in one transaction and, if a
 * statement fails, runs it again with a savepoint around each part. Token, approval and tree
 * methods each run a single statement of their own, and Report() reads the stored trees and rows
 * back into terminal tables. Errors are kept in last_error for LastError().
 */
#include "hubstore.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <functional>

#include "hubtext.h"

namespace {

// Serialises the map as one compact JSON object of string values; both QMap and QJsonObject keep
// keys sorted, so equal maps give equal text.
QString FieldsToText(const QMap<QString, QString>& fields) {
  QJsonObject object;
  for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) object.insert(it.key(), it.value());
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Text that is not a JSON object gives an empty map, and a value that is not a JSON string comes
// back as an empty string.
QMap<QString, QString> TextToFields(const QString& text) {
  QMap<QString, QString> fields;
  const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
  for (auto it = object.constBegin(); it != object.constEnd(); ++it)
    fields.insert(it.key(), it.value().toString());
  return fields;
}

QString Pad(const QString& text, int width) {
  return text.leftJustified(width, QLatin1Char(' '));
}

// What a workstation sent is printed to a terminal: control characters are escaped.
QString Printable(const QString& text) {
  return HubText::Printable(text);
}

// Builds a plain table: each column is as wide as its widest cell or header after escaping. For
// example, header {"a","bb"} and one row {"xyz","1"} give widths 3 and 2, the lines "a   | bb" and
// "xyz | 1", and the rule "----+---".
QString Table(const QStringList& header, QList<QStringList> rows) {
  for (QStringList& row : rows)
    for (QString& cell : row) cell = Printable(cell);
  QVector<int> widths(header.size());
  for (int c = 0; c < header.size(); ++c) widths[c] = header.at(c).size();
  for (const QStringList& row : rows)
    for (int c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = qMax(widths[c], row.at(c).size());
  auto line = [&](const QStringList& cells) -> QString {
    QStringList padded;
    // Only as many cells as the header has are printed: extra cells are dropped, and missing ones
    // print as empty padding.
    for (int c = 0; c < header.size(); ++c) padded << Pad(cells.value(c), widths[c]);
    // trimmed() strips the padding after the last column, so no line ends in spaces.
    return padded.join(QStringLiteral(" | ")).trimmed() + QLatin1Char('\n');
  };
  QString out = line(header);
  QStringList rule;
  for (int w : widths) rule << QString(w, QLatin1Char('-'));
  out += rule.join(QStringLiteral("-+-")) + QLatin1Char('\n');
  for (const QStringList& row : rows) out += line(row);
  return out;
}

}  // namespace

// The connection name gets a fresh UUID, so several HubStore objects in one process never share a
// QSqlDatabase registry entry.
HubStore::HubStore()
    : connection_name(QStringLiteral("hubstore-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

HubStore::~HubStore() {
  Close();
}

bool HubStore::IsDatabaseUrl(const QString& database) {
  return database.startsWith(QLatin1String("postgresql://")) ||
         database.startsWith(QLatin1String("postgres://"));
}

QString HubStore::ShownDatabase(const QString& database) {
  if (!IsDatabaseUrl(database)) return database;
  QUrl url(database);
  if (!url.password().isEmpty()) url.setPassword(QStringLiteral("..."));
  QUrlQuery query(url);
  if (query.hasQueryItem(QStringLiteral("password"))) {
    query.removeAllQueryItems(QStringLiteral("password"));
    query.addQueryItem(QStringLiteral("password"), QStringLiteral("..."));
    url.setQuery(query);
  }
  return url.toString();
}

// Close() runs first, so calling Open() again reuses the same connection name without a clash.
// database_name and postgres are set even when the open then fails.
bool HubStore::Open(const QString& database) {
  Close();
  database_name = database;
  postgres = IsDatabaseUrl(database);
  QSqlDatabase db;
  if (postgres) {
    const QUrl url(database);
    if (!url.isValid()) {
      last_error = QStringLiteral("not a database address: ") + ShownDatabase(database);
      return false;
    }
    // addDatabase gives an invalid handle when the QPSQL plugin cannot be loaded; the name is
    // still registered, so it is removed again below.
    db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection_name);
    if (!db.isValid()) {
      last_error = QStringLiteral("no PostgreSQL driver for QtSql (Debian package libqt5sql5-psql)");
      // The local handle is emptied before removeDatabase, because Qt warns about, and keeps, a
      // connection that still has a live handle.
      db = QSqlDatabase();
      QSqlDatabase::removeDatabase(connection_name);
      return false;
    }
    QUrlQuery query(url);
    QString host = url.host();
    // A "host" query item takes precedence over the host in the URL.
    if (query.hasQueryItem(QStringLiteral("host"))) host = query.queryItemValue(QStringLiteral("host"));
    if (!host.isEmpty()) db.setHostName(host);
    if (url.port() > 0) db.setPort(url.port());
    if (!url.userName().isEmpty()) db.setUserName(url.userName());
    if (!url.password().isEmpty()) db.setPassword(url.password());
    // The URL path carries a leading "/", which mid(1) strips; "/hub" names the database "hub".
    db.setDatabaseName(url.path().mid(1));
    // Further libpq settings (sslmode, connect_timeout...); the driver takes them ";"-separated.
    QStringList options;
    // Items are applied in query order after the URL's user and password, so "user" and "password"
    // items override those. Any other item, such as sslmode=require, is passed on as a connect
    // option.
    for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
      if (item.first == QLatin1String("host")) continue;
      if (item.first == QLatin1String("user")) {
        db.setUserName(item.second);
        continue;
      }
      if (item.first == QLatin1String("password")) {
        db.setPassword(item.second);
        continue;
      }
      // The driver splits the option string at ";", so a ";" inside a key or value would split it
      // into settings of its own; such an address is refused.
      if (item.second.contains(QLatin1Char(';')) || item.first.contains(QLatin1Char(';'))) {
        last_error = QStringLiteral("a database setting may not contain \";\"");
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection_name);
        return false;
      }
      options << item.first + QLatin1Char('=') + item.second;
    }
    // For example, "?sslmode=require&connect_timeout=5" becomes
    // "sslmode=require;connect_timeout=5".
    db.setConnectOptions(options.join(QLatin1Char(';')));
  } else {
    {
      // Create the file owner-only before SQLite opens it.
      QFile file(database);
      // Opening write-only creates an empty file only when none exists; an existing file is left
      // intact. Its permissions are narrowed to owner read and write in either case.
      if (!file.exists() && file.open(QIODevice::WriteOnly)) file.close();
      QFile::setPermissions(database, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_name);
    db.setDatabaseName(database);
    // Another connection (the journal writer, a command) may be writing: wait for it.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
  }
  // On a failed open the registered name is removed again, leaving the object as if it had never
  // been opened.
  if (!db.open()) {
    last_error = db.lastError().text();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_name);
    return false;
  }
  // An acknowledged row must survive a power cut: every commit is synced (WAL, full sync).
  bool ok = postgres || (Exec(QStringLiteral("PRAGMA journal_mode=WAL")) &&
                         Exec(QStringLiteral("PRAGMA synchronous=FULL")));
  // Hub processes that start together on one database set it up one after the other.
  if (ok && postgres) ok = Exec(QStringLiteral("SELECT pg_advisory_lock(7125001)"));
  // CreateTables runs only while the advisory lock is held, so two hubs starting together do not
  // create or migrate the tables at once.
  ok = ok && CreateTables();
  // The unlock runs even after a failed CreateTables, so the session lock is not left held before
  // Close.
  if (postgres) Exec(QStringLiteral("SELECT pg_advisory_unlock(7125001)"));
  if (!ok) Close();
  return ok;
}

// PostgreSQL switches synchronous_commit for this session. SQLite goes from FULL to NORMAL, which
// in WAL mode may lose the last commits on a power cut but keeps the file consistent.
bool HubStore::SetSyncedCommits(bool synced) {
  if (!IsOpen()) return false;
  if (postgres)
    return Exec(synced ? QStringLiteral("SET synchronous_commit = on")
                       : QStringLiteral("SET synchronous_commit = off"));
  return Exec(synced ? QStringLiteral("PRAGMA synchronous=FULL")
                     : QStringLiteral("PRAGMA synchronous=NORMAL"));
}

// The tables are created in a chain of &&, which stops at the first failure, leaving that
// statement's error in last_error. journal_rows must exist before its key index is added, and
// tokens before AddApprovals copies from it.
bool HubStore::CreateTables() {
  const QString blob = postgres ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
  const QString key = postgres ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                               : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
  return Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS journal_rows ("
                             " id %1,"
                             " device_uid TEXT NOT NULL, journal_uid TEXT NOT NULL, idx TEXT,"
                             " fields TEXT NOT NULL, received BIGINT NOT NULL)")
                  .arg(key)) &&
         AddJournalRowKey() &&
         Exec(QStringLiteral(
             "CREATE TABLE IF NOT EXISTS journal_filters ("
             " device_uid TEXT NOT NULL, journal_uid TEXT NOT NULL, last_idx_set TEXT NOT NULL,"
             " PRIMARY KEY (device_uid, journal_uid))")) &&
         Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS device_trees ("
                             " device_uid TEXT PRIMARY KEY, tree TEXT NOT NULL, updated BIGINT NOT NULL)")) &&
         Exec(
             QStringLiteral("CREATE TABLE IF NOT EXISTS value_trees ("
                            " device_uid TEXT NOT NULL, tree_uid TEXT NOT NULL, tree TEXT NOT NULL,"
                            " data %1 NOT NULL, updated BIGINT NOT NULL, PRIMARY KEY (device_uid, tree_uid))")
                 .arg(blob)) &&
         Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS tokens ("
                             " device_uid TEXT PRIMARY KEY, salt %1 NOT NULL, hash %1 NOT NULL,"
                             " confirmed INTEGER NOT NULL, created BIGINT NOT NULL)")
                  .arg(blob)) &&
         AddApprovals();
}

// Returns false both when the table is absent and when the lookup fails; only last_error tells
// these apart, so callers clear it first.
bool HubStore::HasTable(const QString& name) const {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(postgres ? QStringLiteral("SELECT 1 FROM information_schema.tables"
                                          " WHERE table_schema = current_schema() AND table_name = ?")
                         : QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
  query.addBindValue(name);
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  return query.next();
}

// Same two-way false as HasTable, checked against the index catalogue of the current schema or of
// the SQLite file.
bool HubStore::HasIndex(const QString& name) const {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(postgres ? QStringLiteral("SELECT 1 FROM pg_indexes WHERE schemaname = current_schema()"
                                          " AND indexname = ?")
                         : QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?"));
  query.addBindValue(name);
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  return query.next();
}

// Prepares the statement on first use and keeps it in the slot. A failed prepare leaves the slot
// empty, so the next call tries again. The returned pointer is owned by the slot and is valid
// until the slot is reset.
QSqlQuery* HubStore::Prepared(std::unique_ptr<QSqlQuery>& slot, const QString& sql) {
  if (!slot) {
    std::unique_ptr<QSqlQuery> query(new QSqlQuery(QSqlDatabase::database(connection_name, false)));
    if (!query->prepare(sql)) {
      last_error = query->lastError().text();
      return nullptr;
    }
    slot = std::move(query);
  }
  return slot.get();
}

// The cached queries belong to this connection, so they are destroyed before the connection is
// removed.
void HubStore::Close() {
  insert_row_query.reset();
  set_filter_query.reset();
  if (!QSqlDatabase::contains(connection_name)) return;
  {
    QSqlDatabase db = QSqlDatabase::database(connection_name, false);
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(connection_name);
}

// contains() is checked first, so an unknown name is never passed to database(). database() with
// false does not try to open the connection.
bool HubStore::IsOpen() const {
  return QSqlDatabase::contains(connection_name) && QSqlDatabase::database(connection_name, false).isOpen();
}

// Runs one statement without bound values; only fixed SQL text is passed here.
bool HubStore::Exec(const QString& sql) {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  if (!query.exec(sql)) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

// Creates the table once. A failed lookup (last_error set) stops here instead of trying a CREATE
// that would fail on an existing table.
bool HubStore::AddApprovals() {
  last_error.clear();
  if (HasTable(QStringLiteral("approvals"))) return true;
  if (!last_error.isEmpty()) return false;
  // Only at creation, every device with a confirmed token is copied in as approved, with the
  // token's creation time as first_seen.
  return Exec(QStringLiteral(
             "CREATE TABLE approvals ("
             " device_uid TEXT PRIMARY KEY, approved INTEGER NOT NULL, first_seen BIGINT NOT NULL)")) &&
         Exec(QStringLiteral("INSERT INTO approvals (device_uid, approved, first_seen)"
                             " SELECT device_uid, 1, created FROM tokens WHERE confirmed = 1"
                             " ON CONFLICT DO NOTHING"));
}

// A device with no approvals row, and one still pending (approved = 0), both count as not
// approved.
bool HubStore::IsApproved(const QString& device_uid) const {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral("SELECT approved FROM approvals WHERE device_uid = ?"));
  query.addBindValue(device_uid);
  return query.exec() && query.next() && query.value(0).toInt() != 0;
}

bool HubStore::AddPending(const QString& device_uid) {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  // DO NOTHING keeps an existing row as it is, so an approved device is never put back to pending
  // and first_seen stays the first request's time.
  query.prepare(
      QStringLiteral("INSERT INTO approvals (device_uid, approved, first_seen) VALUES (?, 0, ?)"
                     " ON CONFLICT DO NOTHING"));
  query.addBindValue(device_uid);
  query.addBindValue(QDateTime::currentSecsSinceEpoch());
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

bool HubStore::Approve(const QString& device_uid) {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  // The upsert turns a pending row into approved while keeping its first_seen; a device never seen
  // before gets a new approved row stamped now.
  query.prepare(
      QStringLiteral("INSERT INTO approvals (device_uid, approved, first_seen) VALUES (?, 1, ?)"
                     " ON CONFLICT (device_uid) DO UPDATE SET approved = 1"));
  query.addBindValue(device_uid);
  query.addBindValue(QDateTime::currentSecsSinceEpoch());
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

// True only for a row with approved = 0; a device with no row is neither pending nor approved.
bool HubStore::IsPending(const QString& device_uid) const {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral("SELECT approved FROM approvals WHERE device_uid = ?"));
  query.addBindValue(device_uid);
  return query.exec() && query.next() && query.value(0).toInt() == 0;
}

// A failed query counts as no pending devices.
int HubStore::PendingCount() const {
  if (!IsOpen()) return 0;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM approvals WHERE approved = 0")) || !query.next())
    return 0;
  return query.value(0).toInt();
}

QStringList HubStore::PendingDevices() const {
  QStringList uids;
  if (!IsOpen()) return uids;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  // Oldest first; devices first seen in the same second are ordered by uid.
  if (!query.exec(QStringLiteral(
          "SELECT device_uid FROM approvals WHERE approved = 0 ORDER BY first_seen, device_uid")))
    return uids;
  while (query.next()) uids << query.value(0).toString();
  return uids;
}

bool HubStore::AddJournalRowKey() {
  // A row is known by its workstation, journal and index. Files written before this key existed
  // may hold two different rows under one index (those were told apart by their fields): the
  // later ones get "#<row id>" appended to the index, so that no row is lost and the key holds.
  // Rows without an index (NULL) never conflict.
  QSqlDatabase db = QSqlDatabase::database(connection_name, false);
  last_error.clear();
  if (HasIndex(QStringLiteral("journal_rows_key"))) return true;
  if (!last_error.isEmpty()) return false;
  if (!db.transaction()) {
    last_error = db.lastError().text();
    return false;
  }
  // For example, rows 3, 7 and 9 that all share device, journal and idx "5" keep "5", "5#7" and
  // "5#9": MIN(id) keeps the first one, which is the one that keeps its index.
  const bool ok =
      Exec(QStringLiteral(
          "UPDATE journal_rows SET idx = idx || '#' || CAST(id AS TEXT) WHERE idx IS NOT NULL AND id NOT IN"
          " (SELECT MIN(id) FROM journal_rows WHERE idx IS NOT NULL"
          " GROUP BY device_uid, journal_uid, idx)")) &&
      Exec(QStringLiteral(
          "CREATE UNIQUE INDEX journal_rows_key ON journal_rows (device_uid, journal_uid, idx)"));
  // The renaming and the index are one transaction, so a failed CREATE INDEX also undoes the
  // renamed indexes.
  if (!ok) {
    db.rollback();
    return false;
  }
  if (!db.commit()) {
    last_error = db.lastError().text();
    return false;
  }
  return true;
}

bool HubStore::AddJournalRow(const QString& device_uid, const QString& journal_uid, const QString& idx,
                             const QMap<QString, QString>& fields, bool* inserted) {
  if (inserted) *inserted = false;
  if (!IsOpen()) return false;
  // ON CONFLICT without a target applies to the journal_rows_key unique index, so a resent row is
  // skipped rather than raising an error.
  QSqlQuery* query =
      Prepared(insert_row_query,
               QStringLiteral("INSERT INTO journal_rows (device_uid, journal_uid, idx, fields, received)"
                              " VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"));
  if (!query) return false;
  query->addBindValue(device_uid);
  query->addBindValue(journal_uid);
  // Without an index the row cannot be told from an equal later one: NULL never conflicts.
  query->addBindValue(idx.isEmpty() ? QVariant(QVariant::String) : QVariant(idx));
  // Fields are stored as JSON text; GetJournalRows reads them back with TextToFields.
  query->addBindValue(FieldsToText(fields));
  query->addBindValue(QDateTime::currentSecsSinceEpoch());
  if (!query->exec()) {
    last_error = query->lastError().text();
    // A statement that failed may have left the prepared one unusable: prepare it anew.
    insert_row_query.reset();
    return false;
  }
  // No row affected means the conflict clause skipped the row, so it counts as a resend.
  if (inserted) *inserted = query->numRowsAffected() > 0;
  // finish() drops the result set, so the cached statement can be bound and run again for the next
  // row.
  query->finish();
  return true;
}

// Refuses to start if the connection already has an open transaction, since db.transaction() then
// fails. On any failure *inserted stays empty.
bool HubStore::AddJournalRows(const QList<JournalRow>& rows, QList<bool>* inserted) {
  if (inserted) inserted->clear();
  if (!IsOpen()) return false;
  QSqlDatabase db = QSqlDatabase::database(connection_name, false);
  if (!db.transaction()) {
    last_error = db.lastError().text();
    return false;
  }
  // The flags are collected locally and handed out only after the commit, so a caller never sees
  // flags for rows that were rolled back.
  QList<bool> added;
  for (const JournalRow& row : rows) {
    bool is_new = false;
    if (!AddJournalRow(row.device_uid, row.journal_uid, row.idx, row.fields, &is_new)) {
      db.rollback();
      return false;
    }
    added << is_new;
  }
  if (!db.commit()) {
    last_error = db.lastError().text();
    db.rollback();
    return false;
  }
  if (inserted) *inserted = added;
  return true;
}

// Runs inside the caller's transaction or savepoint and starts none itself. The rows take the
// request's device and journal, not their own.
bool HubStore::StoreRequest(JournalRequest& request) {
  QSqlDatabase db = QSqlDatabase::database(connection_name, false);
  request.inserted.clear();
  QList<bool> added;
  QStringList idx_set;
  for (const JournalRow& row : request.rows) {
    bool is_new = false;
    if (!AddJournalRow(request.device_uid, request.journal_uid, row.idx, row.fields, &is_new)) return false;
    added << is_new;
    // Rows without an index are listed too. For example, indexes "4", "" and "5" are stored as
    // "4,,5", and LastIdxSet reads that back as ["4", "5"].
    idx_set << row.idx;
  }
  // The journal's last index set is replaced only after every row was written; a failure here
  // fails the whole request.
  if (!SetLastIdxSet(request.device_uid, request.journal_uid, idx_set)) return false;
  request.inserted = added;
  return true;
}

bool HubStore::StoreRequests(QList<JournalRequest>& requests, const QList<ValueTree>& trees,
                             bool fail_commit) {
  if (!IsOpen()) {
    for (JournalRequest& request : requests) {
      request.stored = false;
      request.inserted.clear();
    }
    return false;
  }
  // The whole group in one go first. Should a statement fail, the group is done again with each
  // request (and tree) under a savepoint of its own, so that one that cannot be stored does not
  // hold up the others (on PostgreSQL a failed statement spoils the whole transaction).
  const int first = StoreGroup(requests, trees, false, fail_commit);
  // 1 or 0 is a final answer from the one-transaction attempt; only -1 (a statement failed) leads
  // to the isolated run, which itself returns only 1 or 0.
  if (first >= 0) return first == 1;
  return StoreGroup(requests, trees, true, fail_commit) == 1;
}

// For example, three requests where the second fails to insert: the plain run returns -1 and rolls
// back. The isolated run keeps the first and third, rolls the second back to its savepoint,
// commits, and sets stored to true, false, true.
int HubStore::StoreGroup(QList<JournalRequest>& requests, const QList<ValueTree>& trees, bool isolate,
                         bool fail_commit) {
  // The outcome fields are reset first, so any early return leaves every request marked not
  // stored.
  for (JournalRequest& request : requests) {
    request.stored = false;
    request.inserted.clear();
  }
  QSqlDatabase db = QSqlDatabase::database(connection_name, false);
  if (!db.transaction()) {
    last_error = db.lastError().text();
    return 0;
  }
  // Rolls the whole transaction back and clears all inserted flags, keeping the error that caused
  // it in last_error.
  auto abandon = [&](int result) {
    const QString error = last_error;
    db.rollback();
    last_error = error;
    for (JournalRequest& request : requests) request.inserted.clear();
    return result;
  };
  // Runs one step; in isolation under a savepoint, so that its failure undoes only itself.
  // Returns 1 when it worked, 0 when it failed alone, -1 when the group must be given up.
  auto step = [&](const std::function<bool()>& work) {
    // Every step reuses the savepoint name "request". The savepoint is released after each step,
    // so they never nest.
    if (isolate && !Exec(QStringLiteral("SAVEPOINT request"))) return -1;
    const bool ok = work();
    if (!isolate) return ok ? 1 : -1;
    if (!ok) {
      const QString error = last_error;
      // ROLLBACK TO keeps the savepoint in place, so the RELEASE below is still needed after a
      // failure. The step's own error is put back into last_error afterwards.
      if (!Exec(QStringLiteral("ROLLBACK TO SAVEPOINT request"))) return -1;
      last_error = error;
    }
    if (!Exec(QStringLiteral("RELEASE SAVEPOINT request"))) return -1;
    return ok ? 1 : 0;
  };
  QList<bool> kept;
  for (JournalRequest& request : requests) {
    const int result = step([&]() { return StoreRequest(request); });
    // Without isolation a failed step is passed on as -1, asking for the isolated retry. With
    // isolation, only a failing SAVEPOINT, ROLLBACK TO or RELEASE gets here, and it ends the group
    // with nothing stored.
    if (result < 0) return abandon(isolate ? 0 : -1);
    // A request dropped alone reports no inserted rows, since its writes were undone.
    if (result == 0) request.inserted.clear();
    kept << (result == 1);
  }
  for (const ValueTree& tree : trees) {
    const int result = step([&]() { return WriteValueTree(tree); });
    if (result < 0) return abandon(isolate ? 0 : -1);
    // A status tree is not worth the journal rows of a whole group: it comes again.
    if (result == 0)
      qWarning().noquote() << "hub: cannot store the tree" << HubText::Printable(tree.tree_uid) << "of"
                           << HubText::Printable(tree.device_uid) << last_error;
  }
  // Goes the same way as a failed commit: everything is rolled back and 0 is returned.
  if (fail_commit) {
    last_error = QStringLiteral("commit refused (fault injected)");
    return abandon(0);
  }
  if (!db.commit()) {
    last_error = db.lastError().text();
    return abandon(0);
  }
  // stored is set only now, after the commit, from the results kept for each request.
  for (int i = 0; i < requests.size(); ++i) requests[i].stored = kept.at(i);
  return 1;
}

QStringList HubStore::LastIdxSet(const QString& device_uid, const QString& journal_uid) const {
  if (!IsOpen()) return {};
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(
      QStringLiteral("SELECT last_idx_set FROM journal_filters WHERE device_uid = ? AND journal_uid = ?"));
  query.addBindValue(device_uid);
  query.addBindValue(journal_uid);
  if (!query.exec() || !query.next()) return {};
  // No row, a failed query, or a stored empty string all give an empty list.
  return query.value(0).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
}

bool HubStore::SetLastIdxSet(const QString& device_uid, const QString& journal_uid,
                             const QStringList& idx_set, bool keep_existing) {
  if (!IsOpen()) return false;
  // With keep_existing, a one-off statement is prepared and freed on return; it writes only when
  // the journal has no row yet. The replacing upsert is the one cached for the journal path.
  std::unique_ptr<QSqlQuery> once;
  QSqlQuery* query =
      keep_existing
          ? Prepared(once,
                     QStringLiteral("INSERT INTO journal_filters (device_uid, journal_uid, last_idx_set)"
                                    " VALUES (?, ?, ?) ON CONFLICT DO NOTHING"))
          : Prepared(set_filter_query,
                     QStringLiteral("INSERT INTO journal_filters (device_uid, journal_uid, last_idx_set)"
                                    " VALUES (?, ?, ?) ON CONFLICT (device_uid, journal_uid)"
                                    " DO UPDATE SET last_idx_set = excluded.last_idx_set"));
  if (!query) return false;
  query->addBindValue(device_uid);
  query->addBindValue(journal_uid);
  // Indexes are joined with commas into one column, the form LastIdxSet splits.
  query->addBindValue(idx_set.join(QLatin1Char(',')));
  if (!query->exec()) {
    last_error = query->lastError().text();
    set_filter_query.reset();
    return false;
  }
  query->finish();
  return true;
}

QStringList HubStore::KnownDevices() const {
  QStringList uids;
  if (!IsOpen()) return uids;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  // UNION removes duplicates across the four tables; there is no ORDER BY, so the order is
  // whatever the database returns.
  if (!query.exec(QStringLiteral("SELECT device_uid FROM tokens UNION SELECT device_uid FROM approvals"
                                 " UNION SELECT DISTINCT device_uid FROM journal_rows"
                                 " UNION SELECT device_uid FROM device_trees")))
    return uids;
  while (query.next()) uids << query.value(0).toString();
  return uids;
}

// Does not check IsOpen(), because StoreGroup calls it inside its transaction. An updated value of
// 0 is replaced by the current time.
bool HubStore::WriteValueTree(const ValueTree& tree) {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(
      QStringLiteral("INSERT INTO value_trees (device_uid, tree_uid, tree, data, updated)"
                     " VALUES (?, ?, ?, ?, ?) ON CONFLICT (device_uid, tree_uid) DO UPDATE SET"
                     " tree = excluded.tree, data = excluded.data, updated = excluded.updated"));
  query.addBindValue(tree.device_uid);
  query.addBindValue(tree.tree_uid);
  query.addBindValue(tree.text);
  query.addBindValue(tree.data);
  query.addBindValue(tree.updated ? tree.updated : QDateTime::currentSecsSinceEpoch());
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  // The report's table of "devices" trees stays as it was.
  if (tree.tree_uid == QLatin1String("devices")) {
    QSqlQuery devices(QSqlDatabase::database(connection_name, false));
    devices.prepare(
        QStringLiteral("INSERT INTO device_trees (device_uid, tree, updated) VALUES (?, ?, ?)"
                       " ON CONFLICT (device_uid) DO UPDATE SET tree = excluded.tree,"
                       " updated = excluded.updated"));
    devices.addBindValue(tree.device_uid);
    devices.addBindValue(tree.text);
    devices.addBindValue(tree.updated ? tree.updated : QDateTime::currentSecsSinceEpoch());
    if (!devices.exec()) {
      last_error = devices.lastError().text();
      return false;
    }
  }
  return true;
}

// The public form of WriteValueTree, guarded by IsOpen() and not wrapped in a transaction.
bool HubStore::SetValueTree(const ValueTree& tree) {
  return IsOpen() && WriteValueTree(tree);
}

// A null tree pointer only tests whether the tree is stored.
bool HubStore::GetValueTree(const QString& device_uid, const QString& tree_uid, ValueTree* tree) const {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(
      QStringLiteral("SELECT tree, data, updated FROM value_trees WHERE device_uid = ? AND tree_uid = ?"));
  query.addBindValue(device_uid);
  query.addBindValue(tree_uid);
  if (!query.exec() || !query.next()) return false;
  if (tree)
    *tree = ValueTree{device_uid, tree_uid, query.value(0).toString(), query.value(1).toByteArray(),
                      query.value(2).toLongLong()};
  return true;
}

QList<HubStore::JournalRow> HubStore::GetJournalRows(const QString& device_uid,
                                                     const QString& journal_uid) const {
  QList<JournalRow> rows;
  if (!IsOpen()) return rows;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  // An empty filter matches every row. Each filter is bound twice because the placeholders are
  // positional. Rows come in id order, which is insertion order.
  query.prepare(
      QStringLiteral("SELECT device_uid, journal_uid, idx, fields, received FROM journal_rows"
                     " WHERE (? = '' OR device_uid = ?) AND (? = '' OR journal_uid = ?) ORDER BY id"));
  // A null QString would bind as SQL NULL, and "NULL = ''" is never true, so that filter would
  // match no row; null is turned into an empty string.
  const QString d = device_uid.isNull() ? QStringLiteral("") : device_uid;
  const QString j = journal_uid.isNull() ? QStringLiteral("") : journal_uid;
  query.addBindValue(d);
  query.addBindValue(d);
  query.addBindValue(j);
  query.addBindValue(j);
  if (!query.exec()) {
    last_error = query.lastError().text();
    return rows;
  }
  while (query.next()) {
    JournalRow row;
    row.device_uid = query.value(0).toString();
    row.journal_uid = query.value(1).toString();
    row.idx = query.value(2).toString();
    row.fields = TextToFields(query.value(3).toString());
    row.received = query.value(4).toLongLong();
    rows << row;
  }
  return rows;
}

// Replaces the device's tree and stamps it with the current time rather than any time the caller
// holds.
bool HubStore::SetDeviceTree(const QString& device_uid, const QString& tree) {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral(
      "INSERT INTO device_trees (device_uid, tree, updated) VALUES (?, ?, ?)"
      " ON CONFLICT (device_uid) DO UPDATE SET tree = excluded.tree, updated = excluded.updated"));
  query.addBindValue(device_uid);
  query.addBindValue(tree);
  query.addBindValue(QDateTime::currentSecsSinceEpoch());
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

// Sorted by device uid, the order Report() prints them in.
QList<HubStore::DeviceTree> HubStore::GetDeviceTrees() const {
  QList<DeviceTree> trees;
  if (!IsOpen()) return trees;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  if (!query.exec(QStringLiteral("SELECT device_uid, tree, updated FROM device_trees ORDER BY device_uid"))) {
    last_error = query.lastError().text();
    return trees;
  }
  while (query.next())
    trees << DeviceTree{query.value(0).toString(), query.value(1).toString(), query.value(2).toLongLong()};
  return trees;
}

// SHA-256 over the salt followed by the token, giving 32 bytes.
QByteArray HubStore::HashToken(const QByteArray& salt, const QByteArray& token) {
  return QCryptographicHash::hash(salt + token, QCryptographicHash::Sha256);
}

// A device with no token row, or a failed query, is reported as unknown; an empty token is a
// mismatch without hashing.
HubStore::TokenCheck HubStore::CheckToken(const QString& device_uid, const QByteArray& token) const {
  if (!IsOpen()) return TOKEN_UNKNOWN_DEVICE;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral("SELECT salt, hash FROM tokens WHERE device_uid = ?"));
  query.addBindValue(device_uid);
  if (!query.exec() || !query.next()) return TOKEN_UNKNOWN_DEVICE;
  const QByteArray salt = query.value(0).toByteArray();
  const QByteArray hash = query.value(1).toByteArray();
  if (token.isEmpty()) return TOKEN_MISMATCH;
  // Compare without an early exit.
  const QByteArray given = HashToken(salt, token);
  if (given.size() != hash.size()) return TOKEN_MISMATCH;
  // Every byte is XOR-ed and OR-ed into diff, so the loop runs over the whole hash whatever the
  // first difference is.
  unsigned char diff = 0;
  for (int i = 0; i < hash.size(); ++i) diff |= static_cast<unsigned char>(given.at(i) ^ hash.at(i));
  return diff == 0 ? TOKEN_MATCH : TOKEN_MISMATCH;
}

bool HubStore::IsTokenConfirmed(const QString& device_uid) const {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral("SELECT confirmed FROM tokens WHERE device_uid = ?"));
  query.addBindValue(device_uid);
  return query.exec() && query.next() && query.value(0).toInt() != 0;
}

// Stores a fresh salt and the hash of salt and token, never the token itself. Replacing a token
// sets confirmed back to 0 and renews created.
bool HubStore::SetToken(const QString& device_uid, const QByteArray& token) {
  if (!IsOpen()) return false;
  QByteArray salt(16, '\0');
  // 16 bytes are filled as four 32-bit words from the system generator.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), salt.size() / 4);
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(
      QStringLiteral("INSERT INTO tokens (device_uid, salt, hash, confirmed, created) VALUES (?, ?, ?, 0, ?)"
                     " ON CONFLICT (device_uid) DO UPDATE SET salt = excluded.salt, hash = excluded.hash,"
                     " confirmed = 0, created = excluded.created"));
  query.addBindValue(device_uid);
  query.addBindValue(salt);
  query.addBindValue(HashToken(salt, token));
  query.addBindValue(QDateTime::currentSecsSinceEpoch());
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

bool HubStore::ConfirmToken(const QString& device_uid) {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  // Every reconnection confirms again: only a change is written.
  query.prepare(QStringLiteral("UPDATE tokens SET confirmed = 1 WHERE device_uid = ? AND confirmed = 0"));
  query.addBindValue(device_uid);
  // Succeeds even when no row changed, whether the device has no token or it was already
  // confirmed.
  return query.exec();
}

bool HubStore::RemoveToken(const QString& device_uid) {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral("DELETE FROM tokens WHERE device_uid = ?"));
  query.addBindValue(device_uid);
  // The return value tells only whether a token row was deleted. The approval is deleted whatever
  // that result, and its own outcome is not reported.
  const bool removed = query.exec() && query.numRowsAffected() > 0;
  // Enrolling again takes a new approval: whoever presents the uid next is not trusted blindly.
  QSqlQuery approval(QSqlDatabase::database(connection_name, false));
  approval.prepare(QStringLiteral("DELETE FROM approvals WHERE device_uid = ?"));
  approval.addBindValue(device_uid);
  approval.exec();
  return removed;
}

// Two tables: the latest "devices" tree of each workstation, one line per tree line, and every
// journal row in insertion order.
QString HubStore::Report() const {
  QString out;
  QList<QStringList> rows;
  for (const DeviceTree& tree : GetDeviceTrees()) {
    const QStringList lines = tree.tree.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString when =
        QDateTime::fromSecsSinceEpoch(tree.updated).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    for (int i = 0; i < lines.size(); ++i)
      rows << QStringList{i == 0 ? tree.device_uid : QString(), i == 0 ? when : QString(), lines.at(i)};
  }
  out += QStringLiteral("Workstations (latest \"devices\" tree)\n");
  out += Table({QStringLiteral("device_uid"), QStringLiteral("updated"), QStringLiteral("tree")}, rows);

  rows.clear();
  for (const JournalRow& row : GetJournalRows()) {
    QStringList fields;
    // Fields print as key=value pairs separated by spaces, in QMap key order.
    for (auto it = row.fields.constBegin(); it != row.fields.constEnd(); ++it)
      fields << it.key() + QLatin1Char('=') + it.value();
    rows << QStringList{
        row.device_uid, row.journal_uid, row.idx,
        QDateTime::fromSecsSinceEpoch(row.received).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")),
        fields.join(QLatin1Char(' '))};
  }
  out += QStringLiteral("\nJournal rows\n");
  out += Table({QStringLiteral("device_uid"), QStringLiteral("journal"), QStringLiteral("idx"),
                QStringLiteral("received"), QStringLiteral("fields")},
               rows);
  return out;
}
