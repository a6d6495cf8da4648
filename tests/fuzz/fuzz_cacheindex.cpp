// The hub's cache index as the workstation reads it (Latin-1 text of the hub's answer), and the
// request paths the hub resolves inside its web application directory.
#include <QByteArray>
#include <QSet>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "hub/cacheindex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<int>(size));
  QList<CacheIndex::Entry> entries;
  QStringList notes;
  if (CacheIndex::Parse(text, 1000, &entries, &notes) == CacheIndex::PARSE_OK) {
    QSet<QString> paths;
    for (const CacheIndex::Entry& entry : entries) {
      if (entry.path.isEmpty() || paths.contains(entry.path)) __builtin_trap();
      paths.insert(entry.path);
    }
  }
  return 0;
}
