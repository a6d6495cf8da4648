// Arbitrary bytes through the shared UTF-8 decoder: the text does not depend on where the stream
// is split into blocks, the single-character decoder agrees with it, and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "text/utf8decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size);
  const QString whole = Utf8Decoder::DecodeAll(bytes, length);

  // Split into blocks of sizes taken from the data itself.
  Utf8Decoder stream;
  QString pieces;
  int at = 0;
  int block = length > 0 ? 1 + data[0] % 5 : 1;
  while (at < length) {
    const int n = qMin(block, length - at);
    pieces += stream.Decode(bytes + at, n);
    at += n;
    block = 1 + (block * 3 + 1) % 7;
  }
  // What is still held at the end of the stream is invalid.
  pieces += QString(stream.Pending().size(), QChar(0));
  if (pieces != whole) abort();

  // The first character, decoded alone, is the one the whole text starts with.
  char32_t code = 0;
  const int first = Utf8Decoder::DecodeOne(bytes, length, &code);
  if (first > 0) {
    const uint expected = whole.at(0).isHighSurrogate() ? QChar::surrogateToUcs4(whole.at(0), whole.at(1))
                                                        : whole.at(0).unicode();
    if (code != expected) abort();
  } else if (length > 0 && !whole.at(0).isNull()) {
    abort();
  }
  return 0;
}
