#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "hardcore/portsettings.h"

struct termios;

// The device side of a serial line, on a pseudo-terminal. The simulator owns the pty master and
// puts a symlink to the slave where the workstation looks for ports (a test's OSTREL_PORT_DIR);
// the workstation's Port opens that link like a real device.
//
// A thread of its own reads everything the port sends, records it, and answers each chunk by
// Answer() (a subclass's device logic, or a rule set with SetRule). A device that leads the
// dialogue itself (it sends, then waits for the port's reply) runs its own Loop on that thread
// instead, reading with ReadInput, so that a reply reaches it without a hand-off between
// threads. The test (or tool) reads what arrived, injects bytes, makes the device fall silent or
// vanish.
//
// A subclass that overrides Answer() or Loop() must call Stop() in its own destructor, so that the
// thread has ended before the subclass's members go away.
class Simulator {
 public:
  // Given the bytes just received, the bytes to send back (empty: no answer).
  using Rule = std::function<QByteArray(const QByteArray& received)>;

  Simulator();
  virtual ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens a raw pty, links link_path to its slave and starts answering. False on failure. After
  // ClosePty() it brings the device back (a new pty); what was received so far is kept.
  bool Start(const QString& link_path);
  // Ends the thread, closes the pty and removes the link. Safe to call more than once.
  void Stop();
  // The device vanishes: the pty is closed (the port's reads and writes fail) and its name goes,
  // as the system removes an unplugged device's node and links. (A link left to the closed pty
  // could come to name another process's pty: the system reuses the numbers.)
  void ClosePty();
  bool IsRunning() const;

  QString LinkPath() const { return link_path; }
  QString SlavePath() const { return slave_path; }

  // Everything received since the start (or the last ClearReceived/TakeReceived).
  QByteArray Received() const;
  int ReceivedCount() const;
  void ClearReceived();
  QByteArray TakeReceived();
  // Waits until at least count bytes have been received in total; false on time-out.
  bool WaitForBytes(int count, int timeout_msec) const;
  // Waits until what was received contains the byte sequence; false on time-out.
  bool WaitForSequence(const QByteArray& sequence, int timeout_msec) const;
  // Waits until done() answers true; false on time-out. done is asked at once and again after
  // each change the simulator announces (every answered chunk, and Changed() of a subclass), so
  // the wait sleeps in between. done takes whatever locks it needs; none is held while it runs.
  bool WaitFor(const std::function<bool()>& done, int timeout_msec) const;

  void SetRule(Rule rule);
  // Silent: still records what arrives, answers nothing.
  void SetSilent(bool silent);
  // Waits this long before sending each answer.
  void SetAnswerDelay(int msec);
  // Paces answers as a serial line of this many bits a second would (8 data bits, a start and a
  // stop bit a byte): an answer leaves only after the chunk it answers and the answer itself would
  // have crossed the line. 0 (the default): as fast as the pty goes.
  void SetLineRate(int bits_per_second);
  // Sends bytes to the port now. False when the pty is closed or the port does not take them.
  bool Inject(const QByteArray& data);

  // Bytes sent to the port that it has not read yet (-1 when the pty is closed).
  int PendingToPort() const;

  // The line state the port side has set (the other end of the pty).
  bool GetTermios(struct termios* t) const;
  bool GetLineSettings(PortSettings* settings) const;

 protected:
  // Called on the simulator's thread for every chunk received. The default applies the rule.
  // Chunks can split or join the device's frames; a subclass keeps its own parse state.
  virtual QByteArray Answer(const QByteArray& received);
  // Sends bytes from within Answer() or elsewhere (same as Inject).
  bool Send(const QByteArray& data);
  // The subclass's state changed outside Answer() (its own loop or thread): wakes WaitFor.
  void Changed();

  // The body of the simulator's thread, from Start to Stop or ClosePty. The default reads every
  // chunk with ReadInput and answers it by Answer().
  virtual void Loop();
  enum Input { INPUT_DATA, INPUT_TIMEOUT, INPUT_STOPPED };
  // Only on the simulator's thread: waits at most timeout_msec (< 0: without limit) for bytes
  // from the port, records them (Received) and hands them out. INPUT_STOPPED once the simulator
  // is stopping (or the pty cannot be read); the loop should then return.
  Input ReadInput(QByteArray* chunk, int timeout_msec);
  bool IsSilent() const { return sim_silent; }

 private:
  void CloseFds();

  int sim_master = -1;
  int sim_slave = -1;  // kept open so that the master never sees a hang-up between two port opens
  int sim_wake[2] = {-1, -1};
  QString link_path;
  QString slave_path;
  std::thread sim_thread;
  std::atomic<bool> sim_running{false};
  std::atomic<bool> sim_silent{false};
  std::atomic<int> sim_answer_delay_msec{0};
  std::atomic<int> sim_line_rate{0};

  mutable std::mutex sim_mutex;  // sim_received, sim_rule
  mutable std::condition_variable sim_received_cv;
  QByteArray sim_received;
  Rule sim_rule;
  std::mutex sim_write_mutex;  // one writer at a time on the master

  mutable std::mutex sim_change_mutex;  // sim_changes
  mutable std::condition_variable sim_change_cv;
  quint64 sim_changes = 0;
};
