#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <mutex>

#include "hardcore/deviceparams.h"
#include "hardcore/port.h"
#include "printers/printerdevice.h"

// TSC thermal label printer, spoken to in TSPL. Each job becomes one label with one Code 128
// barcode per "||bar128:" line (other lines are not printed); the label size and the barcode
// position come from the device parameters "size_w", "size_h" (millimetres), "offset_w",
// "offset_h" (dots). A one-byte status query every 3 s sets the errors and decides whether jobs
// go out: while the printer reports a fault or does not answer, they wait in the list.
//
// Threads: AddDirectPrintTask on the caller's thread; everything else on the device thread.
class TSCPrinter : public PrinterDevice {
  Q_OBJECT
 public:
  // The loop's intervals; the defaults are the production values.
  struct Timing {
    int status_interval_msec = 3000;  // between two status queries
    int status_timeout_msec = 5000;   // wait for the status byte
    int idle_wait_msec = 1000;        // longest sleep of the loop without jobs
    int write_timeout_msec = 5000;    // a write gives up when the line takes no byte for this long
  };

  // The label layout from the device parameters; 0 where a value is not configured.
  struct LabelParams {
    unsigned int size_w = 0;
    unsigned int size_h = 0;
    unsigned int offset_w = 0;
    unsigned int offset_h = 0;
  };

  explicit TSCPrinter(QString device_uid);
  ~TSCPrinter() override;

  QString GetName() override { return QStringLiteral("TSC printer"); }
  QString GetId() override { return QStringLiteral("tsc"); }
  PortSettings GetRecommendedSettings() override;
  // True when the last status query was answered and the device holds no error.
  bool IsReady() override;

  void SetTiming(const Timing& timing);
  Timing GetTiming() const;

  bool Probe(Port* port, PortSettings& settings) override;
  bool Run(Port* port, PortSettings settings, QVariantMap params) override;

  // The status query: true when the printer answered and reported no error.
  bool GetStatus(Port* port);
  // Writes buffer_data and empties it (what could not be written is dropped); false when the
  // write failed.
  bool Flush(Port* port);

  // Keys, ranges, defaults and labels of the layout parameters ("size_w", "size_h", "offset_w",
  // "offset_h").
  static const DeviceParams& ParamTable();
  // Reads the layout from the device parameters through ParamTable(). A size (or offset) pair is
  // taken only when both keys are there; a value the table refuses keeps its default, with a
  // warning.
  static LabelParams ReadParams(const QVariantMap& params, QStringList* warnings = nullptr);
  // The TSPL text of one label: a barcode for each "||bar128:" line (one the printer cannot take
  // is left out, with a reason in warnings), and each plain line that is not blank (a product's
  // name, its price) as text beside the barcodes; other "||" markup is not printed.
  static QByteArray LabelText(const LabelParams& params, const QString& content,
                              QStringList* warnings = nullptr);
  // The errors a status byte stands for (none for the values that mean no fault).
  static ErrstrSet StatusErrors(unsigned char status);
  // Longest barcode content the label takes.
  static const int kMaxBarcodeLength = 10;

 private:
  // False when the label did not go out whole.
  bool PrintLabel(Port* port, const DirectPrintTask& task, const LabelParams& params);
  void ArmWriteTimeout(Port* port);

  QByteArray buffer_data;  // commands composed but not yet written
  std::atomic<bool> is_ready{false};
  mutable std::mutex timing_mutex;
  Timing timing;
};
