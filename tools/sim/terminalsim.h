#pragma once

#include <QByteArray>
#include <QMap>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "simaccount.h"
#include "simulator.h"

// A small bank processing host on 127.0.0.1 for the terminal simulator. Messages both ways are a
// two-byte length (high byte first) and that many bytes. It answers a "PURCHASE;..." or
// "RECONCILE;..." request by its mode; in echo mode it sends back every byte at once, unframed
// (for relay measurements). It only ever listens on the loopback address.
class BankHost {
 public:
  enum Mode { APPROVE, DECLINE, SILENT, MIRROR };  // MIRROR: every byte straight back

  BankHost();
  ~BankHost();
  BankHost(const BankHost&) = delete;
  BankHost& operator=(const BankHost&) = delete;

  // Listens on 127.0.0.1:port (0: a free port). False on failure.
  bool Start(int port = 0);
  void Stop();
  int Port() const { return listen_port; }

  void SetMode(Mode mode) { bank_mode = mode; }
  Mode GetMode() const { return bank_mode; }
  static bool ModeFromName(const QString& name, Mode* mode);
  static QString ModeName(Mode mode);

  // Every byte received, over all connections, in order of arrival.
  QByteArray Received() const;
  // Every byte sent back.
  QByteArray Sent() const;
  int ConnectionCount() const;
  // Connections open right now.
  int OpenConnections() const;
  // Waits until this many connections were closed by the peer; false on time-out.
  bool WaitForClosed(int count, int timeout_msec) const;

  // One bank message: length and body.
  static QByteArray Message(const QByteArray& body);
  // Called on the bank's thread with a readable line for each request and answer.
  void SetAccountHandler(std::function<void(const QString&)> handler);

 private:
  struct Connection {
    int fd = -1;
    QByteArray pending;
  };
  void Loop();
  void Account(const QString& line);
  QByteArray AnswerTo(const QByteArray& body);

  int listen_fd = -1;
  int wake[2] = {-1, -1};
  int listen_port = 0;
  std::atomic<Mode> bank_mode{APPROVE};
  std::thread thread;
  std::atomic<bool> running{false};
  mutable std::mutex mutex;  // everything below
  mutable std::condition_variable changed;
  QByteArray received;
  QByteArray sent;
  int connections = 0;
  int open_connections = 0;
  int closed_connections = 0;
  int next_auth = 100000;
  std::function<void(const QString&)> account_handler;
};

class TerminalSimulator;

// The request that opened an exchange, as the terminal reads it.
struct TerminalRequest {
  enum Operation { PURCHASE, RECONCILIATION, CASHIER_MENU, ADMIN_MENU, UNKNOWN };
  Operation operation = UNKNOWN;
  QByteArray raw;
  QList<QByteArray> fields;  // split at ESC
  QByteArray amount_text;    // purchase: e.g. "150.50"
  QByteArray currency;       // purchase: "643"

  static TerminalRequest Parse(const QByteArray& payload);
  QString Describe() const;
};

// The terminal's side of one exchange, for scenarios: each call sends one command and waits for
// the workstation's one reply.
class TerminalDialogue {
 public:
  TerminalDialogue(TerminalSimulator* sim, const TerminalRequest& request);

  const TerminalRequest& Request() const { return request; }
  BankHost& Bank();
  // The socket time-out the built-in scenarios ask for, in units of 10 ms.
  int SocketTicks() const;

  // The reply to a raw command; a null QByteArray when none came within the reply time-out (plus
  // extra_wait_msec: a command the workstation serves by waiting on a socket gets that wait).
  QByteArray Command(const QByteArray& payload, int extra_wait_msec = 0);
  // Puts bytes on the line as they are (stray bytes, broken frames) and waits at most wait_msec
  // for a reply frame; null when none came.
  QByteArray SendRaw(const QByteArray& bytes, int wait_msec);
  // Texts in Windows-1251, as the terminal sends them.
  QByteArray Status(const QString& text);
  QByteArray Warning(const QString& text);
  QByteArray Print(const QString& line);
  QByteArray StoreRc(int code);
  QByteArray End();
  // The socket commands; -1 / false when answered "ER" or not at all.
  int OpenSocket();
  bool Ioctl(int index, int ticks_of_10_msec);
  bool Connect(int index, const QByteArray& host, int port);
  bool Write(int index, const QByteArray& data);
  // The bytes of a "READ:" reply after "<index>:"; ok false when answered otherwise.
  QByteArray Read(int index, int max_bytes, bool* ok = nullptr);
  bool Disconnect(int index);
  // False once a command went unanswered: the workstation has given up on the exchange.
  bool Alive() const { return alive; }

