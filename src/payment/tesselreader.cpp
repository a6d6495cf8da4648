/*
 * Drives the identifier reader over a serial port on the device thread. Run opens the port and
 * identifies the reader, then loops: it writes any pending serial to emit, pings on an interval
 * and receives packets until stop. Recv is the one receive path; every card report it accepts
 * becomes SetId plus an "idread" event, and its outcome sets or clears the temporary error.
 * StartRead and StopRead run on other threads and only change the emit request under
 * request_mutex. Emit picks that request up, and a line failure sends the loop back through
 * Reconnect and Identify.
 */
#include "payment/tesselreader.h"

#include <QThread>

#include "hardcore/port.h"
#include "hardcore/portposix.h"

using namespace TesselProtocol;

namespace {
const char* const kErrorIo = "error_io";
const char* const kErrorInit = "error_init";
}  // namespace

TesselReader::TesselReader(QString device_uid) : IdProcessorDevice(device_uid) {}

TesselReader::~TesselReader() {
  // The loop uses this object's members to its end: never go away under it.
  StopAndJoin();
}

QString TesselReader::GetName() {
  return QStringLiteral("Tessel Reader");
}

QString TesselReader::GetId() {
  return QStringLiteral("tesselreader");
}

PortSettings TesselReader::GetRecommendedSettings() {
  return PortSettings(PortSettings::BAUDRATE_115200, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                      PortSettings::STOPBIT_ENABLE);
}

bool TesselReader::IsReady() {
  return running && identified && !HasError(Error::DEVICE_ERROR_LATCHED) &&
         !HasError(Error::DEVICE_ERROR_TMP);
}

// Without the key the request is left untouched and the answer is still true. The value is cut to
// 32 bits, so 4294967297 is emitted as 1.
QVariant TesselReader::StartRead(QVariant opt) {
  const QVariantMap map = opt.toMap();
  if (map.contains(QStringLiteral("emit_serial"))) {
    const qint64 value = map.value(QStringLiteral("emit_serial")).toLongLong();
    std::lock_guard<std::mutex> lock(request_mutex);
    emit_serial = static_cast<uint32_t>(value);
    need_sync_emit_serial = true;
    // The generation advances even when the value is unchanged, so the same serial is written
    // again.
    ++emit_generation;
  }
  return true;
}

QVariant TesselReader::StopRead(QVariant) {
  std::lock_guard<std::mutex> lock(request_mutex);
  // Only a set serial is taken back, so repeated StopRead calls write nothing.
  if (emit_serial != 0) {
    emit_serial = 0;
    need_sync_emit_serial = true;
    ++emit_generation;
  }
  return true;
}

// Reads the two header bytes first to learn the size, then the rest. buf holds kMaxSize bytes,
// which is why the size is checked before the second read.
bool TesselReader::Recv(Port* port, Packet* packet, bool bulk) {
  unsigned char buf[kMaxSize];
  int got = 2;
  // Nothing read: answers bulk without touching the error state.
  if (!port->Read(buf, &got, timing.read_timeout_msec)) return bulk;
  if (buf[0] != kSync || buf[1] < kMinSize || buf[1] > kMaxSize) {
    SetError(QString::fromLatin1(kErrorIo));
    warning() << "Invalid sync/size";
    return false;
  }
  const int size = buf[1];
  int rest = size - 2;
  // The rest is size minus the two header bytes; for example, a 15-byte packet needs 13 more.
  if (!port->Read(buf + 2, &rest, timing.read_timeout_msec)) {
    SetError(QString::fromLatin1(kErrorIo));
    return false;
  }
  *packet = Parse(QByteArray(reinterpret_cast<const char*>(buf), size));
  if (packet->check != Packet::OK) {
    // A report that fails its CRC carries an identifier nobody can trust: it is not delivered.
    SetError(QString::fromLatin1(kErrorIo));
    warning() << "CRC mismatch, packet dropped, cmd" << packet->cmd;
    return false;
  }
  // A card report with fewer than 8 data bytes is accepted as a packet but not delivered.
  if (packet->cmd == HPROTO_CMD_CARD && packet->data.size() >= 8) {
    const unsigned char* d = reinterpret_cast<const unsigned char*>(packet->data.constData());
    const QString id_text = IdText(ReadLe32(d));
    const uint32_t serial = ReadLe32(d + 4);
    debug() << "resulted ID:" << id_text << "serial" << serial;
    SetId(id_text);
    QVariantMap data;
    data.insert(QStringLiteral("id"), id_text);
    data.insert(QStringLiteral("serial"), serial);
    emit Event(QStringLiteral("idread"), data);
  }
  // Any packet that passes the checks clears the error, whether it is an answer or a card report.
  ClearError();
  return true;
}

