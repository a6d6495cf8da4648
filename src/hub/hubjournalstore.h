#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "sync/storage.h"

// The hub client's store of unsent journal rows (cash events first of all): an SQLite database
// in the configuration directory, in WAL mode with full sync, readable by the owner only.
//
// A row is made durable by one small transaction, whatever the backlog: a long hub outage does
// not make each new cash event dearer. Rows left in the older file store ("hubjournal.dat") are
// taken over once, when the store is opened; that file is then kept as "hubjournal.dat.migrated".
class HubJournalStore : public Sync::Storage {
 public:
  static const char kFileName[];
  static const char kLegacyFileName[];

  HubJournalStore();
  ~HubJournalStore() override;
  HubJournalStore(const HubJournalStore&) = delete;
  HubJournalStore& operator=(const HubJournalStore&) = delete;

  // Opens (creating) the database "hubjournal.sqlite" in dir and takes over the older file store
  // found there. False when the database cannot be used.
  bool Open(const QString& dir);
  bool IsOpen() const;
  QString LastError() const { return last_error; }
  // How many rows the take-over of the older file brought in (0 when there was none).
  int MigratedRows() const { return migrated_rows; }

  bool Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) override;
  bool Remove(const QByteArray& object, const QByteArray& name) override;
  bool Get(const QByteArray& object, const QByteArray& name, QByteArray& value) override;
  bool WriteJournalRows(const QByteArray& journal, const Sync::JournalRowList& rows,
                        const Sync::JournalRowList& appended, const QList<QByteArray>& removed) override;
  bool ReadJournalRows(const QByteArray& journal, Sync::JournalRowList& rows) override;
  QList<QByteArray> JournalsWithRows() override;

  // A row's fields as stored, and back.
  static QByteArray EncodeFields(const Sync::ParamMap& fields);
  static bool DecodeFields(const QByteArray& bytes, Sync::ParamMap& fields);

 private:
  bool Exec(const QString& sql);
  bool Migrate(const QString& legacy_path);
  void Close();

  QString connection_name;
  QString last_error;
  int migrated_rows = 0;
};
