// Arbitrary bytes as a stored journal row's fields: reading never crashes or over-allocates, and
// whatever reads back is written again the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hub/hubjournalstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
  Sync::ParamMap fields;
  if (!HubJournalStore::DecodeFields(bytes, fields)) return 0;
  Sync::ParamMap again;
  if (!HubJournalStore::DecodeFields(HubJournalStore::EncodeFields(fields), again)) abort();
  if (static_cast<const QMap<QByteArray, QByteArray>&>(again) !=
      static_cast<const QMap<QByteArray, QByteArray>&>(fields))
    abort();
  return 0;
}
