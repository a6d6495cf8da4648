#pragma once

#include <QByteArray>

// Converts text between character encodings (glibc iconv names), e.g. receipt text from "UTF-8"
// to a printer's "CP866".
//
// A character the target encoding lacks does not end the conversion: it becomes its closest
// transliteration in the target (« » -> ", — -> -, € -> EUR, … -> ..., accented letters without
// their accents) or "?" when there is none. An invalid input sequence becomes "?" as well.
class Iconv {
 public:
  Iconv(const QByteArray& to, const QByteArray& from);
  Iconv(const char* to, const char* from) : Iconv(QByteArray(to), QByteArray(from)) {}
  ~Iconv();
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  // False when the converter could not be opened (unknown encoding name).
  bool IsValid() const;
  // The converted bytes. A converter that failed to open returns the input unchanged.
  QByteArray Convert(const QByteArray& input);

 private:
  bool ConvertPiece(const QByteArray& piece, QByteArray* out);
  void AppendReplacement(const char* in, size_t in_left, QByteArray* out, size_t* consumed);

  void* cd;  // iconv_t; (iconv_t)-1 when the converter failed to open
  QByteArray to_name;
  bool from_utf8 = false;
};
