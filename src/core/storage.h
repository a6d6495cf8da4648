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
};
