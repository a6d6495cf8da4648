#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>

// What a program run by systemd tells its service manager, and how its log reaches the journal.
// Without systemd (no NOTIFY_SOCKET, no JOURNAL_STREAM) every call here does nothing.
namespace Systemd {

// The journal's priority (syslog level) of a Qt message type.
int JournalPriority(QtMsgType type);

// True when standard error is the journal's stream (JOURNAL_STREAM names stderr's device and
// inode): each line written there may then start with "<N>", the line's priority.
bool StderrIsJournal();

// A message as journal lines: each of its lines prefixed with the priority ("<4>text\n").
QByteArray JournalLines(QtMsgType type, const QString& text);

// Writes one message to standard error as journal lines when standard error is the journal (as
// found at the first call); otherwise does nothing.
void WriteJournal(QtMsgType type, const QString& text);

// Sends one notification ("READY=1", "WATCHDOG=1", "STATUS=...") to $NOTIFY_SOCKET. False when
// there is no such socket or the send failed.
bool Notify(const QByteArray& state);

// The watchdog interval the service manager asked for ($WATCHDOG_USEC) in milliseconds; 0 when
// there is none. The workstation may run as a child of the unit's main process (under xinit), so
// $WATCHDOG_PID is not required to name this process.
int WatchdogIntervalMsec();

// Tells the service manager that the program is up and, when it asks for a watchdog, keeps
// sending the heartbeat from the event loop of the thread it lives on (the GUI thread): a hung
// event loop stops the heartbeat, and the service manager kills and restarts the program.
class Heartbeat : public QObject {
  Q_OBJECT
 public:
  explicit Heartbeat(QObject* parent = nullptr);
  // READY=1 and the watchdog timer (at half the asked interval). interval_msec overrides the
  // interval taken from the environment (tests); 0 keeps it.
  void Start(int interval_msec = 0);
  int IntervalMsec() const { return timer.interval(); }
  bool IsBeating() const { return timer.isActive(); }

 private:
  QTimer timer;
};

}  // namespace Systemd
