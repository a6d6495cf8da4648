#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include "sync/parammap.h"
#include "sync/synclog.h"

namespace Sync {

// One journal row: its index (unique within the journal) and its fields.
struct JournalRowData {
  QByteArray idx;
  ParamMap param_map;
};
typedef QList<JournalRowData> JournalRowList;

// Where synchronised objects keep values that must outlive a connection (a journal's unsent
// rows, the indexes of the last batch received). An object is addressed by its uid, a value by
// its name within the object.
//
// A journal's unsent rows go through WriteJournalRows/ReadJournalRows. The base keeps them as the
// journal's value "unsynced" (the rows as XML text), rewritten whole on every change; a storage
// that keeps rows one by one overrides the three journal operations, so that making a row durable
// costs the same whatever the backlog.
class Storage {
 public:
  virtual bool Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) = 0;
  virtual bool Remove(const QByteArray& object, const QByteArray& name) = 0;
  virtual bool Get(const QByteArray& object, const QByteArray& name, QByteArray& value) = 0;
  virtual ~Storage();

  // Brings the stored rows of a journal up to date. rows: every unsent row now, in order;
  // appended: the rows added since the last successful write (the tail of rows); removed: the
  // indexes of rows acknowledged since then. False when the write failed: nothing is taken as
  // written, and the caller tries again with everything that changed meanwhile.
  virtual bool WriteJournalRows(const QByteArray& journal, const JournalRowList& rows,
                                const JournalRowList& appended, const QList<QByteArray>& removed);
  // The stored unsent rows of a journal, in order. False when they are there but cannot be read
  // (rows is then empty and the stored copy stays as it is).
  virtual bool ReadJournalRows(const QByteArray& journal, JournalRowList& rows);
  // The uids of the journals that have unsent rows stored, in uid order.
  virtual QList<QByteArray> JournalsWithRows();

  // The base's "unsynced" text of rows, and its reader.
  static QByteArray RowsText(const JournalRowList& rows);
  static bool ParseRowsText(const QByteArray& text, JournalRowList& rows);
};

typedef QMap<QByteArray, ParamMap> ObjectParamMap;

// In memory only: nothing survives the process.
class MemStorage : public Storage {
 public:
  QList<QByteArray> JournalsWithRows() override;
  bool Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) override;
  bool Remove(const QByteArray& object, const QByteArray& name) override;
  // False when the object or the name is unknown.
  bool Get(const QByteArray& object, const QByteArray& name, QByteArray& value) override;

  ObjectParamMap object_param_map;
};

// A binary variant map file: object uid (text) to a variant map of name to text, written with
// QDataStream at the Qt 4.8 stream version. Every change is saved at once, atomically (a
// temporary file renamed over the old one) and readable by the owner only.
class QFileStorage : public Storage {
 public:
  enum LoadResult {
    LOAD_OK = 0,       // the whole file was read
    LOAD_MISSING = 1,  // absent or unreadable: empty
    LOAD_DAMAGED = 2,  // truncated or garbled: holds what could be read
  };

  explicit QFileStorage(const QString& file_path);

  bool Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) override;
  bool Remove(const QByteArray& object, const QByteArray& name) override;
  // True in every case: an unknown object leaves value unchanged, an unknown name empties it.
  bool Get(const QByteArray& object, const QByteArray& name, QByteArray& value) override;
  QList<QByteArray> JournalsWithRows() override;

  // Writes the map now; false (old file kept) when the file cannot be written.
  bool Save();
  LoadResult GetLoadResult() const { return load_result; }

  // The file's byte layout, and its reader: every count is checked against the bytes left, so
  // that garbled data can neither run past the end nor make the reader allocate what the data
  // cannot hold. A damaged file yields the complete entries before the damage.
  static QByteArray Serialize(const QVariantMap& map);
  static LoadResult Deserialize(const QByteArray& bytes, QVariantMap& map);

  QVariantMap object_param_map;
  QString path;

 private:
  LoadResult load_result = LOAD_MISSING;
  Log log;
};

}  // namespace Sync
