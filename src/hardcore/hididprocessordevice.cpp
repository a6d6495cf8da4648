/*
 * Builds identifiers from the text a keyboard-wedge reader types: characters collect until a
 * carriage return or line feed, which then sets the device's id and emits "idread". A pause longer
 * than max_pause_sec, timed by the injectable clock, discards a partial id. It never probes or
 * runs on a port.
 */
#include "hididprocessordevice.h"

#include <QDateTime>

HIDIdProcessorDevice::HIDIdProcessorDevice()
    : IdProcessorDevice(QStringLiteral("hid_id_reader")),
      clock([] { return QDateTime::currentSecsSinceEpoch(); }) {}

bool HIDIdProcessorDevice::Probe(Port*, PortSettings&) {
  return false;
}

bool HIDIdProcessorDevice::Run(Port*, PortSettings, QVariantMap) {
  return false;
}

QString HIDIdProcessorDevice::GetName() {
  return QStringLiteral("HID device");
}

QString HIDIdProcessorDevice::GetId() {
  return QStringLiteral("hididreaderdevice");
}

PortSettings HIDIdProcessorDevice::GetRecommendedSettings() {
  return PortSettings::GetNullPortSettings();
}

bool HIDIdProcessorDevice::IsReady() {
  return true;
}

void HIDIdProcessorDevice::Input(const QString& text) {
  const qint64 now = clock();
  // With last_time 100 and a limit of 2, input at 103 starts a fresh id, so stray typing does not
  // prefix a later scan.
  if (now > last_time + max_pause_sec) input_id.clear();
  last_time = now;
  // Empty input still updates the timestamp, which keeps the current id alive.
  if (text.isEmpty()) return;
  const QChar first = text.at(0);
  if (first == QLatin1Char('\r') || first == QLatin1Char('\n')) {
    // A line end with nothing collected emits nothing, so a reader that sends both CR and LF
    // produces only one event.
    if (input_id.isEmpty()) return;
    const QString read_id = input_id;
    input_id.clear();
    debug() << "read ID:" << read_id;
    // The id is set before the event is emitted, so anything that handles the event already sees
    // the new id on the device.
    SetId(read_id);
    QVariantMap data;
    data.insert(QStringLiteral("id"), read_id);
    emit Event(QStringLiteral("idread"), data);
    return;
  }
  input_id += text;
}
