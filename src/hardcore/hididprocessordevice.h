#pragma once

#include <QString>

#include <functional>

#include "hardcore/idprocessordevice.h"

// Keyboard-wedge identifier reader: its characters arrive as typed text through Input, and an
// identifier is a burst of characters ending with Enter. It has no port and is never started.
class HIDIdProcessorDevice : public IdProcessorDevice {
  Q_OBJECT
 public:
  // A clock in whole seconds since the epoch; the wall clock by default.
  typedef std::function<qint64()> Clock;

  HIDIdProcessorDevice();

  bool Probe(Port* port, PortSettings& settings) override;
  bool Run(Port* port, PortSettings settings, QVariantMap params) override;
  QString GetName() override;
  QString GetId() override;
  PortSettings GetRecommendedSettings() override;
  bool IsReady() override;

  // Feeds typed characters. A pause of more than max_pause_sec seconds restarts the collection.
  void Input(const QString& text);

  void SetClock(Clock value) { clock = std::move(value); }
  void SetMaxPause(qint64 seconds) { max_pause_sec = seconds; }

 private:
  qint64 last_time = 0;
  QString input_id;
  qint64 max_pause_sec = 2;
  Clock clock;
};
