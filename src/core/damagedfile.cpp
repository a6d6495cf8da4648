/*
 * Moves a file that cannot be read whole aside under a timestamped name beside it, so later writes
 * start a new file.
 */
#include "damagedfile.h"

#include <QDateTime>
#include <QFile>

namespace DamagedFile {

QString SetAside(const QString& path) {
  const QString base = path + QStringLiteral(".damaged-") +
                       QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss-zzz"));
  QString aside = base;
  // The same millisecond twice gives "<base>.1" to the second file, then "<base>.2".
  for (int n = 1; QFile::exists(aside); ++n) aside = base + QLatin1Char('.') + QString::number(n);
  return QFile::rename(path, aside) ? aside : QString();
}

}  // namespace DamagedFile
