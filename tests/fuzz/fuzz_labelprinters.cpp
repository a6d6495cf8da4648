// Arbitrary bytes as what the KPM150H and TSC drivers take from outside: status answers and the
// page's job text. Nothing crashes, and what goes to the printer keeps its framing: every EAN-13
// command carries exactly 12 digits, and a label holds only whole, closed TSPL commands.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "printers/kpm150h.h"
#include "printers/tscprinter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));

  Device::ErrstrSet errors;
  if (KPM150H::StatusErrors(bytes, &errors) != (bytes.size() == 10 && bytes.startsWith("\x10\xff"))) abort();
  if (!bytes.isEmpty()) TSCPrinter::StatusErrors(static_cast<unsigned char>(bytes.at(0)));

  const QString content = QString::fromUtf8(bytes);
  const QByteArray job = KPM150H::JobBytes(content);
  if (!job.endsWith("\x1b\x69")) abort();
  const QByteArray ean("\x1d\x6b\x02", 3);
  for (int at = job.indexOf(ean); at >= 0; at = job.indexOf(ean, at + 1)) {
    // Text lines may carry the same bytes; a command is followed by 12 digits and a zero byte.
    const QByteArray code = job.mid(at + 3, 13);
    bool digits = code.size() == 13 && code.at(12) == '\0';
    for (int i = 0; digits && i < 12; ++i) digits = code.at(i) >= '0' && code.at(i) <= '9';
    if (!digits && !content.contains(QString::fromLatin1(ean))) abort();
  }

  QVariantMap params;
  const QStringList parts = content.split(QLatin1Char(';'));
  const char* keys[] = {"size_w", "size_h", "offset_w", "offset_h"};
  for (int i = 0; i < 4 && i < parts.size(); ++i) params.insert(QLatin1String(keys[i]), parts.at(i));
  const QByteArray label = TSCPrinter::LabelText(TSCPrinter::ReadParams(params), content);
  if (!label.startsWith("CLS\n") || !label.endsWith("PRINT 1\n")) abort();
  for (const QByteArray& line : label.split('\n')) {
    if (!line.startsWith("BARCODE ")) continue;
    // Nothing but the closing quote ends the content: every other quote is escaped.
    const int open = line.indexOf(",4,4,\"");
    if (open < 0 || !line.endsWith('"')) abort();
    const QByteArray inner = line.mid(open + 6, line.size() - open - 7);
    if (QByteArray(inner).replace("\\[\"]", "").contains('"')) abort();
  }
  return 0;
}
