#pragma once

#include <QByteArray>
#include <QString>

#include "core/log.h"
#include "hardcore/portsettings.h"

// One serial port: synchronous open, timed read, write and close, with an optional hexadecimal
// trace of all traffic. A port is used by one thread at a time (the device bound to it); it has
// no lock of its own.
//
// The port id is the name under which the system knows the port; on POSIX it is the path of the
// device file (or of a link to it), e.g. "/dev/ttyUSB0".
class Port : public Log::Local {
 public:
  // hardware_debug: trace every byte written and read to the log (see ShowData).
  explicit Port(const QString& pid, bool hardware_debug = false);
  ~Port() override;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  QString GetPid() const { return pid; }
  bool IsOpen() const;
  // True when every byte written and read is traced to the log.
  bool IsHardwareDebug() const { return hardware_debug; }
  // Switches the trace; set by the port's owner while no thread uses the port.
  void SetHardwareDebug(bool on) { hardware_debug = on; }

  // Opens the port exclusively (raw 8-bit line, no flow control) and applies the settings;
  // unset fields keep the port's current values. An open port is closed and opened again.
  virtual bool Open(const PortSettings& settings);
  // Lets queued output leave the line (as long as it needs at the line rate, plus a second;
  // only what the line has not taken by then is dropped), discards input and closes. The port is
  // closed afterwards whatever the outcome.
  virtual void Close();

  // On entry *data_size is the capacity of data. Returns as soon as at least one byte is there
  // (whatever is buffered, up to the capacity) with *data_size set to the count; returns false
  // with *data_size = 0 when nothing arrived within read_timeout_msec or on error. A port whose
  // device has gone away fails only after the time-out, so a polling loop does not spin.
  virtual bool ReadChunk(unsigned char* data, int* data_size, unsigned int read_timeout_msec);
  // Fills exactly *data_size bytes by repeated ReadChunk calls, each with the full time-out.
  // On the first chunk that fails: false, *data_size = bytes received so far.
  bool Read(unsigned char* data, int* data_size, unsigned int read_timeout_msec);
  // Writes the whole buffer; true only if every byte was written. Gives up when the line takes
  // no byte for the write time-out: the one set by SetWriteTimeout, else the time-out last passed
  // to ReadChunk (5000 ms before the first read).
  virtual bool Write(const unsigned char* data, int data_size);
  bool Write(const char* data, int data_size) {
    return Write(reinterpret_cast<const unsigned char*>(data), data_size);
  }
  bool Write(const QByteArray& data) { return Write(data.constData(), data.size()); }
  // Writes like Write, for data that carries a secret (a card key): the trace shows every byte from
  // secret_from on as "**", so a check byte computed over the secret does not give it away either.
  bool WriteSecret(const QByteArray& data, int secret_from);
  // Bytes the last Write handed to the line, also when it failed part-way, so a caller can go on
  // from there instead of sending again what the device already has.
  int GetLastWritten() const { return last_written; }
  // The line failed since the last Open (hang-up, I/O error): the device has gone away, as an
  // unplugged USB adapter does. A time-out is not a failure.
  bool LineFailed() const { return line_failed; }
  // Looks at the line without reading or waiting, for a loop that has nothing to say to its
  // device for a while: false (and LineFailed from then on) when it has hung up or is closed.
  bool CheckLine();
  // Fixes the write time-out; reads no longer change it afterwards.
  void SetWriteTimeout(unsigned int msec) {
    write_timeout_msec = msec;
    write_timeout_fixed = true;
  }

  // Discard pending data: both directions / input only / output only. True on success.
  virtual bool Flush();
  virtual bool FlushIn();
  virtual bool FlushOut();

  // The traffic trace (only when hardware debugging is on): at most 256 bytes in hex.
  void ShowData(const unsigned char* data, int data_size, bool is_out);

 protected:
  int h = -1;  // the open file descriptor, -1 while closed
  // The line as opened, for the time queued output needs to leave it at Close.
  long line_bits_per_second = 0;
  int line_bits_per_char = 10;
  QString pid;
  bool hardware_debug = false;
  unsigned int write_timeout_msec = 5000;
  bool write_timeout_fixed = false;
  int last_written = 0;
  bool line_failed = false;
  int trace_secret_from = -1;  // while WriteSecret runs: the first output byte the trace hides
};
