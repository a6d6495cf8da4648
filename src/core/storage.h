#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <mutex>

// Values the program changes itself (counters, totals, the hub token), kept in "storage.dat".
class Storage : public QObject {
  Q_OBJECT
 public:
  static Storage* storage;
  static void Create();
  static void Destroy();

  void Load();
  QVariant GetParam(QString class_name) const;
  QVariant GetParam(QString class_name, QString param_id) const;
  void SetParam(QString class_name, QString param_id, QVariant value);
  void SetParam(QString class_name, QVariantMap values);
  void ClearParam(QString class_name);
  QString Path() const;
  bool IsChanged() const;

  // A damaged file (cut short or garbled) is never written over. Load keeps the entries that
  // could be read, sets the file aside (DamagedFile) and notes the damage in the store itself
  // (record "storage", "damaged"), so that it is known after a restart too, until the operator
  // clears it. When the file cannot be set aside, it stays where it is and is not written at all
  // in this run (Save refuses).
  //
  // Whether a damage is noted and not yet cleared.
  bool IsDamaged() const;
  // Where the damaged file was set aside (empty when it could not be).
  QString DamagedCopy() const;
  // The operator has seen the damage: the note goes.
  void ClearDamaged();

 public slots:
  // Writes the file when something changed. False when the write failed (the change stays
  // pending and the next change or the exit tries again).
  bool Save();

 signals:
  void StorageChanged();

 private:
  Storage();
  ~Storage() override;

  // std::mutex rather than QMutex: the thread sanitizer sees its waits (it cannot see inside Qt).
  mutable std::mutex storage_mutex;
  bool storage_changed = false;
  QString storage_path;
  QVariantMap class_param_map;
  bool write_refused = false;  // the damaged file could not be set aside: it is the only copy
};
