#include "devicelabels.h"

#include <QCoreApplication>

namespace DeviceLabels {

namespace {

QString Tr(const char* text) {
  return QCoreApplication::translate("DeviceLabels", text);
}

QString Pick(const QStringList& texts, int enumerator) {
  return enumerator >= 1 && enumerator <= texts.size() ? texts.at(enumerator - 1) : QString();
}

// Driver parameters: driver id (empty: any driver), key, what it means.
struct ParamRow {
  const char* device_id;
  const char* key;
  const char* text;
};

const ParamRow kParams[] = {
    {"ingenico", "allowed_hosts",
     QT_TRANSLATE_NOOP("DeviceLabels",
                       "Адреса банка, к которым терминал может подключаться (хост:порт через запятую)")},
    {"ddm", "card_key",
     QT_TRANSLATE_NOOP("DeviceLabels", "Ключ шифрования карт (24 шестнадцатеричные цифры)")},
    {"ddm", "key_a", QT_TRANSLATE_NOOP("DeviceLabels", "Ключ доступа к картам (12 шестнадцатеричных цифр)")},
};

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

QString ParamText(const QString& device_id, const QString& key) {
  for (const ParamRow& row : kParams)
    if (device_id == QLatin1String(row.device_id) && key == QLatin1String(row.key)) return Tr(row.text);
  return QString();
}

}  // namespace DeviceLabels
