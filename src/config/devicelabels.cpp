/*
 * Turns serial line settings into operator-facing texts. Each list function returns the texts of
 * one setting box in enumerator order. SettingsText looks each of the four PortSettings values up
 * in those lists through Pick and joins the texts it finds with commas.
 */
#include "devicelabels.h"

#include <QCoreApplication>

namespace DeviceLabels {

namespace {

QString Tr(const char* text) {
  return QCoreApplication::translate("DeviceLabels", text);
}

// Enumerators start at 1, so value 1 takes index 0. Zero, negative or past-the-end values give an
// empty string, which SettingsText reads as "not set" and leaves out. For example, a baud rate of
// 3 picks "19200" from the six baud texts.
QString Pick(const QStringList& texts, int enumerator) {
  return enumerator >= 1 && enumerator <= texts.size() ? texts.at(enumerator - 1) : QString();
}

}  // namespace

QStringList BaudrateTexts() {
  return {QStringLiteral("2400"),  QStringLiteral("9600"),  QStringLiteral("19200"),
          QStringLiteral("38400"), QStringLiteral("57600"), QStringLiteral("115200")};
}

QStringList ParityTexts() {
  return {Tr("нет"), Tr("чётный"), Tr("нечётный")};
}

QStringList BitsTexts() {
  return {Tr("7 бит"), Tr("8 бит")};
}

// STOPBIT_ENABLE is the second stop bit switched on.
QStringList StopBitTexts() {
  return {Tr("2 стоп-бита"), Tr("1 стоп-бит")};
}

QString SettingsText(const PortSettings& settings) {
  QStringList parts;
  const QString baud = Pick(BaudrateTexts(), settings.GetBaudrate());
  if (!baud.isEmpty()) parts << baud + Tr(" бод");
  const QString parity = Pick(ParityTexts(), settings.GetParity());
  if (!parity.isEmpty()) parts << Tr("чётность: ") + parity;
  const QString bits = Pick(BitsTexts(), settings.GetBits());
  if (!bits.isEmpty()) parts << bits;
  const QString stop = Pick(StopBitTexts(), settings.GetStopBit());
  if (!stop.isEmpty()) parts << stop;
  return parts.join(QStringLiteral(", "));
}

}  // namespace DeviceLabels
