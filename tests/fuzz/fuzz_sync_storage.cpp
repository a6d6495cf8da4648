// Arbitrary bytes as a sync storage file: loading never crashes or over-allocates, whatever loads
// is written and read back unchanged, and journals restore their unsent rows from it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sync/objects.h"
#include "sync/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  QVariantMap map;
  Sync::QFileStorage::Deserialize(bytes, map);

  QVariantMap again;
  if (Sync::QFileStorage::Deserialize(Sync::QFileStorage::Serialize(map), again) !=
      Sync::QFileStorage::LOAD_OK) {
    abort();
  }
  if (again != map) abort();

  // Every stored "unsynced" text goes through the journal's loader.
  Sync::MemStorage storage;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    const QVariantMap inner = it.value().toMap();
    for (auto in = inner.constBegin(); in != inner.constEnd(); ++in) {
      storage.Store(it.key().toLatin1(), in.key().toLatin1(), in.value().toString().toLatin1());
    }
  }
  Sync::Context context(&storage);
  for (auto it = storage.object_param_map.constBegin(); it != storage.object_param_map.constEnd(); ++it) {
    context.AddJournal(it.key());
  }
  return 0;
}
