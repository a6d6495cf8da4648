/*
 * Reads a fixed set of debug environment variables once, when Create() builds the single
 * CheatFactory, and answers later lookups from that snapshot. CheatActive and CheatValue go
 * through the static pointer and answer false or empty before Create() and after Destroy().
 */
#include "cheatfactory.h"

#include <QDebug>
#include <QProcessEnvironment>

CheatFactory* CheatFactory::cheat_factory = nullptr;

const QStringList& CheatFactory::Names() {
  static const QStringList names = {
      QStringLiteral("OSTREL_PRINTER_FAKE"),      QStringLiteral("OSTREL_ID_READER_FAKE"),
      QStringLiteral("OSTREL_HARDWARE_DEBUG"),    QStringLiteral("OSTREL_LUMORA_HOST"),
      QStringLiteral("OSTREL_LUMORA_PORT"),       QStringLiteral("OSTREL_SESSION_URL"),
      QStringLiteral("OSTREL_ID_PROCESSOR_FAKE"), QStringLiteral("OSTREL_WINDOW_SIZE"),
  };
  return names;
}

void CheatFactory::Create() {
  // A second Create keeps the existing instance. Environment changes after the first call are
  // therefore never seen.
  if (!cheat_factory) cheat_factory = new CheatFactory;
}

void CheatFactory::Destroy() {
  delete cheat_factory;
  cheat_factory = nullptr;
}

CheatFactory::CheatFactory() {
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& name : Names()) {
    // Only the names in the table are read. A name set to an empty string still counts as active
    // and is logged with its value.
    if (!env.contains(name)) continue;
    const QString value = env.value(name);
    qWarning().noquote() << "CheatCode:" << name << "=" << value;
    env_map.insert(name, value);
  }
}

bool CheatFactory::IsActive(QString name) const {
  return env_map.contains(name);
}

QString CheatFactory::GetValue(QString name) const {
  // An absent name and a name set to empty both give an empty string. IsActive is the way to tell
  // them apart.
  return env_map.value(name);
}

bool CheatActive(const QString& name) {
  return CheatFactory::cheat_factory && CheatFactory::cheat_factory->IsActive(name);
}

QString CheatValue(const QString& name) {
  return CheatFactory::cheat_factory ? CheatFactory::cheat_factory->GetValue(name) : QString();
}
