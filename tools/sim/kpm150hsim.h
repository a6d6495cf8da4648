#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

#include "simulator.h"

// The Custom KPM150H's side of the line, without any I/O: answers the status, start-up and font
// commands, stores a downloaded font file (so the next selection finds it), and collects text
// lines and EAN-13 barcodes into receipts, one per cut. Not thread-safe on its own.
class Kpm150hSimCore {
 public:
  enum StatusMode {
    STATUS_NORMAL,  // 10 FF, the four status bytes, four zero bytes
    STATUS_SILENT,  // no answer
    STATUS_FIXED    // always the fixed bytes (garbage, a short answer)
  };

  struct Receipt {
    QByteArray bytes;   // everything printed for it, the cut included
    QStringList lines;  // text lines (UTF-8 decoded) and barcodes as "[EAN-13 <digits>]"
    QStringList ean13;  // the codes of its EAN-13 barcodes, as sent
  };

  struct Download {
    QByteArray header;  // the request's bytes before the file
    QString name;       // the file name the request gives
    quint32 declared_size = 0;
    QByteArray data;  // the file as received
  };

  Kpm150hSimCore();

  // Takes bytes from the line; returns the answer to send back (empty: none).
  QByteArray Feed(const QByteArray& bytes);

  // Whether "tessel.ttf" is stored in the printer.
  bool IsFontPresent() const { return font_present; }
  void SetFontPresent(bool present) { font_present = present; }
  // When false, a download is received and answered but not stored (a printer that refuses it).
  void SetAcceptDownload(bool accept) { accept_download = accept; }

  // Status bytes 2 to 5 of the answer.
  void SetStatusBytes(const QByteArray& four_bytes);
  QByteArray GetStatusBytes() const { return status_bytes; }
  void SetStatusMode(StatusMode mode, const QByteArray& fixed = QByteArray());

  int GetStatusRequestCount() const { return status_requests; }
  int GetSelectRequestCount() const { return select_requests; }
  int GetResetCount() const { return resets; }
  int GetStartupRequestCount() const { return startup_requests; }
  QList<Download> GetDownloads() const { return downloads; }
  int GetDownloadCount() const { return downloads.size(); }
  QList<Receipt> GetReceipts() const { return receipts; }
  QList<Receipt> TakeReceipts();
  // The receipt being printed (no cut yet).
  Receipt GetOpenReceipt() const { return open; }

  // A receipt as a person reads it.
  static QString Render(const Receipt& receipt);

 private:
  enum Mode { MODE_COMMANDS, MODE_DOWNLOAD_DATA };
  // Handles one command or text run at the start of data; returns the bytes it used, 0 when
  // more bytes are needed.
  int Step(const QByteArray& data, int at, QByteArray* answer);
  void EndLine();

  Mode mode = MODE_COMMANDS;
  QByteArray held;
  Download current_download;
  quint32 download_left = 0;

  bool font_present = false;
  bool accept_download = true;
  QByteArray status_bytes;
  StatusMode status_mode = STATUS_NORMAL;
  QByteArray fixed_status;
  int status_requests = 0;
  int select_requests = 0;
  int startup_requests = 0;
  int resets = 0;
  QList<Download> downloads;
  QByteArray line;
  Receipt open;
  QList<Receipt> receipts;
};

// The KPM150H on a pseudo-terminal. Every accessor is thread-safe.
class Kpm150hSimulator : public Simulator {
 public:
  Kpm150hSimulator();
  ~Kpm150hSimulator() override;

  bool IsFontPresent() const;
  void SetFontPresent(bool present);
  void SetAcceptDownload(bool accept);
  void SetStatusBytes(const QByteArray& four_bytes);
  void SetStatusMode(Kpm150hSimCore::StatusMode mode, const QByteArray& fixed = QByteArray());

  int GetStatusRequestCount() const;
  int GetSelectRequestCount() const;
  QList<Kpm150hSimCore::Download> GetDownloads() const;
  int GetDownloadCount() const;
  QList<Kpm150hSimCore::Receipt> GetReceipts() const;
  bool WaitForReceipts(int n, int timeout_msec) const;
  bool WaitForStatusRequests(int n, int timeout_msec) const;
  bool WaitForSelectRequests(int n, int timeout_msec) const;
  // Called on the simulator's thread with each completed receipt and each download.
  void SetReceiptHandler(std::function<void(const Kpm150hSimCore::Receipt&)> handler);
  void SetDownloadHandler(std::function<void(const Kpm150hSimCore::Download&)> handler);

 protected:
  QByteArray Answer(const QByteArray& received) override;

 private:
  mutable std::mutex mutex;
  Kpm150hSimCore core;
  std::function<void(const Kpm150hSimCore::Receipt&)> receipt_handler;
  std::function<void(const Kpm150hSimCore::Download&)> download_handler;
  int downloads_reported = 0;
};

// For ostrel-sim: a KPM150H that prints every receipt as text on stdout. Options: --font-present,
// --refuse-font, --status <hex of bytes 2-5>, --no-status. Null on a bad option.
Simulator* CreateKpm150hSimulator(const QStringList& options);
