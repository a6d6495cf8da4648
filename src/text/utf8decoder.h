#pragma once

#include <QByteArray>
#include <QString>

// UTF-8 decoding shared by everything that reads 8-bit text from outside: the sync stream and the
// receipt text converter. Built on Qt's UTF-8 codec.
//
// A byte that does not belong to a valid sequence (a stray continuation byte, an overlong form,
// a surrogate, a code above U+10FFFF, a sequence broken off) becomes one U+0000 per byte, so a
// caller can tell it from a real U+FFFD in the text. A byte order mark is kept as a character.
class Utf8Decoder {
 public:
  // The text of the next block of a stream. A valid sequence cut off by the end of the block is
  // held and decoded with the next block, so the result does not depend on where blocks end.
  QString Decode(const char* data, int size);
  QString Decode(const QByteArray& bytes) { return Decode(bytes.constData(), bytes.size()); }
  // Bytes held back from the last block (a sequence not yet complete).
  const QByteArray& Pending() const { return carry; }
  void Reset() { carry.clear(); }

  // The whole of a text at once; a sequence cut off at its end counts as invalid.
  static QString DecodeAll(const char* data, int size);

  // The character at the start of data (size bytes available): its length in bytes and its code
  // point, or 0 when the bytes there are not a valid, complete sequence.
  static int DecodeOne(const char* data, int size, char32_t* code);

 private:
  QByteArray carry;
};
