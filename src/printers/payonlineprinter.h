#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <mutex>

#include "hardcore/deviceparams.h"
#include "hardcore/port.h"
#include "hardcore/statusbits.h"
#include "printers/jobspool.h"
#include "printers/payonlinelink.h"
#include "printers/printerdevice.h"

class QTextCodec;

// The Payonline fiscal register: every fiscal job becomes a receipt registered with the tax
// authority's operator (sale lines, cashier, text, barcodes, payment), plain jobs print as text
// and are cut; X and Z shift reports on request.
//
// Jobs and report requests arrive on the caller's thread (under mutex); the run loop on the device
// thread does all the talking. A job that fails after sale lines went out cancels the register's
// open receipt before it is rejected into the store, so a reprint yields one receipt, not two.
//
// What the answer to the cancel (88) says about the receipt, and what becomes of the job:
//
//   answer to 88            receipt at the register   job refused at a step    close (85) answer lost
//   00                      was open, cancelled now   kept for reprint         kept for reprint
//   72 (taken as success)   cancelled (or none open)  kept for reprint         kept, possibly registered
//   55 receipt closed,      none open                 kept for reprint         registered: counted
//   73 not in this mode
//   50 printing, 58 wait    unknown                   kept for reprint; the    held until a later 88
//   for continue, 6B no                               next job first settles   settles it as above; at
//   paper, any other code,                            the open receipt         stop kept, possibly
//   no answer                                                                  registered
//
// A refused close (85 answered with an error code) is never counted: the register said it did
// not close. While a receipt may be open nothing new is registered: each job first asks the cancel
// again (58 is answered with the continue command first), and a job that finds it still unsettled
// is kept for reprint without a command sent. The loop also retries the cancel at each status
// query, so a held close is settled as soon as the register recovers.
class PayonlinePrinter : public PrinterDevice {
  Q_OBJECT
 public:
  // The loop's intervals; the defaults are the production values.
  struct Timing {
    PayonlineLink::Timing link;
    int status_interval_msec = 3000;   // between two status queries
    int idle_wait_msec = 1000;         // longest sleep of the loop without jobs
    int resume_retry_msec = 2000;      // pause after a failed start-up exchange (B0, 88)
    int shift_open_pause_msec = 3000;  // the register prints the shift opening
  };

  // The register's parameters, read through ParamTable().
  struct Params {
    quint32 taxmode = 0;     // tax rate selector sent with sale lines and totals
    bool nonfiscal = false;  // print every job as text only, without registering sales
    quint32 password = 0;    // operator password of every frame
  };

  explicit PayonlinePrinter(QString device_uid);
  ~PayonlinePrinter() override;

  // Keys, types, defaults and labels of the parameters ("taxmode", "nonfiscal", "password"): the
  // one place the register's factory password (9371) is given.
  static const DeviceParams& ParamTable();
  // The record of an entry's "params"; refused values read as their defaults and are listed in
  // *problems.
  static Params ReadParams(const QVariantMap& params, QList<DeviceParams::Problem>* problems = nullptr);

  QString GetName() override { return QStringLiteral("Payonline printer"); }
  QString GetId() override { return QStringLiteral("payonline"); }
  PortSettings GetRecommendedSettings() override;
  bool IsFiscal() override { return true; }
  // Ready when the device carries no error of either kind.
  bool IsReady() override;

  void AddDirectPrintTask(const DirectPrintTask& task) override;
  bool SetSpoolBarrier(std::function<void()> barrier) override;
  void PrintXReport() override;
  void PrintZReport() override;

  bool Probe(Port* port, PortSettings& settings) override;
  bool Run(Port* port, PortSettings settings, QVariantMap params) override;

  void SetTiming(const Timing& timing);
  Timing GetTiming() const;
  // The file of fiscal jobs taken but not yet finished (see JobSpool): written when a job is
  // taken, rewritten when one is printed or rejected. At construction, jobs an earlier run left
  // there (it stopped without finishing them: a crash or a power cut) go to the rejected store.
  QString GetJobSpoolPath() const { return spool.Path(); }

