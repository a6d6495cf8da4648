#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

#include "simulator.h"

// The Payonline fiscal register's side of the link, without any I/O: handshake (ENQ -> NAK, or
// ACK and the unacknowledged answer again), request frames with their LRC, answers with error
// codes, and a small register behind them: a shift that is open or closed, an open receipt that
// collects sale lines, cashier records, text and barcodes until the close command (85) registers
// it or the cancel command (88) drops it, plain slips ended by a cut, X and Z reports.
// Not thread-safe on its own (PayonlineSimulator locks around it).
class PayonlineSimCore {
 public:
  // Faults of the line, for the next `count` requests (or ENQs for the ENQ faults).
  enum Fault {
    FAULT_NONE,
    FAULT_ENQ_ACK,       // ENQ answered with ACK, as if an answer were still being sent
    FAULT_ENQ_SILENT,    // ENQ not answered
    FAULT_FRAME_SILENT,  // a request neither acknowledged nor carried out
    FAULT_NO_ANSWER,     // request acknowledged and carried out, answer lost
    FAULT_SHORT_ANSWER,  // carried out, the answer is cut short
    FAULT_BAD_LRC,       // carried out, the answer's LRC is wrong (a good copy is kept for resending)
    FAULT_BAD_ECHO,      // carried out, the answer echoes another command
    FAULT_GARBAGE        // carried out, ACK followed by bytes that are no answer
  };

  struct SaleLine {
    int operation = 1;    // 1 sale, 2 refund
    qint64 quantity = 0;  // units x 1 000 000
    qint64 price = 0;
    qint64 total = 0;
    int tax = 0;
    int department = 0;
    int method = 0;
    int subject = 0;
    QString name;
  };

  enum DocumentKind { DOC_RECEIPT, DOC_CANCELLED, DOC_SLIP, DOC_X_REPORT, DOC_Z_REPORT };

  // A finished document: a registered receipt, a cancelled one, a plain slip or a report.
  struct Document {
    DocumentKind kind = DOC_SLIP;
    int number = 0;  // receipts: the register's receipt number
    bool refund = false;
    QList<SaleLine> lines;
    QStringList text;  // printed lines, barcodes as [EAN-13 ...] and [CODE128 ...]
    QString cashier_name;
    QString cashier_inn;
    qint64 payments[4] = {0, 0, 0, 0};  // cash, card (type 2), types 3 and 4
    int tax = 0;
    qint64 Total() const;
  };

  PayonlineSimCore();

  // Takes bytes from the line; returns what the register sends back.
  QByteArray Feed(const QByteArray& bytes);

  void SetPassword(quint32 value) { password = value; }
  void SetShiftOpen(bool open) { shift_open = open; }
  bool IsShiftOpen() const { return shift_open; }
  // The open shift is older than 24 hours (status mode 3; sales are refused).
  void SetShiftExpired(bool expired) { shift_expired = expired; }
  void SetCoverOpen(bool open) { cover_open = open; }
  // After `after` more requests of the command went through, the next `times` are answered with
  // the error code and not carried out (code 0: answered as done without doing anything).
  void FailNext(quint16 cmd, unsigned char code, int times = 1, int after = 0);
  // The ENQ faults apply to the next `count` ENQs; the request faults to the next `count`
  // requests of the command (cmd 0: of any command without a fault of its own).
  void SetFault(Fault fault, int count = 1, quint16 cmd = 0);
  // Called with every request taken (valid frame, right LRC) before anything is done with it:
  // command code and data (password removed). The hook may arm a failure or a fault for this very
  // request (FailNext, SetFault) and note where the dialogue is; it runs on the caller's thread of
  // Feed (PayonlineSimulator: its own thread, under its lock).
  typedef std::function<void(PayonlineSimCore& core, quint16 cmd, const QByteArray& data)> RequestHook;
  void SetRequestHook(RequestHook hook) { request_hook = std::move(hook); }

  // Every request taken (valid frame, right LRC), in order: command code and data (password
  // removed), and the raw frame.
  QList<quint16> GetCommands() const { return commands; }
  QList<QByteArray> GetCommandData() const { return command_data; }
  QList<QByteArray> GetFrames() const { return frames; }
  int GetEnqCount() const { return enq_count; }
  int GetBadLrcCount() const { return bad_lrc_count; }
  QList<Document> GetDocuments() const { return documents; }
  QList<Document> TakeDocuments();
  bool HasOpenReceipt() const { return receipt_open; }
  Document GetOpenReceipt() const { return receipt; }
  int GetShiftNumber() const { return shift_number; }
  void ClearCommands();

