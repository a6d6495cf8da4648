#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class QSqlQuery;

// The hub's records in one database, an SQLite file or a PostgreSQL database: journal rows that
// workstations sent (each kept once) with each journal's last received index set, the latest
// value trees of every workstation, the approved tokens (as hashes only), approvals and the
// workstations waiting for one. Every statement uses bound parameters. One object is one
// database connection, for the thread that opened it.
class HubStore {
 public:
  struct JournalRow {
    QString device_uid;
    QString journal_uid;
    QString idx;
    QMap<QString, QString> fields;
    qint64 received = 0;  // seconds since the epoch
  };
  struct DeviceTree {
    QString device_uid;
    QString tree;  // indented text form of the tree
    qint64 updated = 0;
  };
  enum TokenCheck { TOKEN_UNKNOWN_DEVICE, TOKEN_MATCH, TOKEN_MISMATCH };
  // One received journal request: its rows, and what became of them once stored.
  struct JournalRequest {
    QString device_uid;
    QString journal_uid;
    QList<JournalRow> rows;  // device and journal of a row are those of the request
    bool stored = false;
    QList<bool> inserted;  // per row: new (else stored before)
  };
  // A value tree of a workstation: its text form (as the report shows it) and its exact form.
  struct ValueTree {
    QString device_uid;
    QString tree_uid;
    QString text;
    QByteArray data;
    qint64 updated = 0;
  };

  HubStore();
  ~HubStore();
  HubStore(const HubStore&) = delete;
  HubStore& operator=(const HubStore&) = delete;

  // Opens the database: "postgresql://[user[:password]@][host][:port]/dbname[?key=value...]"
  // (a "host" item naming a directory reaches a server on a local socket), else an SQLite file,
  // created when needed and readable by the owner only. Creates or brings up the tables.
  bool Open(const QString& database);
  static bool IsDatabaseUrl(const QString& database);
  // The database as Open() was given it, and how it may be shown (without a password).
  QString Database() const { return database_name; }
  static QString ShownDatabase(const QString& database);
  bool IsPostgres() const { return postgres; }
  // Whether a commit waits until it is on disk (the default). A connection that only keeps what
  // can be had again (tokens handed out, approvals of --auto-approve, the pending list) may say
  // no: a power cut can take its last commits, never half of one.
  bool SetSyncedCommits(bool synced);
  void Close();
  bool IsOpen() const;
  QString LastError() const { return last_error; }

  // Inserts the row unless a row with the same device, journal and index is already stored (a
  // resend); rows without an index are always inserted. Returns false only on a database error;
  // *inserted tells whether it was new.
  bool AddJournalRow(const QString& device_uid, const QString& journal_uid, const QString& idx,
                     const QMap<QString, QString>& fields, bool* inserted = nullptr);
  // Many rows in one transaction: all are stored or none. *inserted tells, per row, whether it
  // was new.
  bool AddJournalRows(const QList<JournalRow>& rows, QList<bool>* inserted = nullptr);
  QList<JournalRow> GetJournalRows(const QString& device_uid = QString(),
                                   const QString& journal_uid = QString()) const;

  // Stores the requests in one transaction, each with its journal's last index set (the
  // request's indexes). A request whose statements fail is left out (stored stays false) and the
  // others go on; when the commit fails none is stored. Returns whether the commit worked.
  // Trees are written in the same transaction. fail_commit rolls back instead of committing (a
  // failed commit, for tests).
  bool StoreRequests(QList<JournalRequest>& requests, const QList<ValueTree>& trees = {},
                     bool fail_commit = false);
  // The last index set stored for a journal (empty when none).
  QStringList LastIdxSet(const QString& device_uid, const QString& journal_uid) const;
  bool SetLastIdxSet(const QString& device_uid, const QString& journal_uid, const QStringList& idx_set,
                     bool keep_existing = false);
  // Every device uid the database knows (tokens, approvals, journal rows, trees).
  QStringList KnownDevices() const;

  bool SetDeviceTree(const QString& device_uid, const QString& tree);
  bool SetValueTree(const ValueTree& tree);
  // False when none is stored.
  bool GetValueTree(const QString& device_uid, const QString& tree_uid, ValueTree* tree) const;
  QList<DeviceTree> GetDeviceTrees() const;

  // Tokens: only a salted SHA-256 hash is stored. A token stays "pending" until the device
  // presents it once; a pending token may be replaced by a new approval.
  TokenCheck CheckToken(const QString& device_uid, const QByteArray& token) const;
  bool IsTokenConfirmed(const QString& device_uid) const;
  bool SetToken(const QString& device_uid, const QByteArray& token);
  bool ConfirmToken(const QString& device_uid);
  bool RemoveToken(const QString& device_uid);

  // Approval: a workstation is served only once approved. One that asks first waits as pending.
  bool IsApproved(const QString& device_uid) const;
  bool AddPending(const QString& device_uid);
  bool Approve(const QString& device_uid);
  bool IsPending(const QString& device_uid) const;
  int PendingCount() const;
  QStringList PendingDevices() const;

  // Plain text tables for "--report".
  QString Report() const;

 private:
  bool Exec(const QString& sql);
  bool HasTable(const QString& name) const;
  bool HasIndex(const QString& name) const;
  bool CreateTables();
  bool StoreRequest(JournalRequest& request);
  // One attempt at a group: 1 committed, 0 failed (nothing stored), -1 a statement failed
  // without isolation (try again isolated).
  int StoreGroup(QList<JournalRequest>& requests, const QList<ValueTree>& trees, bool isolate,
                 bool fail_commit);
  bool WriteValueTree(const ValueTree& tree);
  // The unique key of journal rows; brings an older file up to it.
  bool AddJournalRowKey();
  // The approvals table; workstations that hold a confirmed token from before approvals existed
  // count as approved.
  bool AddApprovals();
  static QByteArray HashToken(const QByteArray& salt, const QByteArray& token);

  // Statements of the journal path, prepared once per connection (a prepared statement that is
  // made for every row costs PostgreSQL three round trips instead of one).
  QSqlQuery* Prepared(std::unique_ptr<QSqlQuery>& slot, const QString& sql);
  std::unique_ptr<QSqlQuery> insert_row_query;
  std::unique_ptr<QSqlQuery> set_filter_query;

  QString connection_name;
  QString database_name;
  bool postgres = false;
  mutable QString last_error;
};
