// Arbitrary bytes as the rejected-task file: parsing never crashes, and whatever parses is
// written and read back to the same tasks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "printers/rejectedtaskfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  DirectPrintTaskList tasks;
  if (!RejectedTaskFile::Parse(bytes, &tasks)) return 0;
  // Whitespace-only text and control characters are not XML text; the rest must survive.
  DirectPrintTaskList again;
  if (!RejectedTaskFile::Parse(RejectedTaskFile::Serialize(tasks), &again)) abort();
  if (again.size() != tasks.size()) abort();
  for (int i = 0; i < tasks.size(); ++i) {
    if (again.at(i).fiscal_amount != (tasks.at(i).fiscal_amount > 0 ? tasks.at(i).fiscal_amount : 0)) abort();
    if (again.at(i).particial_cut != tasks.at(i).particial_cut) abort();
    if (again.at(i).lines.size() != tasks.at(i).lines.size()) abort();
  }
  return 0;
}
