#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The hub's records in one SQLite file: journal rows that workstations sent (each kept once),
// the latest "devices" tree of every workstation, and the approved tokens (as hashes only).
// Every statement uses bound parameters.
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

  HubStore();
  ~HubStore();
  HubStore(const HubStore&) = delete;
  HubStore& operator=(const HubStore&) = delete;

  // Opens (creating when needed) the database file; readable by the owner only.
  bool Open(const QString& path);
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

  bool SetDeviceTree(const QString& device_uid, const QString& tree);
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
  // The unique key of journal rows; brings an older file up to it.
  bool AddJournalRowKey();
  // The approvals table; workstations that hold a confirmed token from before approvals existed
  // count as approved.
  bool AddApprovals();
  static QByteArray HashToken(const QByteArray& salt, const QByteArray& token);

  QString connection_name;
  mutable QString last_error;
};