  // A document as a person reads it.
  static QString Render(const Document& document);
  // The text of a Code 128 graphic line (code set B, 3 pixels a module); false when the bitmap
  // holds no valid symbol (start, data, check, stop).
  static bool DecodeCode128(const QByteArray& bitmap, QString* text);
  // "(12 digits)(check digit)".
  static QString Ean13Text(quint64 number);

 private:
  QByteArray TakeFrame(const QByteArray& frame);
  // Carries out one request; returns error code and answer data.
  unsigned char Execute(quint16 cmd, const QByteArray& data, QByteArray* answer);
  void AddText(const QString& line);
  void Finish(DocumentKind kind);

  enum State { STATE_IDLE, STATE_FRAME };
  State state = STATE_IDLE;
  QByteArray frame;
  QByteArray pending_answer;  // sent, not yet acknowledged
  struct Failure {
    unsigned char code;
    int times;
    int after;
  };
  Fault enq_fault = FAULT_NONE;
  int enq_fault_count = 0;
  QMap<quint16, QPair<Fault, int>> frame_faults;
  QMap<quint16, Failure> failures;
  RequestHook request_hook;

  quint32 password;
  bool shift_open = true;
  bool shift_expired = false;
  bool cover_open = false;
  int shift_number = 1;
  int receipt_number = 0;
  bool receipt_open = false;
  Document receipt;
  QStringList slip_text;
  QString pending_cashier_name;
  QString pending_cashier_inn;
  qint64 shift_sales = 0;
  qint64 shift_refunds = 0;
  int shift_receipts = 0;

  QList<quint16> commands;
  QList<QByteArray> command_data;
  QList<QByteArray> frames;
  int enq_count = 0;
  int bad_lrc_count = 0;
  QList<Document> documents;
};

// The fiscal register on a pseudo-terminal: PayonlineSimCore behind the Simulator harness. Every
// accessor is thread-safe.
class PayonlineSimulator : public Simulator {
 public:
  PayonlineSimulator();
  ~PayonlineSimulator() override;

  void SetPassword(quint32 value);
  void SetShiftOpen(bool open);
  bool IsShiftOpen() const;
  void SetShiftExpired(bool expired);
  void SetCoverOpen(bool open);
  void FailNext(quint16 cmd, unsigned char code, int times = 1, int after = 0);
  void SetFault(PayonlineSimCore::Fault fault, int count = 1, quint16 cmd = 0);
  // See PayonlineSimCore::SetRequestHook. The hook runs under the simulator's lock: it works on the
  // core it is handed, never through this object's accessors.
  void SetRequestHook(PayonlineSimCore::RequestHook hook);

  QList<quint16> GetCommands() const;
  QList<QByteArray> GetCommandData() const;
  QList<QByteArray> GetFrames() const;
  int GetEnqCount() const;
  int GetBadLrcCount() const;
  QList<PayonlineSimCore::Document> GetDocuments() const;
  bool HasOpenReceipt() const;
  PayonlineSimCore::Document GetOpenReceipt() const;
  void ClearCommands();

  // Waits until n documents have been finished, or n commands taken; false on time-out.
  bool WaitForDocuments(int n, int timeout_msec) const;
  bool WaitForCommands(int n, int timeout_msec) const;
  // Waits until the command has been taken `times` times in all.
  bool WaitForCommand(quint16 cmd, int times, int timeout_msec) const;
  // Called on the simulator's thread with each finished document.
  void SetDocumentHandler(std::function<void(const PayonlineSimCore::Document&)> handler);

 protected:
  QByteArray Answer(const QByteArray& received) override;

 private:
  mutable std::mutex mutex;
  PayonlineSimCore core;
  std::function<void(const PayonlineSimCore::Document&)> document_handler;
};

// For ostrel-sim: the fiscal register printing every document as text on stdout. Options:
// --password N, --closed-shift. Null for a bad option.
Simulator* CreatePayonlineSimulator(const QStringList& options);
// For ostrel-sim: one command line while the register runs. "cover open" / "cover closed";
// "fail CMD CODE [TIMES]" answers the next TIMES (default 1) requests of the command with the
// error code, both in hex, and does not carry them out ("fail 85 6B": the next close is refused,
// out of paper). False for a line it does not know.
bool PayonlineSimulatorCommand(Simulator* sim, const QString& line);
