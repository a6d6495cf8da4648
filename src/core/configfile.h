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

  // False when the file cannot be opened. A damaged file (cut short or garbled) is never written
  // over: its readable entries are loaded, the file is set aside (DamagedFile) and the
  // configuration counts as damaged until the operator saves it again (SaveNow).
  bool Load();
  bool IsDamaged() const;
  // Where the damaged file was set aside (empty when it could not be).
  QString DamagedCopy() const;
  QVariant Get(QString part) const;
  QVariant Get(QString part, QString key) const;
  QVariant Has(QString part, QString key) const;
  void Set(QString part, QVariant value);
  void Save();
  // Writes the file now (GUI thread) and says whether it worked; error gets the reason. The old
  // file stays whole when the write fails. This is the operator's save: it also ends the damaged
  // state (a damaged file that could not be set aside at Load is set aside first, and nothing is
  // written when that fails again).
  bool SaveNow(QString* error = nullptr);
  // A copy of the whole map (for the configuration screens and tests).
  QVariantMap GetAll() const;

 public slots:
  // The queued save of Save(). Refused while the configuration is damaged: what was read is
  // incomplete and must not become the configuration without the operator.
  void SaveConfigSlot();

 signals:
  void ConfigChanged(QString part, QVariant old_value, QVariant new_value);
  void SaveConfigSignal();

 private:
  Configfile();
  QString path;
  QVariantMap config_map;
  bool damaged = false;
  QString damaged_copy;
  // std::mutex rather than QMutex: the thread sanitizer sees its waits (it cannot see inside Qt).
  mutable std::mutex mutex;
};
