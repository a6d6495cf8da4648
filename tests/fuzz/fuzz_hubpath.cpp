// Request paths the hub resolves inside its web application directory: whatever a workstation
// sends, the result never climbs out of the directory.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

#include "webappdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString url = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const QString relative = WebAppDir::RelativePath(url);
  if (relative.startsWith(QLatin1Char('/'))) __builtin_trap();
  for (const QString& part : relative.split(QLatin1Char('/')))
    if (part == QLatin1String("..")) __builtin_trap();
  return 0;
}
