/*
 * Keeps a process-wide map from class name to a map of parameters, loaded from and saved to
 * storage.dat in the home path. Every setter changes the map under the mutex, marks it changed and
 * emits StorageChanged. The queued connection then runs Save from the event loop. Because Save
 * returns at once when nothing is pending, a burst of changes costs one write. Load must run
 * before values are read, and the destructor saves whatever is still pending.
 */
#include "storage.h"

#include <QDateTime>
#include <QDebug>
#include <mutex>

#include "config.h"
#include "damagedfile.h"
#include "variantfile.h"

Storage* Storage::storage = nullptr;

void Storage::Create() {
  // A second Create keeps the existing store.
  if (!storage) storage = new Storage;
}

void Storage::Destroy() {
  // The destructor saves pending changes. The null pointer then lets a later Create make a new
  // store.
  delete storage;
  storage = nullptr;
}

Storage::Storage() : storage_path(config.home_path + QStringLiteral("/storage.dat")) {
  // Queued, so Save runs after the emitting setter has released the mutex. A direct call would
  // lock the non-recursive std::mutex that the setter still holds.
  connect(this, &Storage::StorageChanged, this, &Storage::Save, Qt::QueuedConnection);
}

Storage::~Storage() {
  // A refused or failed write here is only logged.
  Save();
}

namespace {
// The note of a damaged file: {"copy": path set aside (may be empty), "time": seconds}.
const char kStorageRecord[] = "storage";
const char kDamagedKey[] = "damaged";
const char kCopyKey[] = "copy";
const char kTimeKey[] = "time";
}  // namespace

void Storage::Load() {
  std::lock_guard<std::mutex> lock(storage_mutex);
  QVariantMap map;
  // Reset first, so a reload that finds a readable file lets Save write again.
  write_refused = false;
  if (VariantFile::Load(storage_path, &map) == VariantFile::LoadResult::Damaged) {
    const QString copy = DamagedFile::SetAside(storage_path);
    if (copy.isEmpty()) {
      // The unreadable file is still the only copy, so every write in this run is blocked.
      write_refused = true;
      qCritical() << "storage file is damaged and cannot be set aside, it is not written in this run:"
                  << storage_path << "; loaded what could be read:" << map.keys();
    } else {
      qCritical() << "storage file is damaged, kept as" << copy
                  << "; loaded what could be read:" << map.keys();
    }
    // The note joins any entries already under "storage": {"damaged": {"copy": <set-aside path or
    // empty>, "time": <now in seconds>}}.
    QVariantMap record = map.value(QLatin1String(kStorageRecord)).toMap();
    record.insert(QLatin1String(kDamagedKey),
                  QVariantMap{{QLatin1String(kCopyKey), copy},
                              {QLatin1String(kTimeKey), qlonglong(QDateTime::currentSecsSinceEpoch())}});
    map.insert(QLatin1String(kStorageRecord), record);
    // A new file with what could be read, and the note, at once: a restart must not find an
    // empty store and count from nothing. (A failed write is tried again with the next save.)
    storage_changed = true;
    QString error;
    if (!write_refused && VariantFile::Save(storage_path, map, &error))
      storage_changed = false;
    else if (!write_refused)
      qWarning() << "cannot write the storage file" << storage_path << error;
  }
  // Replaces the whole map, so values set before Load that the file lacks are dropped.
  class_param_map = map;
}

bool Storage::IsDamaged() const {
  std::lock_guard<std::mutex> lock(storage_mutex);
  // True from the moment Load finds damage until ClearDamaged, and across restarts too, because
  // the note is saved with the rest of the store.
  return class_param_map.value(QLatin1String(kStorageRecord)).toMap().contains(QLatin1String(kDamagedKey));
}

QString Storage::DamagedCopy() const {
  std::lock_guard<std::mutex> lock(storage_mutex);
  return class_param_map.value(QLatin1String(kStorageRecord))
      .toMap()
      .value(QLatin1String(kDamagedKey))
      .toMap()
      .value(QLatin1String(kCopyKey))
      .toString();
}

void Storage::ClearDamaged() {
  std::lock_guard<std::mutex> lock(storage_mutex);
  QVariantMap record = class_param_map.value(QLatin1String(kStorageRecord)).toMap();
  if (!record.contains(QLatin1String(kDamagedKey))) return;
  record.remove(QLatin1String(kDamagedKey));
  // An emptied record is removed, so a store with nothing else under "storage" returns to its
  // earlier shape.
  if (record.isEmpty())
    class_param_map.remove(QLatin1String(kStorageRecord));
  else
    class_param_map.insert(QLatin1String(kStorageRecord), record);
  storage_changed = true;
  emit StorageChanged();
}

QVariant Storage::GetParam(QString class_name) const {
  std::lock_guard<std::mutex> lock(storage_mutex);
  return class_param_map.value(class_name);
}

QVariant Storage::GetParam(QString class_name, QString param_id) const {
  std::lock_guard<std::mutex> lock(storage_mutex);
  const auto it = class_param_map.constFind(class_name);
  // A missing class and a missing id both give an invalid QVariant.
  if (it == class_param_map.constEnd()) return QVariant();
  return it.value().toMap().value(param_id);
}

void Storage::SetParam(QString class_name, QString param_id, QVariant value) {
  std::lock_guard<std::mutex> lock(storage_mutex);
  // Merges into the class's map and keeps its other ids. A class value that is not a map starts as
  // an empty one.
  QVariantMap group = class_param_map.value(class_name).toMap();
  group.insert(param_id, value);
  class_param_map.insert(class_name, group);
  storage_changed = true;
  emit StorageChanged();
}

void Storage::SetParam(QString class_name, QVariantMap values) {
  std::lock_guard<std::mutex> lock(storage_mutex);
  QVariantMap group = class_param_map.value(class_name).toMap();
  for (auto it = values.constBegin(); it != values.constEnd(); ++it) group.insert(it.key(), it.value());
  class_param_map.insert(class_name, group);
  storage_changed = true;
  emit StorageChanged();
}

void Storage::ClearParam(QString class_name) {
  std::lock_guard<std::mutex> lock(storage_mutex);
  // Nothing to remove, so no change flag is set and no save is triggered.
  if (!class_param_map.contains(class_name)) return;
  class_param_map.remove(class_name);
  storage_changed = true;
  emit StorageChanged();
}

QString Storage::Path() const {
  std::lock_guard<std::mutex> lock(storage_mutex);
  return storage_path;
}

bool Storage::IsChanged() const {
  std::lock_guard<std::mutex> lock(storage_mutex);
  return storage_changed;
}

bool Storage::Save() {
  std::lock_guard<std::mutex> lock(storage_mutex);
  // Nothing pending: returns true without touching the file. This makes the queued calls after the
  // first one cheap.
  if (!storage_changed) return true;
  if (write_refused) {
    qCritical() << "the storage file" << storage_path
                << "is damaged and was not set aside; it is not written over";
    return false;
  }
  QString error;
  if (!VariantFile::Save(storage_path, class_param_map, &error)) {
    // Keep the flag: the next change or the exit tries again.
    qWarning() << "cannot write the storage file" << storage_path << error;
    return false;
  }
  storage_changed = false;
  return true;
}
