// Arbitrary bytes as a stored variant file (config.dat, storage.dat): reading never crashes nor
// allocates by a garbled count, and a map read whole is written and read back whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/variantfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  QVariantMap map;
  if (VariantFile::Deserialize(bytes, &map) != VariantFile::LoadResult::Ok) return 0;
  QVariantMap again;
  if (VariantFile::Deserialize(VariantFile::Serialize(map), &again) != VariantFile::LoadResult::Ok) abort();
  if (again.keys() != map.keys()) abort();
  return 0;
}