  // --- link ---
  bool Enq(Port* port);
  // Sends cmd with payload_size bytes of payload; on success payload holds the answer (echo,
  // error code, data) and payload_size its length. payload must hold 256 bytes. Error codes 0 and
  // 72 succeed; any other fails with the table's device error unless ignore_response_error is set.
  bool SendRecv(Port* port, uint16_t cmd, unsigned char* payload, int& payload_size,
                bool ignore_response_error);
  bool SendRecvCmd(Port* port, unsigned char cmd, bool ignore_response_error);
  // Status query: cover and 24-hour shift become temporary errors; false when it failed.
  bool GetStatus(Port* port);
  // The status answer's bits and values that raise errors.
  static const StatusBits& StatusTable();
  const PayOnlineErrorCode* GetErrorByCode(int code);
  // Settings tables are not used by this driver.
  bool GetTableValue(int table, int row, int field, char* out_data, int& out_data_size);
  bool SetTableValue(int table, int row, int field, char* out_data, int out_data_size);

  // --- receipts ---
  bool DoPrintXReport(Port* port);
  bool DoPrintZReport(Port* port);
  // Prints one job; false when it failed (a fiscal job's open receipt is cancelled first).
  bool Print(Port* port, const DirectPrintTask& task);
  using PrinterDevice::Print;

  // Data of the commands, exposed for the simulator's and the tests' cross-checks.
  // Sale line (FF46); empty when a value does not fit its field.
  QByteArray SaleLineData(const DirectPrintTaskLine& line, const DirectPrintTask& task) const;
  QByteArray CloseReceiptData(const DirectPrintTask& task) const;
  // The Code 128 (code set B) graphic line of the code, drawn 3 pixels a module.
  static QByteArray Code128Bitmap(const QByteArray& code);

 signals:
  void JobSpoolChanged();

 private slots:
  void StoreJobSpool();

 private:
  enum Step { STEP_NONE, STEP_SALE, STEP_CLOSE };
  // What an answer to the cancel (88) says: see the table above.
  enum CancelAnswer { CANCEL_DONE, CANCEL_NONE_OPEN, CANCEL_UNKNOWN };
  // A job leaves the driver's hands: printed (or, for a plain job, dropped) / into the rejected store.
  void Finished(const DirectPrintTask& task);
  // Into the rejected store; the job leaves the spool once the rejected file holding it is written.
  void Reject(const DirectPrintTask& task);
  void RejectedTasksStored(const QList<quint64>& spool_ids) override;
  void TakeLeftOverJobs();
  bool Send(Port* port, uint16_t cmd, const QByteArray& data, bool ignore_response_error = false,
            QByteArray* answer = nullptr);
  bool PrintFiscal(Port* port, const DirectPrintTask& task);
  bool PrintText(Port* port, const QString& content);
  bool PrintTextLine(Port* port, const QString& line);
  static CancelAnswer ClassifyCancelAnswer(int code);
  // When a receipt may be open (cancel_pending): sends the cancel and settles by its answer; a
  // close in doubt is counted or kept then. True when no receipt is open any more.
  bool SettleOpenReceipt(Port* port);
  // Settles by the error code of an answer to the cancel (-1: no answer).
  bool SettleByCancelAnswer(int code);
  // A close held in doubt leaves the driver's hands as registered or kept.
  void ResolveDoubtfulClose(bool registered, bool possibly_registered);
  void CountReceipt(const DirectPrintTask& task);
  void ResumeAtStart(Port* port);
  // Registered as a fiscal receipt (else printed as text); in the non-fiscal mode nothing is.
  bool IsFiscalJob(const DirectPrintTask& task) const { return task.IsFiscal() && !nonfiscal; }

  QTextCodec* cp1251_codec = nullptr;
  QTextCodec* cp866_codec = nullptr;
  bool need_xreport_print = false;  // request_mutex
  bool need_zreport_print = false;  // request_mutex
  bool is_ready = false;
  bool is_fiscal_ready = false;
  int taxmode = 0;
  bool nonfiscal = false;

  // Device thread only.
  PayonlineLink link;
  // A receipt may still be open in the register (a job failed after its first sale line and no
  // cancel has settled it yet): settled before the next one.
  bool cancel_pending = false;
  // doubtful_task's close went out and its answer was lost: held until a cancel settles it.
  bool close_in_doubt = false;
  DirectPrintTask doubtful_task;
  // The last Print handed its job to the doubt above (the loop neither counts nor keeps it).
  bool job_held = false;

  mutable std::mutex timing_mutex;
  Timing timing;

  JobSpool spool;
  std::function<void()> spool_barrier;  // the object's thread, as the spool's writes
};
