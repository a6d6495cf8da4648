#include "hubstore.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>

#include "hubtext.h"

namespace {

QString FieldsToText(const QMap<QString, QString>& fields) {
  QJsonObject object;
  for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) object.insert(it.key(), it.value());
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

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

QString Table(const QStringList& header, QList<QStringList> rows) {
  for (QStringList& row : rows)
    for (QString& cell : row) cell = Printable(cell);
  QVector<int> widths(header.size());
  for (int c = 0; c < header.size(); ++c) widths[c] = header.at(c).size();
  for (const QStringList& row : rows)
    for (int c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = qMax(widths[c], row.at(c).size());
  auto line = [&](const QStringList& cells) -> QString {
    QStringList padded;
    for (int c = 0; c < header.size(); ++c) padded << Pad(cells.value(c), widths[c]);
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

HubStore::HubStore()
    : connection_name(QStringLiteral("hubstore-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

HubStore::~HubStore() {
  Close();
}

bool HubStore::Open(const QString& path) {
  Close();
  {
    // Create the file owner-only before SQLite opens it.
    QFile file(path);
    if (!file.exists() && file.open(QIODevice::WriteOnly)) file.close();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_name);
  db.setDatabaseName(path);
  if (!db.open()) {
    last_error = db.lastError().text();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_name);
    return false;
  }
  const bool ok =
      Exec(QStringLiteral("PRAGMA journal_mode=WAL")) && Exec(QStringLiteral("PRAGMA synchronous=NORMAL")) &&
      Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS journal_rows ("
                          " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                          " device_uid TEXT NOT NULL, journal_uid TEXT NOT NULL, idx TEXT,"
                          " fields TEXT NOT NULL, received INTEGER NOT NULL)")) &&
      AddJournalRowKey() &&
      Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS device_trees ("
                          " device_uid TEXT PRIMARY KEY, tree TEXT NOT NULL, updated INTEGER NOT NULL)")) &&
      Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS tokens ("
                          " device_uid TEXT PRIMARY KEY, salt BLOB NOT NULL, hash BLOB NOT NULL,"
                          " confirmed INTEGER NOT NULL, created INTEGER NOT NULL)")) &&
      AddApprovals();
  if (!ok) Close();
  return ok;
}

void HubStore::Close() {
  if (!QSqlDatabase::contains(connection_name)) return;
  {
    QSqlDatabase db = QSqlDatabase::database(connection_name, false);
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(connection_name);
}

bool HubStore::IsOpen() const {
  return QSqlDatabase::contains(connection_name) && QSqlDatabase::database(connection_name, false).isOpen();
}

bool HubStore::Exec(const QString& sql) {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  if (!query.exec(sql)) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

bool HubStore::AddApprovals() {
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  if (!query.exec(
          QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'approvals'"))) {
    last_error = query.lastError().text();
    return false;
  }
  if (query.next()) return true;
  return Exec(QStringLiteral(
             "CREATE TABLE approvals ("
             " device_uid TEXT PRIMARY KEY, approved INTEGER NOT NULL, first_seen INTEGER NOT NULL)")) &&
         Exec(QStringLiteral("INSERT OR IGNORE INTO approvals (device_uid, approved, first_seen)"
                             " SELECT device_uid, 1, created FROM tokens WHERE confirmed = 1"));
}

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
  query.prepare(
      QStringLiteral("INSERT OR IGNORE INTO approvals (device_uid, approved, first_seen) VALUES (?, 0, ?)"));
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

bool HubStore::IsPending(const QString& device_uid) const {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral("SELECT approved FROM approvals WHERE device_uid = ?"));
  query.addBindValue(device_uid);
  return query.exec() && query.next() && query.value(0).toInt() == 0;
}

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
  QSqlQuery query(db);
  if (!query.exec(
          QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'journal_rows_key'"))) {
    last_error = query.lastError().text();
    return false;
  }
  if (query.next()) return true;
  query.finish();
  if (!db.transaction()) {
    last_error = db.lastError().text();
    return false;
  }
  const bool ok =
      Exec(QStringLiteral("UPDATE journal_rows SET idx = idx || '#' || id WHERE idx IS NOT NULL AND id NOT IN"
                          " (SELECT MIN(id) FROM journal_rows WHERE idx IS NOT NULL"
                          " GROUP BY device_uid, journal_uid, idx)")) &&
      Exec(QStringLiteral(
          "CREATE UNIQUE INDEX journal_rows_key ON journal_rows (device_uid, journal_uid, idx)"));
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
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(
      QStringLiteral("INSERT OR IGNORE INTO journal_rows (device_uid, journal_uid, idx, fields, received)"
                     " VALUES (?, ?, ?, ?, ?)"));
  query.addBindValue(device_uid);
  query.addBindValue(journal_uid);
  // Without an index the row cannot be told from an equal later one: NULL never conflicts.
  query.addBindValue(idx.isEmpty() ? QVariant(QVariant::String) : QVariant(idx));
  query.addBindValue(FieldsToText(fields));
  query.addBindValue(QDateTime::currentSecsSinceEpoch());
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  if (inserted) *inserted = query.numRowsAffected() > 0;
  return true;
}

bool HubStore::AddJournalRows(const QList<JournalRow>& rows, QList<bool>* inserted) {
  if (inserted) inserted->clear();
  if (!IsOpen()) return false;
  QSqlDatabase db = QSqlDatabase::database(connection_name, false);
  if (!db.transaction()) {
    last_error = db.lastError().text();
    return false;
  }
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

QList<HubStore::JournalRow> HubStore::GetJournalRows(const QString& device_uid,
                                                     const QString& journal_uid) const {
  QList<JournalRow> rows;
  if (!IsOpen()) return rows;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(
      QStringLiteral("SELECT device_uid, journal_uid, idx, fields, received FROM journal_rows"
                     " WHERE (? = '' OR device_uid = ?) AND (? = '' OR journal_uid = ?) ORDER BY id"));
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

bool HubStore::SetDeviceTree(const QString& device_uid, const QString& tree) {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(
      QStringLiteral("INSERT OR REPLACE INTO device_trees (device_uid, tree, updated) VALUES (?, ?, ?)"));
  query.addBindValue(device_uid);
  query.addBindValue(tree);
  query.addBindValue(QDateTime::currentSecsSinceEpoch());
  if (!query.exec()) {
    last_error = query.lastError().text();
    return false;
  }
  return true;
}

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

QByteArray HubStore::HashToken(const QByteArray& salt, const QByteArray& token) {
  return QCryptographicHash::hash(salt + token, QCryptographicHash::Sha256);
}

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

bool HubStore::SetToken(const QString& device_uid, const QByteArray& token) {
  if (!IsOpen()) return false;
  QByteArray salt(16, '\0');
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), salt.size() / 4);
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(
      QStringLiteral("INSERT OR REPLACE INTO tokens (device_uid, salt, hash, confirmed, created)"
                     " VALUES (?, ?, ?, 0, ?)"));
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
  query.prepare(QStringLiteral("UPDATE tokens SET confirmed = 1 WHERE device_uid = ?"));
  query.addBindValue(device_uid);
  return query.exec();
}

bool HubStore::RemoveToken(const QString& device_uid) {
  if (!IsOpen()) return false;
  QSqlQuery query(QSqlDatabase::database(connection_name, false));
  query.prepare(QStringLiteral("DELETE FROM tokens WHERE device_uid = ?"));
  query.addBindValue(device_uid);
  const bool removed = query.exec() && query.numRowsAffected() > 0;
  // Enrolling again takes a new approval: whoever presents the uid next is not trusted blindly.
  QSqlQuery approval(QSqlDatabase::database(connection_name, false));
  approval.prepare(QStringLiteral("DELETE FROM approvals WHERE device_uid = ?"));
  approval.addBindValue(device_uid);
  approval.exec();
  return removed;
}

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
