#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

#include "hardcore/port.h"
#include "printers/printerdevice.h"

// Custom KPM150H receipt printer. It prints with a TrueType font held in the printer: at start the
// driver checks that the font is there, downloads the program's copy (":/hardcore/tessel.ttf")
// when it is not, and selects it. Text goes out as UTF-8, "||ean13:" lines as the printer's
// EAN-13 command, and every job ends with a cut. A status query every few seconds sets the
// temporary errors. The command bytes and the status table live in kpm150hprotocol.h.
//
// Jobs wait in the list until the font is selected and while the printer reports a fault that
// keeps it from printing (paper near its end does not).
//
// Threads: AddDirectPrintTask on the caller's thread; everything else on the device thread.
class KPM150H : public PrinterDevice {
  Q_OBJECT
 public:
  // The loop's intervals; the defaults are the production values.
  struct Timing {
    int status_interval_msec = 5000;  // between two status queries
    int read_timeout_msec = 1000;     // wait for an answer (each chunk of it)
    int answer_gap_msec = 50;         // silence that ends an answer read only to be drained
    int reset_pause_msec = 100;       // after a reset
    int font_retry_msec = 5000;       // between two failed font set-ups
    int idle_wait_msec = 1000;        // longest sleep of the loop without jobs
    int write_timeout_msec = 5000;    // a write gives up when the line takes no byte for this long
  };

  explicit KPM150H(QString device_uid);
  ~KPM150H() override;

  QString GetName() override { return QStringLiteral("Custom KPM150H"); }
  QString GetId() override { return QStringLiteral("kpm150h"); }
  PortSettings GetRecommendedSettings() override;
  // True once the font is selected and while the last status shows nothing that stops printing.
  bool IsReady() override;

  void SetTiming(const Timing& timing);
  Timing GetTiming() const;

  bool Probe(Port* port, PortSettings& settings) override;
  bool Run(Port* port, PortSettings settings, QVariantMap params) override;

  // Steps of the run loop.
  // Checks for the font, downloads it when missing, selects it. True when it is selected.
  bool SetupTTFFont(Port* port);
  using PrinterDevice::Print;
  // False when the job's bytes did not all go out.
  bool Print(Port* port, DirectPrintTask& task);
  // One status query; its answer replaces the temporary errors. False when it went unanswered.
  using Device::UpdateState;
  bool UpdateState(Port* port);

  bool IsFontReady() const { return font_ready; }

  // The bytes of one job; lines that cannot be printed are skipped, with a reason in warnings.
  static QByteArray JobBytes(const QString& content, QStringList* warnings = nullptr);
  // The errors of a status answer; false (and no errors) when it is not a status answer.
  static bool StatusErrors(const QByteArray& answer, ErrstrSet* errors);
  // The download request for the font file (header and file).
  static QByteArray FontDownloadRequest(const QByteArray& font);
  // The program's copy of the font; empty when the resource is missing.
  static QByteArray FontFile();

 private:
  bool WriteAll(Port* port, const QByteArray& bytes);
  // Reads exactly size bytes; false when they did not all arrive.
  bool ReadExact(Port* port, int size, QByteArray* answer);
  // Reads what the printer sends (at most capacity bytes) and throws it away.
  void Drain(Port* port, int capacity);
  bool ReadAck(Port* port);
  bool CanPrintNow();
  void ArmWriteTimeout(Port* port);
  // What the loop does once the port is open: reset, start-up queries, the font.
  void StartUp(Port* port);

  QByteArray font_request;  // the download request, built once (device thread)
  std::atomic<bool> font_ready{false};
  std::atomic<bool> status_answered{false};
  mutable std::mutex timing_mutex;
  Timing timing;
};
