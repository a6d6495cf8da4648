#pragma once

#include <QString>

#include <mutex>

#include <initializer_list>

#include "hardcore/buffer.h"
#include "hardcore/iconv.h"
#include "hardcore/port.h"
#include "printers/printerdevice.h"

// What a printer is asked in a probe and how many answer bytes to wait for.
struct SimplePrinterProbeRule {
  QByteArray request;
  int min_response_size = 0;
};

// Common driver of serial receipt printers that take CP866 text with embedded command bytes.
// Jobs are queued by AddDirectPrintTask and printed by the run loop on the device thread, which
// also asks the printer for its status (every 5 s by default) and turns the answer into the
// device's temporary errors. A model supplies its command bytes, status decoding and probe rule.
//
// The buffer, the converter and the port belong to the device thread; the job queue is the
// printer base's.
class SimplePrinterDevice : public PrinterDevice {
  Q_OBJECT
 public:
  // The loop's intervals; the defaults are the production values.
  struct Timing {
    int status_interval_msec = 5000;  // between two status requests
    int status_timeout_msec = 5000;   // wait for the first byte of a status answer
    int answer_gap_msec = 50;         // silence that ends an answer once it has begun
    int idle_wait_msec = 1000;        // longest sleep of the loop without jobs
    int probe_timeout_msec = 5000;    // wait for the probe answer
    int write_timeout_msec = 5000;    // a write gives up when the line takes no byte for this long
  };

  explicit SimplePrinterDevice(QString device_uid);
  ~SimplePrinterDevice() override;

  void SetTiming(const Timing& timing);
  Timing GetTiming() const;

  bool Probe(Port* port, PortSettings& settings) override;
  bool Run(Port* port, PortSettings settings, QVariantMap params) override;
  // Writes the buffered bytes in one write; on failure they stay buffered for the next flush.
  bool Flush(Port* port);

  // Model operations; the command operations append bytes to the buffer and send nothing.
  virtual SimplePrinterProbeRule GetProbeRule();
  virtual bool CheckProbeResponse(unsigned char* response);
  virtual void Init(Buffer& b);
  virtual void PrintCut(Buffer& b);
  virtual void PrintParticialCut(Buffer& b);
  virtual void PrintDoubleWidth(Buffer& b, bool on);
  virtual void PrintDoubleHeight(Buffer& b, bool on);
  virtual void PrintHightlight(Buffer& b, bool on);
  virtual void PrintUnderline(Buffer& b, bool on);
  virtual void PrintRightTurn(Buffer& b, bool on);
  virtual void PrintLeft(Buffer& b);
  virtual void PrintCenter(Buffer& b);
  virtual void PrintRight(Buffer& b);
  virtual void PrintInvert(Buffer& b);
  virtual void PrintNormal(Buffer& b);
  virtual void PrintBr(Buffer& b);
  virtual void RequestStatus(Buffer& b);
  // Turns a status answer into the temporary errors; the default clears them.
  virtual void ProcessStatus(const char* data, int size);
  virtual double LineHeight();
  virtual double WrapHeight();

  // Paper used by a receipt of that content: trunc(LineHeight() x lines + WrapHeight()).
  int ChequeLength(const QString& content);

 protected:
  // Appends command bytes.
  static void Append(Buffer& b, std::initializer_list<int> bytes);
  // Bit test on an answer byte.
  static bool Bit(const char* data, int index, unsigned char mask) {
    return (static_cast<unsigned char>(data[index]) & mask) != 0;
  }

  // Replaces the temporary errors by the given set (latched errors stay).
  void SetStatusErrors(const ErrstrSet& errors);

  Buffer buffer;
  Iconv iv;

 private:
  void PrintTaskNow(Port* port, const DirectPrintTask& task);
  void PollStatus(Port* port);

  mutable std::mutex timing_mutex;
  Timing timing;
};
