/*
 * Simulates an identifier reader with no hardware. Shift plus a digit on a registered window
 * becomes an "idread" event through a signal mapper, and Dispense answers at once with a
 * "dispense" event whose medium is named from the clock. It probes and runs successfully without
 * touching a port and always reports itself ready.
 */
#include "fakeidprocessordevice.h"

#include <QDateTime>
#include <QShortcut>
#include <QSignalMapper>
#include <QWidget>

FakeIdProcessorDevice::FakeIdProcessorDevice()
    : IdProcessorDevice(QStringLiteral("fake_id_reader")),
      signal_mapper(new QSignalMapper(this)),
      clock([] { return QDateTime::currentSecsSinceEpoch(); }) {
  // Each shortcut is mapped to its digit, and the mapper passes that digit to Fake.
  connect(signal_mapper, &QSignalMapper::mappedInt, this, &FakeIdProcessorDevice::Fake);
}

QVariant FakeIdProcessorDevice::GetState() {
  QVariantMap state = IdProcessorDevice::GetState().toMap();
  // Added on top of the base state so that dispensing is always offered.
  state.insert(QStringLiteral("dispense_ready"), true);
  return state;
}

bool FakeIdProcessorDevice::Probe(Port*, PortSettings&) {
  return true;
}

bool FakeIdProcessorDevice::Run(Port*, PortSettings, QVariantMap) {
  return true;
}

QString FakeIdProcessorDevice::GetName() {
  return QStringLiteral("FAKE id reader device");
}

QString FakeIdProcessorDevice::GetId() {
  return QStringLiteral("fakeidreaderdevice");
}

PortSettings FakeIdProcessorDevice::GetRecommendedSettings() {
  return PortSettings::GetNullPortSettings();
}

bool FakeIdProcessorDevice::IsReady() {
  return true;
}

void FakeIdProcessorDevice::RegisterFakeShortcuts(QWidget* parent) {
  if (!parent) return;
  // A second set on the same window would make every key ambiguous.
  shortcut_parents.removeAll(QPointer<QWidget>());
  if (shortcut_parents.contains(QPointer<QWidget>(parent))) return;
  shortcut_parents.append(QPointer<QWidget>(parent));
  for (int n = 0; n <= 9; ++n) {
    // Qt::Key_0 to Qt::Key_9 are consecutive, so n from 0 to 9 yields Shift+0 to Shift+9.
    auto* shortcut = new QShortcut(QKeySequence(Qt::SHIFT + Qt::Key_0 + n), parent);
    // The keys act anywhere in the parent's window, not just in the focused widget.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, signal_mapper, qOverload<>(&QSignalMapper::map));
    signal_mapper->setMapping(shortcut, n);
  }
}

void FakeIdProcessorDevice::Fake(int n) {
  warning() << "Fake" << n << "serial" << n;
  QVariantMap data;
  data.insert(QStringLiteral("id"), QString::number(n));
  data.insert(QStringLiteral("serial"), QString::number(n));
  data.insert(QStringLiteral("result"), true);
  emit Event(QStringLiteral("idread"), data);
}

QVariant FakeIdProcessorDevice::Dispense(QVariant) {
  QVariantMap data;
  // The seconds come from the injectable clock, so a test that calls SetClock gets predictable
  // ids.
  data.insert(QStringLiteral("id"), QString(QStringLiteral("demo") + QString::number(clock())));
  data.insert(QStringLiteral("serial"), QString(QStringLiteral("demo") + QString::number(clock())));
  data.insert(QStringLiteral("result"), true);
  emit Event(QStringLiteral("dispense"), data);
  return true;
}