bool TesselReader::SendRecv(Port* port, Packet* packet, unsigned char cmd, const QByteArray& data) {
  const QByteArray bytes = Build(cmd, data);
  if (bytes.isEmpty() || !port->Write(bytes)) {
    SetError(QString::fromLatin1(kErrorIo));
    return false;
  }
  // The answer is whatever packet arrives next. If that is a card report, Recv delivers it and it
  // is also taken as this answer.
  return Recv(port, packet, false);
}

bool TesselReader::Id(Port* port) {
  Packet answer;
  if (!SendRecv(port, &answer, HPROTO_CMD_ID, QByteArray())) return false;
  // A size of exactly kMinSize means no data, so this test guarantees that d[0] exists.
  if (answer.cmd == 0 || answer.size <= kMinSize) {
    warning() << "Invalid cmd/size";
    SetError(QString::fromLatin1(kErrorInit));
    return false;
  }
  const unsigned char* d = reinterpret_cast<const unsigned char*>(answer.data.constData());
  // A wrong device type sets no error; Identify pauses and asks again.
  if (d[0] != kReaderType) {
    warning() << "Invalid tesselreader id";
    return false;
  }
  // Missing version bytes read as 0: data holding only the type gives "0.0".
  const int major = answer.data.size() > 1 ? d[1] : 0;
  const int minor = answer.data.size() > 2 ? d[2] : 0;
  const QByteArray version = QByteArray::number(major) + '.' + QByteArray::number(minor);
  debug() << "detected, version" << version.constData();
  return true;
}

void TesselReader::Emit(Port* port) {
  uint32_t serial = 0;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(request_mutex);
    // Nothing is pending, so nothing is sent. A failed send below leaves the request pending, and
    // it is retried on the next pass.
    if (!need_sync_emit_serial) return;
    serial = emit_serial;
    generation = emit_generation;
  }
  // The lock is not held while the reader is talked to: the page's slots never wait for the line.
  warning() << "Emit" << serial;
  Packet answer;
  if (!SendRecv(port, &answer, HPROTO_CMD_WRITE_SERIAL, Le32(serial))) return;
  std::lock_guard<std::mutex> lock(request_mutex);
  // If StartRead or StopRead changed the request during the send, the generation differs and the
  // request stays pending for the new value.
  if (emit_generation == generation) need_sync_emit_serial = false;
}

bool TesselReader::Ping(Port* port) {
  Packet answer;
  return SendRecv(port, &answer, HPROTO_CMD_PING, QByteArray());
}

void TesselReader::Identify(Port* port) {
  // A device that answers as something else would otherwise be asked without a pause.
  while (!stop && !port->LineFailed() && !Id(port)) Pause(timing.read_timeout_msec);
  if (stop || port->LineFailed()) return;
  identified = true;
  UpdateState();
}

bool TesselReader::Probe(Port* port, PortSettings& settings) {
  // One identification attempt; the port is closed again whatever the result.
  if (!port || !port->Open(settings)) return false;
  const bool found = Id(port);
  port->Close();
  return found;
}

bool TesselReader::Run(Port* port, PortSettings settings, QVariantMap) {
  if (!port || !port->Open(settings)) {
    SetError(QString::fromLatin1(kErrorConnect));
    return false;
  }
  running = true;
  UpdateState();
  Identify(port);
  // Identification counts as contact, so the first ping comes one interval later.
  long long last_ping = PortPosix::NowMsec();
  while (!stop) {
    if (port->LineFailed()) {
      // Unplugged or reset: the same port is opened again and the reader identified as at the
      // start; a serial still due is written then.
      identified = false;
      if (!Reconnect(port, settings)) break;
      Identify(port);
      last_ping = PortPosix::NowMsec();
      continue;
    }
    Emit(port);
    const long long now = PortPosix::NowMsec();
    if (now - last_ping >= timing.ping_interval_msec) {
      if (!Ping(port)) {
        warning() << "failed to ping";
        // Keeps a temporary error that the failed exchange already set, and sets the connect error
        // only when none is present.
        if (!HasError(Error::DEVICE_ERROR_TMP)) SetError(QString::fromLatin1(kErrorConnect));
      }
      last_ping = PortPosix::NowMsec();
    }
    if (HasError(Error::DEVICE_ERROR_TMP)) {
      // Card reports wait until a ping or write-serial answer clears the error; sleep until then
      // instead of spinning.
      const long long left = last_ping + timing.ping_interval_msec - PortPosix::NowMsec();
      // Sleeps until the next ping is due, bounded to between 1 ms and one read time-out. For
      // example, with 2000 ms left and the defaults, it sleeps 200 ms.
      Pause(qBound<long long>(1, left, timing.read_timeout_msec));
      continue;
    }
    Packet packet;
    // The result is ignored; Recv records errors itself, and a quiet line just starts the next
    // pass.
    Recv(port, &packet, false);
  }
  // Reached after a stop or a failed Reconnect: the state is reset and the port closed before
  // IsReady is reported again.
  running = false;
  identified = false;
  port->Close();
  UpdateState();
  return true;
}
