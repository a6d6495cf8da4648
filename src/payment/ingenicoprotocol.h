#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

class Port;
namespace Log {
class Local;
}

// The Ingenico terminal's serial protocol, without the device around it.
//
// Frame, the same in both directions: 0x01, the payload length N (two bytes, high byte first),
// N payload bytes. No checksum, no acknowledgement: every frame of the workstation is either a
// request or the reply to the command just received.

namespace IngenicoProtocol {

const unsigned char kFrameStart = 0x01;
const int kMaxPayload = 0xFFFF;
const char kFieldSeparator = 0x1B;  // between the fields of a request

// Header and payload in one buffer; empty when the payload is longer than a frame can carry.
QByteArray EncodeFrame(const QByteArray& payload);

// Requests, the first frame of each exchange.
QByteArray PurchaseRequest(int amount);  // "1", "1", "643", the amount as 150.50, "", ""
// The service requests: two digits, then four ESC with nothing between them.
QByteArray ReconciliationRequest();
QByteArray CashierMenuRequest();
QByteArray AdminMenuRequest();
// Minor units as text with exactly two decimals: 15050 -> "150.50", 100 -> "1.00".
QByteArray AmountText(int amount);

// A payload as the log shows it: up to the first zero byte, ESC as "->", at most max_bytes. The
// terminal's texts (STATUS:, WARNING:, PRINT:) are decoded from its code page, Windows-1251; every
// other payload is shown byte for byte (Latin-1).
QString ShowPayload(const QByteArray& payload, int max_bytes = 256);
// ShowPayload as a debug line carries it: in double quotes, escaped as the framework's debug
// stream escapes a text (\" \\ \b \f \n \r \t, and \uXXXX for any other character it does not
// print). Made directly from the bytes, without a debug stream: a relayed block passes through
// the log twice.
QString QuotedPayload(const QByteArray& payload, int max_bytes = 256);

// One command of the terminal, split into its fields. The rows of the command table are tried in
// order; the first prefix that the payload begins with decides the kind.
struct Command {
  enum Kind {
    DEVICEOPEN,  // "DEVICEOPEN:SOCKET": a new socket
    IOCTL,       // "IOCTL:<index>:<value>:...": socket time-out = value x 10 ms
    CONNECT,     // "CONNECT:<index>:<host>:<port>"
    DISCONNECT,  // "DISCONNECT:<index>"
    WRITE,       // "WRITE:<index>:<raw bytes>"
    READ,        // "READ:<index>:<maximum>"
    STATUS,      // "STATUS:<text>", Windows-1251
    WARNING,     // "WARNING:<text>", Windows-1251
    PRINT,       // "PRINT:<text>", Windows-1251: one line of the cheque
    STORERC,     // "STORERC:<code>"
    OTHER        // anything else, "ENDTR" included: answered "OK"
  };

  Kind kind = OTHER;
  // False when the fields are too few or malformed: the command is answered "ER".
  bool well_formed = true;
  qint64 index = -1;           // socket index (a field that is not a number counts as 0)
  qint64 value = 0;            // IOCTL value, READ maximum
  QByteArray host;             // CONNECT
  qint64 port = 0;             // CONNECT
  QByteArray data;             // WRITE: the bytes to send; STATUS, WARNING, PRINT, STORERC: the text
  bool ends_exchange = false;  // OTHER beginning with "ENDTR"

  static Command Parse(const QByteArray& payload);
  // The command word of a kind ("DEVICEOPEN:SOCKET", "IOCTL", ..., "" for OTHER).
  static const char* Prefix(Kind kind);
};

// A decimal field; text that is not a number counts as 0.
qint64 NumberField(const QByteArray& field);

// Reads and writes frames over a port. Every wait is cut into slices of at most slice_msec, and
// the stop check is asked between slices, so a stopping device leaves within one slice.
class FrameLink {
 public:
  typedef std::function<bool()> StopCheck;

  // Log lines go to log (the device's module); null logs nothing.
  FrameLink(Port* port, int frame_timeout_msec, int slice_msec, StopCheck stop, const Log::Local* log);

  // Purges the port (and drops what was read ahead), then writes the frame in one write. False
  // on failure (logged).
  bool Send(const QByteArray& payload);
  // Waits for a frame start (skipping other bytes, each with a warning), then reads the length
  // and the payload. Each read waits at most the frame time-out. False on silence, a broken
  // frame or stop.
  bool Recv(QByteArray& payload);
  // True when the last failure of Recv was the stop check.
  bool Stopped() const { return stopped; }

 private:
  // Takes exactly size bytes: first what was read ahead, then from the port; each read of the
  // port may wait up to the frame time-out. A read takes whatever the line has (up to a few
  // kilobytes), so a frame that has arrived whole costs one read, not one per field.
  bool ReadExactly(unsigned char* data, int size);

  Port* port;
  std::vector<unsigned char> ahead;  // bytes read from the port that no frame has taken yet
  size_t ahead_begin = 0;
  size_t ahead_end = 0;
  int frame_timeout_msec;
  int slice_msec;
  StopCheck stop;
  const Log::Local* log;
  bool stopped = false;
};

}  // namespace IngenicoProtocol
