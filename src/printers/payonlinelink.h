#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

#include "core/log.h"

class Port;

// The Payonline fiscal register's serial link, as a table of bytes and one exchange routine.
//
// A request is  STX LEN CODE(1|2) PASSWORD(4, LE) DATA LRC,  LEN counting from the code to the end
// of the data and LRC being the XOR of every byte from LEN to the last data byte. Before each
// request the host sends ENQ: NAK means "ready for a command", ACK means "still sending an earlier
// answer" (the host drains the line, acknowledges and asks again). The register acknowledges a
// request with ACK and answers  STX L ECHO(1|2) ERROR DATA LRC,  which the host acknowledges.
namespace Payonline {

const unsigned char STX = 0x02;
const unsigned char ENQ = 0x05;
const unsigned char ACK = 0x06;
const unsigned char NAK = 0x15;

// LEN is one byte: code, password and data together.
const int kMaxFrameBody = 255;

// Register commands.
enum Command : quint16 {
  CMD_STATUS = 0x10,         // short status: answer byte 4 = flags (high byte), byte 5 = mode
  CMD_PRINT_LINE = 0x17,     // 02 + up to 40 characters in CP1251
  CMD_CUT = 0x25,            // 01
  CMD_X_REPORT = 0x40,       // shift report, shift stays open
  CMD_Z_REPORT = 0x41,       // shift report that closes the shift
  CMD_CLOSE_RECEIPT = 0x85,  // payments, discount, taxes, text: 66 bytes
  CMD_CANCEL_RECEIPT = 0x88,
  CMD_CONTINUE_PRINT = 0xB0,
  CMD_EAN13 = 0xC2,         // the 12 digits as one number, 5 bytes LE
  CMD_GRAPHIC_LINE = 0xC5,  // repeat count (2 bytes LE), 02, bitmap
  CMD_OPEN_SHIFT = 0xE0,
  CMD_TLV = 0xFF0C,   // tag (2 LE), length (2 LE), value
  CMD_SALE = 0xFF46,  // one sale line: 154 bytes
};

// Register modes in byte 5 of the status answer.
enum Mode { MODE_SHIFT_OVER_24H = 3, MODE_SHIFT_CLOSED = 4 };

// Error codes with a meaning of their own to the driver.
const unsigned char kErrorNone = 0x00;
const unsigned char kErrorNotInSubmode = 0x72;      // "not supported in this submode": taken as success
const unsigned char kErrorNotInMode = 0x73;         // "not supported in this mode"
const unsigned char kErrorPrinting = 0x50;          // still printing the previous command's output
const unsigned char kErrorReceiptClosed = 0x55;     // "receipt closed: operation impossible"
const unsigned char kErrorAwaitingContinue = 0x58;  // waits for the continue-printing command (B0)
const unsigned char kErrorNoPaper = 0x6B;

inline int CodeSize(quint16 cmd) {
  return cmd > 0xFF ? 2 : 1;
}

// XOR of the bytes.
unsigned char Lrc(const char* data, int size);
// The whole request frame; empty when code, password and data exceed kMaxFrameBody.
QByteArray Frame(quint16 cmd, quint32 password, const QByteArray& data);
// A register answer frame (as the simulator sends it): STX, L, echo, error code, data, LRC.
QByteArray AnswerFrame(quint16 cmd, unsigned char error_code, const QByteArray& data);

// Little-endian field of `width` bytes; signed values are sign-extended.
QByteArray LittleEndian(qint64 value, int width);
// Whether the value fits a signed field of `width` bytes.
bool FitsSigned(qint64 value, int width);

}  // namespace Payonline

// One row of the register's error table.
struct PayOnlineErrorCode {
  unsigned char code;     // the register's error code
  const char* error_hr;   // Russian message, UTF-8
  unsigned char latched;  // non-zero: the error stays until the operator clears it
};

// The register's error table in its order, closing row (code 0, "Неизвестная ошибка", latched)
// last; *size counts the closing row too.
const PayOnlineErrorCode* PayonlineErrorTable(int* size);

// One request/answer exchange with the register over a port. Reports what went wrong; the caller
// decides what becomes a device error. Runs on one thread (the device's), one exchange at a time.
class PayonlineLink {
 public:
  // Time-outs of the link; the defaults are the register's.
  struct Timing {
    int enq_answer_msec = 1000;  // wait for NAK/ACK after ENQ
    int drain_msec = 100;        // draining an answer still being sent ends after this much silence
    int ack_msec = 1000;         // wait for the ACK of a request
    int answer_msec = 6000;      // wait for each part of the answer
    int enq_attempts = 5;
  };

  enum Result {
    RESULT_OK,               // an answer with a valid frame arrived and was acknowledged
    RESULT_IO_ERROR,         // no handshake, no ACK, short, malformed or corrupt answer
    RESULT_ACK_WRITE_FAILED  // the answer came but the ACK for it could not be written
  };

  explicit PayonlineLink(const Log::Local* log);

  void SetTiming(const Timing& timing);
  Timing GetTiming() const { return timing; }
  void SetPassword(quint32 value) { password = value; }
  quint32 GetPassword() const { return password; }
  // ENQ attempts give up early once the flag is set (null: never).
  void SetStopFlag(const std::atomic<bool>* flag) { stop_flag = flag; }

  // ENQ until the register says it is ready (NAK). RESULT_OK when it is.
  Result Enq(Port* port);
  // Sends the command and reads its answer. On RESULT_OK *answer holds the L answer bytes (echo,
  // error code, data; at most 255). Anything else leaves *answer empty.
  Result Exchange(Port* port, quint16 cmd, const QByteArray& data, QByteArray* answer);
  // The bytes of the last request written (for traces and tests).
  QByteArray LastFrame() const { return last_frame; }

  // Error code of an answer of the command (the byte after the echo); -1 when too short.
  static int ErrorCode(quint16 cmd, const QByteArray& answer);

 private:
  // Reads and drops input until none came for quiet_msec.
  void Drain(Port* port, int quiet_msec);
  bool Stopping() const { return stop_flag && stop_flag->load(); }

  const Log::Local* log;
  Timing timing;
  quint32 password = 0;  // the owner sets it (the printer: its "password" parameter)
  const std::atomic<bool>* stop_flag = nullptr;
  QByteArray last_frame;
};
