#include "hardcore/iconv.h"

#include <QChar>
#include <QDebug>
#include <QString>
#include <QtGlobal>

#include <errno.h>
#include <iconv.h>

#include "text/utf8decoder.h"

namespace {

const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
// Output area of one conversion step.
const size_t kStepBytes = 255;

struct Transliteration {
  char32_t code;
  const char* text;      // UTF-8, tried first
  const char* fallback;  // tried when the first one does not convert either (may be null)
};

// Characters common in receipt texts that some printer code pages lack.
const Transliteration kTransliterations[] = {
    {0x00AB, "\"", nullptr},    // «
    {0x00BB, "\"", nullptr},    // »
    {0x201C, "\"", nullptr},    // “
    {0x201D, "\"", nullptr},    // ”
    {0x201E, "\"", nullptr},    // „
    {0x201F, "\"", nullptr},    // ‟
    {0x2033, "\"", nullptr},    // ″
    {0x2018, "'", nullptr},     // ‘
    {0x2019, "'", nullptr},     // ’
    {0x201A, "'", nullptr},     // ‚
    {0x201B, "'", nullptr},     // ‛
    {0x2032, "'", nullptr},     // ′
    {0x2039, "<", nullptr},     // ‹
    {0x203A, ">", nullptr},     // ›
    {0x2010, "-", nullptr},     // ‐
    {0x2011, "-", nullptr},     // non-breaking hyphen
    {0x2012, "-", nullptr},     // ‒
    {0x2013, "-", nullptr},     // –
    {0x2014, "-", nullptr},     // —
    {0x2015, "-", nullptr},     // ―
    {0x2212, "-", nullptr},     // −
    {0x00AD, "", nullptr},      // soft hyphen
    {0x2026, "...", nullptr},   // …
    {0x20AC, "EUR", nullptr},   // €
    {0x20BD, "руб.", "RUB"},    // ₽
    {0x2116, "No", nullptr},    // №
    {0x2022, "*", nullptr},     // •
    {0x00B7, ".", nullptr},     // ·
    {0x00D7, "x", nullptr},     // ×
    {0x00B1, "+-", nullptr},    // ±
    {0x00B0, "°", "o"},         // ° (kept where the code page has it)
    {0x2122, "(TM)", nullptr},  // ™
    {0x00A9, "(C)", nullptr},   // ©
    {0x00AE, "(R)", nullptr},   // ®
    {0x00BC, "1/4", nullptr},   // ¼
    {0x00BD, "1/2", nullptr},   // ½
    {0x00BE, "3/4", nullptr},   // ¾
    {0x00A0, " ", nullptr},     // no-break space
    {0x2007, " ", nullptr},     // figure space
    {0x2009, " ", nullptr},     // thin space
    {0x202F, " ", nullptr},     // narrow no-break space
    {0x0406, "I", nullptr},     // І
    {0x0456, "i", nullptr},     // і
    {0x0490, "Г", "G"},         // Ґ
    {0x0491, "г", "g"},         // ґ
    {0x0401, "Е", "E"},         // Ё, where the code page lacks it
    {0x0451, "е", "e"},         // ё
};

const Transliteration* FindTransliteration(char32_t code) {
  for (const Transliteration& t : kTransliterations) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

}  // namespace

Iconv::Iconv(const QByteArray& to, const QByteArray& from) : to_name(to) {
  cd = iconv_open(to.constData(), from.constData());
  const QByteArray f = from.toUpper();
  from_utf8 = f == "UTF-8" || f == "UTF8";
  if (cd == kInvalid) qWarning() << "Failed to load iconv codec " << to;
}

Iconv::~Iconv() {
  if (cd != kInvalid) iconv_close(static_cast<iconv_t>(cd));
}

bool Iconv::IsValid() const {
  return cd != kInvalid;
}

bool Iconv::ConvertPiece(const QByteArray& piece, QByteArray* out) {
  char buf[64];
  char* in = const_cast<char*>(piece.constData());
  size_t in_left = static_cast<size_t>(piece.size());
  QByteArray result;
  iconv(static_cast<iconv_t>(cd), nullptr, nullptr, nullptr, nullptr);
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = iconv(static_cast<iconv_t>(cd), &in, &in_left, &o, &o_left);
    result.append(buf, static_cast<int>(o - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      iconv(static_cast<iconv_t>(cd), nullptr, nullptr, nullptr, nullptr);
      return false;
    }
  }
  out->append(result);
  return true;
}

void Iconv::AppendReplacement(const char* in, size_t in_left, QByteArray* out, size_t* consumed) {
  char32_t code = 0;
  const int len =
      from_utf8 ? Utf8Decoder::DecodeOne(in, static_cast<int>(qMin<size_t>(in_left, 4)), &code) : 0;
  *consumed = len > 0 ? static_cast<size_t>(len) : 1;
  if (len == 0 && from_utf8) {
    // One "?" for a broken sequence: its lead byte and the continuation bytes that follow it.
    const unsigned char lead = static_cast<unsigned char>(in[0]);
    const size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    while (*consumed < expected && *consumed < in_left &&
           (static_cast<unsigned char>(in[*consumed]) & 0xC0) == 0x80)
      ++*consumed;
  }
  if (len > 0) {
    if (const Transliteration* t = FindTransliteration(code)) {
      if (ConvertPiece(QByteArray(t->text), out)) return;
      if (t->fallback && ConvertPiece(QByteArray(t->fallback), out)) return;
    } else {
      // Letters with accents and compatibility forms: their decomposition without the marks.
      const QString decomposed = QString::fromUcs4(&code, 1).normalized(QString::NormalizationForm_KD);
      QString base;
      for (const QChar ch : decomposed) {
        if (ch.category() != QChar::Mark_NonSpacing) base.append(ch);
      }
      if (!base.isEmpty() && base != QString::fromUcs4(&code, 1) && ConvertPiece(base.toUtf8(), out)) return;
    }
  }
  ConvertPiece(QByteArray("?"), out);
}

QByteArray Iconv::Convert(const QByteArray& input) {
  if (input.isEmpty()) return QByteArray();
  if (cd == kInvalid) return input;

  QByteArray result;
  char buf[kStepBytes];
  char* in = const_cast<char*>(input.constData());
  size_t in_left = static_cast<size_t>(input.size());
  iconv(static_cast<iconv_t>(cd), nullptr, nullptr, nullptr, nullptr);
  while (in_left > 0) {
    char* out = buf;
    size_t out_left = sizeof buf;
    const size_t r = iconv(static_cast<iconv_t>(cd), &in, &in_left, &out, &out_left);
    const int err = errno;
    // Every produced byte counts, zero bytes included.
    result.append(buf, static_cast<int>(out - buf));
    if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
    // A character the target lacks (EILSEQ), an invalid or a truncated input sequence (EINVAL):
    // put a replacement in its place and go on with the rest of the text.
    size_t consumed = 1;
    AppendReplacement(in, in_left, &result, &consumed);
    consumed = qMin(consumed, in_left);
    in += consumed;
    in_left -= consumed;
  }
  // Return a stateful target to its initial shift state.
  char* out = buf;
  size_t out_left = sizeof buf;
  if (iconv(static_cast<iconv_t>(cd), nullptr, nullptr, &out, &out_left) != static_cast<size_t>(-1))
    result.append(buf, static_cast<int>(out - buf));
  return result;
}
