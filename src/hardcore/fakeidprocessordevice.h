#pragma once

#include <QList>
#include <QPointer>

#include <functional>

#include "hardcore/idprocessordevice.h"

class QSignalMapper;
class QWidget;

// Simulated identifier reader for testing the web application without hardware: Shift+digit on
// the main window reads that digit as an identifier, and Dispense answers at once with a made-up
// medium. It has no port and is never started.
class FakeIdProcessorDevice : public IdProcessorDevice {
  Q_OBJECT
 public:
  typedef std::function<qint64()> Clock;  // whole seconds since the epoch

  FakeIdProcessorDevice();

  QVariant GetState() override;
  bool Probe(Port* port, PortSettings& settings) override;
  bool Run(Port* port, PortSettings settings, QVariantMap params) override;
  QString GetName() override;
  QString GetId() override;
  PortSettings GetRecommendedSettings() override;
  bool IsReady() override;
  // Installs Shift+0 .. Shift+9 on parent's window (once per window).
  void RegisterFakeShortcuts(QWidget* parent) override;

  void SetClock(Clock value) { clock = std::move(value); }

 public slots:
  QVariant Dispense(QVariant opt) override;

 private slots:
  void Fake(int n);

 private:
  QSignalMapper* signal_mapper;
  QList<QPointer<QWidget>> shortcut_parents;
  Clock clock;
};
