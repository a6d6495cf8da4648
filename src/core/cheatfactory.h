#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// Debug overrides read once from the environment at start-up.
class CheatFactory {
 public:
  static CheatFactory* cheat_factory;
  static void Create();
  static void Destroy();

  // The fixed table of recognised names, in the order they are read.
  static const QStringList& Names();

  bool IsActive(QString name) const;
  QString GetValue(QString name) const;

 private:
  CheatFactory();
  QMap<QString, QString> env_map;
};

// True when the cheat code is present (safe to call when no factory exists).
bool CheatActive(const QString& name);
QString CheatValue(const QString& name);
