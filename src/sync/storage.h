#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include "sync/parammap.h"
#include "sync/synclog.h"

namespace Sync {

// Where synchronised objects keep values that must outlive a connection (a journal's unsent
// rows, the indexes of the last batch received). An object is addressed by its uid, a value by
// its name within the object.
class Storage {
 public:
  virtual bool Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) = 0;
  virtual bool Remove(const QByteArray& object, const QByteArray& name) = 0;
  virtual bool Get(const QByteArray& object, const QByteArray& name, QByteArray& value) = 0;
  virtual ~Storage();
};

typedef QMap<QByteArray, ParamMap> ObjectParamMap;

// In memory only: nothing survives the process.
class MemStorage : public Storage {
 public:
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
