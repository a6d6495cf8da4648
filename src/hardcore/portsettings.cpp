/*
 * Converts PortSettings between its four enum fields and the colon-separated text form, with one
 * token table per field indexed by the enum value. Token maps a value to its text and Match maps
 * text back to an index; ToString and FromString are built from the two.
 */
#include "hardcore/portsettings.h"

#include <QStringList>

namespace {

// Each table's position equals the enum value, so position 0 belongs to the unset member; for
// example, BAUDRATE_9600 is 2 and gives "9600".
const char* const kBaudrateTokens[] = {"", "2400", "9600", "19200", "38400", "57600", "115200"};
const char* const kParityTokens[] = {"", "none", "even", "odd"};
const char* const kBitsTokens[] = {"", "7", "8"};
// STOPBIT_ENABLE (two stop bits) is "1", STOPBIT_DISABLE (one stop bit) is "0".
const char* const kStopBitTokens[] = {"", "1", "0"};

template <typename E, int N>
QString Token(const char* const (&tokens)[N], E value) {
  const int i = static_cast<int>(value);
  // Values at or below 0, or at or past N (BAUDRATE_MAX is 7 for a seven-entry table), give an
  // empty string, the same text as an unset field.
  return (i > 0 && i < N) ? QString::fromLatin1(tokens[i]) : QString();
}

// Index of the token equal to s (case-sensitive), or 0 when none matches.
template <int N>
int Match(const char* const (&tokens)[N], const QString& s) {
  // The search starts at 1, so the index-0 entry is never matched and 0 stays free to mean "no
  // match".
  for (int i = 1; i < N; ++i) {
    if (s == QLatin1String(tokens[i])) return i;
  }
  return 0;
}

}  // namespace

PortSettings::PortSettings(Baudrate baudrate_, Parity parity_, Bits bits_, StopBit stopbit_)
    : baudrate(baudrate_), parity(parity_), bits(bits_), stopbit(stopbit_) {}

bool PortSettings::operator==(const PortSettings& other) const {
  return baudrate == other.baudrate && parity == other.parity && bits == other.bits &&
         stopbit == other.stopbit;
}

PortSettings PortSettings::GetNullPortSettings() {
  return PortSettings();
}

QString PortSettings::ToString() const {
  return Token(kBaudrateTokens, baudrate) + QLatin1Char(':') + Token(kParityTokens, parity) +
         QLatin1Char(':') + Token(kBitsTokens, bits) + QLatin1Char(':') + Token(kStopBitTokens, stopbit);
}

bool PortSettings::FromString(const QString& s) {
  // KeepEmptyParts keeps ":::" at four parts; "9600:none:8" has three parts and is rejected before
  // any field changes.
  const QStringList parts = s.split(QLatin1Char(':'), Qt::KeepEmptyParts, Qt::CaseSensitive);
  if (parts.size() != 4) return false;
  // Each field is assigned as soon as its part matches, so "9600:bad:8:0" still sets baud, bits
  // and stop bits but returns false.
  int recognised = 0;
  if (const int i = Match(kBaudrateTokens, parts[0])) {
    baudrate = static_cast<Baudrate>(i);
    ++recognised;
  }
  if (const int i = Match(kParityTokens, parts[1])) {
    parity = static_cast<Parity>(i);
    ++recognised;
  }
  if (const int i = Match(kBitsTokens, parts[2])) {
    bits = static_cast<Bits>(i);
    ++recognised;
  }
  if (const int i = Match(kStopBitTokens, parts[3])) {
    stopbit = static_cast<StopBit>(i);
    ++recognised;
  }
  return recognised == 4;
}

// BAUDRATE_NULL, BAUDRATE_MAX and any value cast from outside the enum fall to the default and
// give 0.
int PortSettings::BaudrateValue(Baudrate value) {
  switch (value) {
    case BAUDRATE_2400:
      return 2400;
    case BAUDRATE_9600:
      return 9600;
    case BAUDRATE_19200:
      return 19200;
    case BAUDRATE_38400:
      return 38400;
    case BAUDRATE_57600:
      return 57600;
    case BAUDRATE_115200:
      return 115200;
    default:
      return 0;
  }
}
