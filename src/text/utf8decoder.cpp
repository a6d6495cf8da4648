#include "text/utf8decoder.h"

#include <QTextCodec>

#include <cstring>

namespace {

QTextCodec* Utf8Codec() {
  static QTextCodec* const codec = QTextCodec::codecForMib(106);
  return codec;
}

// Invalid bytes become U+0000 each; a leading byte order mark stays in the text.
QString Convert(const char* data, int size, int* held) {
  QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull | QTextCodec::IgnoreHeader);
  const QString text = Utf8Codec()->toUnicode(data, size, &state);
  *held = state.remainingChars;
  return text;
}

}  // namespace

QString Utf8Decoder::Decode(const char* data, int size) {
  const QByteArray input =
      carry.isEmpty() ? QByteArray::fromRawData(data, size) : carry + QByteArray(data, size);
  carry.clear();
  int held = 0;
  const QString text = Convert(input.constData(), input.size(), &held);
  // A deep copy: the input may only borrow the caller's bytes.
  if (held > 0 && held <= input.size()) carry = QByteArray(input.constData() + input.size() - held, held);
  return text;
}

QString Utf8Decoder::DecodeAll(const char* data, int size) {
  int held = 0;
  QString text = Convert(data, size, &held);
  // Nothing follows: every byte of a cut-off sequence is invalid.
  if (held > 0) text.append(QString(held, QChar(0)));
  return text;
}

int Utf8Decoder::DecodeOne(const char* data, int size, char32_t* code) {
  if (size <= 0) return 0;
  if (data[0] == '\0') {
    *code = 0;
    return 1;
  }
  int held = 0;
  const QString text = Convert(data, qMin(size, 4), &held);
  if (text.isEmpty() || text.at(0).isNull()) return 0;
  char32_t c = text.at(0).unicode();
  if (text.at(0).isHighSurrogate()) {
    if (text.size() < 2 || !text.at(1).isLowSurrogate()) return 0;
    c = QChar::surrogateToUcs4(text.at(0), text.at(1));
  }
  *code = c;
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}
