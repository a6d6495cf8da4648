#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <atomic>
#include <mutex>

#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/deviceparams.h"
#include "payment/ingenicoprotocol.h"

class IngenicoRelay;

// Driver of an Ingenico bank card terminal on a serial line. The workstation never sees card
// data: for each operation it sends the terminal one request (purchase, reconciliation, cashier
// or administrator menu) and then serves the terminal's commands, one reply each, until the
// terminal says "ENDTR". Through those commands it relays the terminal's TCP connections to the
// bank, collects the cheque text and the result code, and logs the terminal's messages.
//
// The page's Purchase arrives as StartPurchase on the main thread; the loop on the device thread
// runs the exchange and reports it with Result. The relay sockets live on the device thread for
// one exchange, with blocking calls.
//
// The terminal's status and warning texts also reach the page while an exchange runs, as the
// device's Event("status" or "warning", {"text": ...}).
//
// Driver parameter "allowed_hosts" (optional): the bank hosts the terminal may connect to, as
// "host:port" items (a list, or one text separated by commas, semicolons or blanks). Without it
// the terminal connects wherever it says, and the start says so in a warning.
class Ingenico : public BankCardProcessorDevice {
  Q_OBJECT
 public:
  struct CmdResult {
    bool result = false;  // the exchange ended with "ENDTR"
    int code = -1;        // the last "STORERC:" code; -1 when none (or none readable) came
    QString cheque;       // the "PRINT:" lines, each followed by "\n"
  };

  // Production values by default; tests shorten them.
  struct Timing {
    int frame_timeout_msec = 5000;    // silence at a frame start, or inside a frame
    int socket_timeout_msec = 30000;  // a new socket's time-out (until IOCTL changes it)
    int pass_interval_msec = 1000;    // the loop's wait for a purchase between passes
    int stop_slice_msec = 100;        // the longest wait before the stop flag is looked at again
  };

  // Production bounds of one exchange; tests lower them. A terminal asking for more gets "ER" for
  // the sockets past max_sockets; cheque text past max_cheque_chars is dropped, with a warning.
  struct Limits {
    int max_sockets = 32;              // entries of the socket table
    int max_cheque_chars = 64 * 1024;  // the "PRINT:" lines, line breaks included
  };

  explicit Ingenico(QString uid);
  ~Ingenico() override;

  bool Probe(Port* port, PortSettings& settings) override;
  bool Run(Port* port, PortSettings settings, QVariantMap params) override;
  QString GetName() override;
  QString GetId() override;
  PortSettings GetRecommendedSettings() override;
  // Ready while the loop runs on an open port and the terminal answered the last exchange.
  bool IsReady() override;

  // Refused (false) while an exchange runs, while the line is away, and for an amount that is
  // not above 0.
  bool StartPurchase(int amount) override;
  void StartReconciliation() override;
  void AdminMenu() override;
  void CashierMenu() override;

  bool IsBusy() const;
  // Before Start.
  void SetTiming(const Timing& value) { timing = value; }
  Timing GetTiming() const { return timing; }
  void SetLimits(const Limits& value) { limits = value; }
  Limits GetLimits() const { return limits; }

  // Key, type and label of "allowed_hosts" (no limit while it is not set).
  static const DeviceParams& ParamTable();

 private:
  class Exchange;

  CmdResult ProcessCmd(Port* port, const QByteArray& request);
  bool ProcessPayment(Port* port, int amount);
  void ProcessMenu(Port* port);
  bool Stopping() const { return stop; }
  bool IsHostAllowed(const QByteArray& host, qint64 port) const;
  void UnsetTerminalSilent();
  void EmitMessage(const QString& kind, const QString& text);

  Timing timing;
  Limits limits;
  QStringList allowed_hosts;  // "host:port", host in lower case; set by Run before the first exchange
  // The loop's own (device thread only): the purchase its exchange is about, and its record made
  // when the terminal reported the approval before the end (0: none yet).
  int exchange_amount = 0;
  qint64 approval_record = 0;

  // Under request_mutex (a purchase request wakes the loop):
  bool busy = false;
  int amount = 0;  // the pending purchase; 0 = none
  bool need_reconciliation = false;
  bool reconciliation_failure_told = false;  // a failed attempt of this request was reported
  bool need_cashier_menu = false;
  bool need_admin_menu = false;
  bool line_away = false;  // the port is being opened again after its line failed

  std::atomic<bool> running{false};  // the loop runs with its port open
};
