#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <mutex>

// The operator's settings: section -> (key -> value), kept in "config.dat".
class Configfile : public QObject {
  Q_OBJECT
 public:
  static Configfile* config;
  static void Create();
  static void Destroy();

  void SetPath(const QString& file_path);
  QString Path() const;

  bool Load();
  QVariant Get(QString part) const;
  QVariant Get(QString part, QString key) const;
  QVariant Has(QString part, QString key) const;
  void Set(QString part, QVariant value);
  void Save();
  // Writes the file now (GUI thread) and says whether it worked; error gets the reason. The old
  // file stays whole when the write fails.
  bool SaveNow(QString* error = nullptr);
  // A copy of the whole map (for the configuration screens and tests).
  QVariantMap GetAll() const;

 public slots:
  void SaveConfigSlot();

 signals:
  void ConfigChanged(QString part, QVariant old_value, QVariant new_value);
  void SaveConfigSignal();

 private:
  Configfile();
  QString path;
  QVariantMap config_map;
  // std::mutex rather than QMutex: the thread sanitizer sees its waits (it cannot see inside Qt).
  mutable std::mutex mutex;
};
