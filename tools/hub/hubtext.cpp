/*
 * Escapes text that peers chose for the log and listings, and turns the escapes back. Printable
 * looks for the first character NeedsEscape flags and returns the input untouched if there is
 * none; otherwise it copies the clean prefix and escapes the rest. Unescape walks the text once
 * and decodes backslash sequences with HexValue. Any sequence it cannot decode is copied as it
 * stands. Neither function keeps any state.
 */
#include "hubtext.h"

namespace HubText {

namespace {

// Backslash is flagged so that the escape character itself round-trips. The categories are
// controls, format marks, surrogate halves, private-use and unassigned code points, and line or
// paragraph separators.
bool NeedsEscape(QChar c) {
  if (c == QLatin1Char('\\')) return true;
  switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return true;
    default:
      return false;
  }
}

// One hex digit in either case; any other character gives -1, which the caller treats as an
// incomplete escape.
int HexValue(QChar c) {
  const ushort u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

}  // namespace

QString Printable(const QString& text) {
  int i = 0;
  while (i < text.size() && !NeedsEscape(text.at(i))) ++i;
  // Nothing to escape: the same string comes back with no copy built.
  if (i == text.size()) return text;
  QString out = text.left(i);
  for (; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (!NeedsEscape(c)) {
      out += c;
      continue;
    }
    switch (c.unicode()) {
      case '\\':
        out += QLatin1String("\\\\");
        break;
      case '\n':
        out += QLatin1String("\\n");
        break;
      case '\r':
        out += QLatin1String("\\r");
        break;
      case '\t':
        out += QLatin1String("\\t");
        break;
      default:
        if (c.unicode() < 0x100)
          out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
          out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
  }
  return out;
}

QString Unescape(const QString& text) {
  if (!text.contains(QLatin1Char('\\'))) return text;
  QString out;
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // A backslash that ends the text has nothing to escape and is kept.
    if (c != QLatin1Char('\\') || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const QChar kind = text.at(i + 1);
    if (kind == QLatin1Char('\\')) {
      out += QLatin1Char('\\');
      ++i;
    } else if (kind == QLatin1Char('n')) {
      out += QLatin1Char('\n');
      ++i;
    } else if (kind == QLatin1Char('r')) {
      out += QLatin1Char('\r');
      ++i;
    } else if (kind == QLatin1Char('t')) {
      out += QLatin1Char('\t');
      ++i;
    } else if (kind == QLatin1Char('x') || kind == QLatin1Char('u')) {
      const int digits = kind == QLatin1Char('x') ? 2 : 4;
      int value = 0;
      // All digits must fit after the kind letter. For "\x4" (size 3) at i=0, 0+1+2<3 fails, so
      // the backslash is kept and later turns copy the x and the 4.
      bool ok = i + 1 + digits < text.size();
      for (int d = 0; ok && d < digits; ++d) {
        const int h = HexValue(text.at(i + 2 + d));
        ok = h >= 0;
        // With h = -1 the value turns meaningless, but ok is then false, so the loop stops and the
        // value is never used.
        value = value * 16 + h;
      }
      if (ok) {
        out += QChar(static_cast<ushort>(value));
        // Moves i onto the last digit, and the loop's ++i steps past it.
        i += 1 + digits;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace HubText
