#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

#include "simulator.h"

// The printer's side of the receipt printers' byte stream, without any I/O: it splits what the
// workstation sends into commands and text, answers probe and status requests, and collects the
// printed bytes into receipts. Not thread-safe on its own (PrinterSimulator locks around it).
class PrinterSimCore {
 public:
  enum Model { MODEL_VKP80, MODEL_TG2480H, MODEL_TUP900, MODEL_PPU700 };

  // How status requests are answered.
  enum StatusMode {
    STATUS_NORMAL,  // from the status bytes
    STATUS_SILENT,  // not at all
    STATUS_FIXED    // always with the fixed bytes (garbage, a short answer)
  };

  struct Receipt {
    QByteArray bytes;  // everything printed since the previous receipt, its ending included
    bool cut = false;  // ended by the cut command (else by the partial-cut separator)
  };

  explicit PrinterSimCore(Model model);

  // "vkp80", "tg240", "tup900", "ppu700" (the driver ids).
  static bool ModelFromKind(const QString& kind, Model* model);
  static QStringList Kinds();
  Model GetModel() const { return model; }

  // Takes bytes from the line; returns the answer to send back (empty: none). A possible start
  // of a command at the end is held back until the next bytes show what it is.
  QByteArray Feed(const QByteArray& bytes);

  // The status answer in normal mode: 6 bytes for the Custom models (the answer to 10 04 14),
  // 2 for the Star (04 05), 6 for the Citizen (byte n-1 answers 10 04 n).
  QByteArray GetStatusBytes() const { return status_bytes; }
  void SetStatusBytes(const QByteArray& bytes) { status_bytes = bytes; }
  void SetStatusBit(int index, unsigned char mask, bool on);
  void SetStatusMode(StatusMode mode, const QByteArray& fixed = QByteArray());
  // The answer to the probe request (empty: no answer).
  QByteArray GetProbeAnswer() const { return probe_answer; }
  void SetProbeAnswer(const QByteArray& bytes) { probe_answer = bytes; }

  int GetStatusRequestCount() const { return status_requests; }
  int GetProbeRequestCount() const { return probe_requests; }
  // Every printed byte (the stream without probe and status requests).
  QByteArray GetPrinted() const { return printed; }
  QList<Receipt> GetReceipts() const { return receipts; }
  QList<Receipt> TakeReceipts();
  // Printed bytes that no receipt ending has closed yet.
  QByteArray GetOpenReceipt() const { return open_receipt; }

  // The printed bytes as a person would read them: CP866 text, commands as tags ([INIT], [CUT]).
  static QString Render(Model model, const QByteArray& printed);

  static QByteArray DefaultStatusBytes(Model model);
  static QByteArray DefaultProbeAnswer(Model model);

  // The ending of a partial-cut job: a dashed separator.
  static const char* const kParticialCutText;

 private:
  enum CommandKind { CMD_PRINT, CMD_CUT, CMD_STATUS, CMD_PROBE };
  struct Command {
    QByteArray bytes;
    CommandKind kind;
    QString tag;
    int status_index;  // the Citizen's request number - 1
  };
  static QList<Command> Commands(Model model);
  static const Command* Match(const QList<Command>& commands, const char* data, int size, bool* maybe_longer);

  QByteArray StatusAnswer(const Command& command) const;
  void Print(const char* data, int size, bool cut);

  Model model;
  QList<Command> commands;
  QByteArray held;
  QByteArray status_bytes;
  QByteArray probe_answer;
  StatusMode status_mode = STATUS_NORMAL;
  QByteArray fixed_status;
  int status_requests = 0;
  int probe_requests = 0;
  QByteArray printed;
  QByteArray open_receipt;
  QList<Receipt> receipts;
};

// A receipt printer on a pseudo-terminal: PrinterSimCore behind the Simulator harness. Every
// accessor is thread-safe (the simulator's thread feeds the core).
class PrinterSimulator : public Simulator {
 public:
  explicit PrinterSimulator(PrinterSimCore::Model model);
  ~PrinterSimulator() override;

  PrinterSimCore::Model GetModel() const;
  void SetStatusBytes(const QByteArray& bytes);
  QByteArray GetStatusBytes() const;
  void SetStatusBit(int index, unsigned char mask, bool on);
  void SetStatusMode(PrinterSimCore::StatusMode mode, const QByteArray& fixed = QByteArray());
  void SetProbeAnswer(const QByteArray& bytes);

  int GetStatusRequestCount() const;
  int GetProbeRequestCount() const;
  QByteArray GetPrinted() const;
  QList<PrinterSimCore::Receipt> GetReceipts() const;
  QByteArray GetOpenReceipt() const;
  // Waits until n receipts have been completed; false on time-out.
  bool WaitForReceipts(int n, int timeout_msec) const;
  // Waits until the status has been asked n times in all; false on time-out.
  bool WaitForStatusRequests(int n, int timeout_msec) const;
  // Once the printer has taken after_bytes more bytes, it stops reading for msec (as a printer
  // whose buffer is full does while it prints).
  void PauseAfter(int after_bytes, int msec);
  // Called on the simulator's thread with each completed receipt.
  void SetReceiptHandler(std::function<void(const PrinterSimCore::Receipt&)> handler);

 protected:
  QByteArray Answer(const QByteArray& received) override;

 private:
  mutable std::mutex mutex;
  PrinterSimCore core;
  std::function<void(const PrinterSimCore::Receipt&)> receipt_handler;
  qint64 taken = 0;
  qint64 pause_at = -1;
  int pause_msec = 0;
};

// For ostrel-sim: a printer simulator of the kind ("vkp80", "tg240", "tup900", "ppu700") that
// prints every receipt as text on stdout. Options: --status <hex>, --probe <hex>, --no-status.
// Null for an unknown kind or a bad option.
Simulator* CreatePrinterSimulator(const QString& kind, const QStringList& options);
