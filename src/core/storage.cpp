#include "storage.h"

#include <QDebug>
#include <mutex>

#include "config.h"
#include "variantfile.h"

Storage* Storage::storage = nullptr;

void Storage::Create() {
  if (!storage) storage = new Storage;
}

void Storage::Destroy() {
  delete storage;
  storage = nullptr;
}

Storage::Storage() : storage_path(config.home_path + QStringLiteral("/storage.dat")) {
  connect(this, &Storage::StorageChanged, this, &Storage::Save, Qt::QueuedConnection);
}

Storage::~Storage() { Save(); }

void Storage::Load() {
  std::lock_guard<std::mutex> lock(storage_mutex);
  QVariantMap map;
  if (VariantFile::Load(storage_path, &map) == VariantFile::LoadResult::Damaged)
    qWarning() << "storage file is damaged, loaded what could be read:" << storage_path << map.keys();
  class_param_map = map;
}

QVariant Storage::GetParam(QString class_name) const {
  std::lock_guard<std::mutex> lock(storage_mutex);
  return class_param_map.value(class_name);
}

QVariant Storage::GetParam(QString class_name, QString param_id) const {
  std::lock_guard<std::mutex> lock(storage_mutex);
  const auto it = class_param_map.constFind(class_name);
  if (it == class_param_map.constEnd()) return QVariant();
  return it.value().toMap().value(param_id);
}

void Storage::SetParam(QString class_name, QString param_id, QVariant value) {
  std::lock_guard<std::mutex> lock(storage_mutex);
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
  if (!storage_changed) return true;
  QString error;
  if (!VariantFile::Save(storage_path, class_param_map, &error)) {
    // Keep the flag: the next change or the exit tries again.
    qWarning() << "cannot write the storage file" << storage_path << error;
    return false;
  }
  storage_changed = false;
  return true;
}
