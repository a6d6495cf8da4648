/*
 * Holds the settings map behind a mutex. Load fills it from the file through VariantFile. It is
 * written back either queued (Save, SaveConfigSignal, SaveConfigSlot) or at once through SaveNow.
 * A damaged load sets a flag that blocks queued saves until SaveNow succeeds. Set emits
 * ConfigChanged, outside the lock, only when a part really changes.
 */
#include "configfile.h"

#include <QDebug>
#include <QFile>
#include <mutex>

#include "damagedfile.h"
#include "variantfile.h"

Configfile* Configfile::config = nullptr;

void Configfile::Create() {
  if (!config) config = new Configfile;
}

void Configfile::Destroy() {
  delete config;
  config = nullptr;
}

Configfile::Configfile() {
  // Queued, so a Save from any thread runs the write later in this object's thread. Each Save call
  // queues its own write.
  connect(this, &Configfile::SaveConfigSignal, this, &Configfile::SaveConfigSlot, Qt::QueuedConnection);
}

void Configfile::SetPath(const QString& file_path) {
  std::lock_guard<std::mutex> lock(mutex);
  path = file_path;
}

QString Configfile::Path() const {
  std::lock_guard<std::mutex> lock(mutex);
  return path;
}

bool Configfile::Load() {
  QVariantMap map;
  QString file_path = Path();
  const VariantFile::LoadResult result = VariantFile::Load(file_path, &map);
  // A file that cannot be opened leaves the map, the damaged flag and the copy path as they were.
  if (result == VariantFile::LoadResult::NotOpened) return false;
  QString copy;
  if (result == VariantFile::LoadResult::Damaged) {
    copy = DamagedFile::SetAside(file_path);
    if (copy.isEmpty())
      qCritical() << "config file is damaged and cannot be set aside, it is not written over:" << file_path
                  << "; loaded what could be read:" << map.keys();
    else
      qCritical() << "config file is damaged, kept as" << copy
                  << "; loaded what could be read:" << map.keys();
  }
  // The map and the flags are replaced together under one lock, so readers see either the old
  // state or the new one.
  std::lock_guard<std::mutex> lock(mutex);
  config_map = map;
  damaged = result == VariantFile::LoadResult::Damaged;
  damaged_copy = copy;
  return true;
}

bool Configfile::IsDamaged() const {
  std::lock_guard<std::mutex> lock(mutex);
  return damaged;
}

QString Configfile::DamagedCopy() const {
  std::lock_guard<std::mutex> lock(mutex);
  return damaged_copy;
}

QVariant Configfile::Get(QString part) const {
  std::lock_guard<std::mutex> lock(mutex);
  return config_map.value(part);
}

QVariant Configfile::Get(QString part, QString key) const {
  std::lock_guard<std::mutex> lock(mutex);
  return config_map.value(part).toMap().value(key);
}

QVariant Configfile::Has(QString part, QString key) const {
  std::lock_guard<std::mutex> lock(mutex);
  const QVariant section = config_map.value(part);
  // An absent section gives false, and so does a key whose stored value is null.
  if (section.isNull()) return QVariant(false);
  return QVariant(!section.toMap().value(key).isNull());
}

void Configfile::Set(QString part, QVariant value) {
  QVariant old_value;
  {
    std::lock_guard<std::mutex> lock(mutex);
    old_value = config_map.value(part);
    // The isValid comparison makes setting a part that was absent count as a change, even when
    // QVariant calls the two values equal.
    if (old_value == value && old_value.isValid() == value.isValid()) return;
    config_map.insert(part, value);
  }
  // Emitted after the lock is released. std::mutex is not recursive, so a slot calling Get or Set
  // would otherwise block forever.
  emit ConfigChanged(part, old_value, value);
}

void Configfile::Save() {
  emit SaveConfigSignal();
}

QVariantMap Configfile::GetAll() const {
  std::lock_guard<std::mutex> lock(mutex);
  return config_map;
}

void Configfile::SaveConfigSlot() {
  if (IsDamaged()) {
    qCritical()
        << "the configuration was read from a damaged file and is not saved until the operator saves it";
    return;
  }
  SaveNow();
}

bool Configfile::SaveNow(QString* error) {
  // The lock is held across the write, so the map cannot change while it is being saved.
  std::lock_guard<std::mutex> lock(mutex);
  QString reason;
  // If the damaged file no longer exists there is nothing to keep, and the write goes ahead.
  if (damaged && damaged_copy.isEmpty() && QFile::exists(path)) {
    damaged_copy = DamagedFile::SetAside(path);
    if (damaged_copy.isEmpty()) {
      reason = QStringLiteral("the damaged file cannot be set aside");
      qCritical() << "cannot write the config file" << path << reason;
      if (error) *error = reason;
      return false;
    }
    qWarning() << "the damaged config file is kept as" << damaged_copy;
  }
  if (VariantFile::Save(path, config_map, &reason)) {
    // A successful write ends the damaged state but leaves damaged_copy in place, so DamagedCopy
    // still reports where the old file went.
    damaged = false;
    return true;
  }
  qWarning() << "cannot write the config file" << path << reason;
  if (error) *error = reason;
  return false;
}
