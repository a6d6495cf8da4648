#include "configfile.h"

#include <QDebug>
#include <mutex>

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
  if (result == VariantFile::LoadResult::NotOpened) return false;
  if (result == VariantFile::LoadResult::Damaged)
    qWarning() << "config file is damaged, loaded what could be read:" << file_path << map.keys();
  std::lock_guard<std::mutex> lock(mutex);
  config_map = map;
  return true;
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
  if (section.isNull()) return QVariant(false);
  return QVariant(!section.toMap().value(key).isNull());
}

void Configfile::Set(QString part, QVariant value) {
  QVariant old_value;
  {
    std::lock_guard<std::mutex> lock(mutex);
    old_value = config_map.value(part);
    if (old_value == value && old_value.isValid() == value.isValid()) return;
    config_map.insert(part, value);
  }
  emit ConfigChanged(part, old_value, value);
}

void Configfile::Save() { emit SaveConfigSignal(); }

QVariantMap Configfile::GetAll() const {
  std::lock_guard<std::mutex> lock(mutex);
  return config_map;
}

void Configfile::SaveConfigSlot() { SaveNow(); }

bool Configfile::SaveNow(QString* error) {
  std::lock_guard<std::mutex> lock(mutex);
  QString reason;
  if (VariantFile::Save(path, config_map, &reason)) return true;
  qWarning() << "cannot write the config file" << path << reason;
  if (error) *error = reason;
  return false;
}