 private:
  // How long the workstation may wait on a socket: what IOCTL asked for, 30 s until then.
  int SocketWaitMsec(int index) const { return socket_wait_msec.value(index, 30000); }

  TerminalSimulator* sim;
  TerminalRequest request;
  bool alive = true;
  QMap<int, int> socket_wait_msec;
};

// An Ingenico terminal on a pseudo-terminal. For each request that the workstation sends it
// plays the terminal's side of the exchange: status texts, a socket to its own bank host on
// loopback, the bank request written and the answer read through the workstation, the cheque
// printed, the result code, "ENDTR". A test may replace the built-in scenarios with its own.
//
// Every frame in both directions is kept as a readable account line.
class TerminalSimulator : public Simulator {
 public:
  typedef std::function<void(TerminalDialogue&)> Scenario;

  // Size of the terminal's "READ:" requests in the built-in scenarios.
  static const int kReadChunk = 1024;

  TerminalSimulator();
  ~TerminalSimulator() override;

  // Starts the bank host (127.0.0.1; 0: any free port). False on failure.
  bool StartBank(int port = 0);
  BankHost& Bank() { return bank; }

  // Replaces the built-in scenarios (null: back to them). Runs on the simulator's thread.
  void SetScenario(Scenario scenario);
  // How long the terminal waits for each reply (default 10000 ms).
  void SetReplyTimeout(int msec) { reply_timeout_msec = msec; }
  int ReplyTimeout() const { return reply_timeout_msec; }
  // The time-out the built-in scenarios give their socket, in units of 10 ms (default 3000).
  void SetSocketTicks(int ticks) { socket_ticks = ticks; }
  int SocketTicks() const { return socket_ticks; }

  // Called on the simulator's thread for each command of the terminal: before it goes out
  // (answered false) and once its reply came (answered true). Returning false before a command
  // makes the terminal fall silent for the rest of the exchange: that command and every later one
  // are not sent (the workstation waits for a frame that never comes). Null: none.
  typedef std::function<bool(const QByteArray& command, bool answered)> CommandHook;
  void SetCommandHook(CommandHook hook);

  // Exchanges finished so far, and their requests.
  int ExchangeCount() const;
  bool WaitForExchanges(int count, int timeout_msec) const;
  QList<TerminalRequest> Requests() const;
  // Every command of the terminal with the reply it got (a null reply: none came).
  QList<QPair<QByteArray, QByteArray>> Commands() const;
  // The readable account so far.
  QStringList Account() const;
  // Called with every new account line (on the simulator's and the bank's threads).
  void SetAccountHandler(std::function<void(const QString&)> handler);

  // The built-in scenarios.
  static void Purchase(TerminalDialogue& d);
  static void Reconciliation(TerminalDialogue& d);
  static void Menu(TerminalDialogue& d);

  // For the dialogue: sends bytes (framed unless raw) and waits for the reply frame.
  QByteArray Exchange(const QByteArray& command, bool raw = false, int wait_msec = -1);
  void AddAccount(const QString& line);

  static QByteArray Frame(const QByteArray& payload);
  static QByteArray ToCp1251(const QString& text);
  static QString FromCp1251(const QByteArray& bytes);
  // A payload shown as text: Windows-1251, control bytes as <hex>, long data cut.
  static QString Show(const QByteArray& payload);

 protected:
  // The terminal leads the dialogue: the simulator's thread reads the workstation's frames itself
  // and plays each exchange.
  void Loop() override;

 private:
  // The next frame from the workstation; false on time-out (msec < 0: wait for ever) or stop.
  bool NextFrame(QByteArray* payload, int msec);
  // A complete frame from the bytes read so far (other bytes before a frame start are skipped).
  bool TakeFrame(QByteArray* payload);

  BankHost bank;
  std::atomic<int> reply_timeout_msec{10000};
  std::atomic<int> socket_ticks{3000};

  QByteArray rx;  // bytes not yet framed (simulator thread only)
  mutable std::mutex mutex;
  Scenario scenario;
  CommandHook command_hook;
  bool muted = false;  // the current exchange has fallen silent (simulator thread only)
  int exchanges = 0;
  QList<TerminalRequest> requests;
  QList<QPair<QByteArray, QByteArray>> commands;
  SimAccount account;
};

// For ostrel-sim: the terminal with its bank host. Options: --bank approve|decline|silent,
// --bank-port N. Standard input takes "bank approve|decline|silent" while it runs.
Simulator* CreateTerminalSimulator(const QStringList& options);
bool TerminalSimulatorCommand(Simulator* sim, const QString& line);
