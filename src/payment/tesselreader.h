#pragma once

#include <QByteArray>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "hardcore/idprocessordevice.h"
#include "payment/tesselprotocol.h"

// Driver of the workstation's own contactless identifier reader. Every card the reader reports
// becomes an identifier read for the page (Read, and Event "idread" with "id" and "serial");
// the page can give the reader a serial number to emit (StartRead with "emit_serial") and take
// it back (StopRead). The loop identifies the reader once, then listens for card reports and
// pings the reader every few seconds.
//
// Error texts (temporary): "error_io" (a packet cannot be written, or a received one is malformed,
// incomplete or fails its CRC), "error_init" (a malformed identification answer),
// "error_connect" (the reader did not answer a ping). A well-formed packet clears them.
class TesselReader : public IdProcessorDevice {
  Q_OBJECT
 public:
  // Production values by default; tests shorten them.
  struct Timing {
    int read_timeout_msec = 200;    // per read of a packet
    int ping_interval_msec = 3000;  // a ping when this long has passed since the last one
  };

  explicit TesselReader(QString uid);
  ~TesselReader() override;

  bool Probe(Port* port, PortSettings& settings) override;
  bool Run(Port* port, PortSettings settings, QVariantMap params) override;
  QString GetName() override;
  QString GetId() override;
  PortSettings GetRecommendedSettings() override;
  // Ready while the loop runs, the reader has identified itself and no error is set.
  bool IsReady() override;

  void SetTiming(const Timing& value) { timing = value; }

 public slots:
  // {"emit_serial": n}: the reader is told to emit n at the next pass. Answers true.
  QVariant StartRead(QVariant opt) override;
  // Takes an emitted serial back (the reader is told 0). Answers true.
  QVariant StopRead(QVariant opt) override;

 private:
  // Sends a packet (sync, reserved bytes and CRC filled in) and receives the answer into it.
  bool SendRecv(Port* port, TesselProtocol::Packet* packet, unsigned char cmd, const QByteArray& data);
  // Receives and handles one packet; a quiet line answers bulk.
  bool Recv(Port* port, TesselProtocol::Packet* packet, bool bulk);
  bool Id(Port* port);
  // Asks for the identification until the reader answers as one (or the line fails, or a stop).
  void Identify(Port* port);
  void Emit(Port* port);
  bool Ping(Port* port);

  Timing timing;
  // Under request_mutex:
  bool need_sync_emit_serial = false;
  uint32_t emit_serial = 0;
  uint64_t emit_generation = 0;  // counts changes, so a change during a send is sent again

  std::atomic<bool> running{false};
  std::atomic<bool> identified{false};
};
