#pragma once

#include <QByteArray>

#include "hardcore/portsettings.h"

struct termios;

// The termios back end of Port: thin wrappers around the system calls. Every function that can
// fail returns false (or -1) and leaves errno set.
namespace PortPosix {

// Opens a tty device read/write, non-blocking, without making it the controlling terminal, and
// takes it exclusively (non-blocking flock plus TIOCEXCL). Returns the descriptor or -1.
int OpenExclusive(const QByteArray& path);
// Releases the exclusive mode and closes. Returns false when close() failed.
bool CloseExclusive(int fd);
// Reads the current line state.
bool GetLineState(int fd, struct termios* t);
// Turns a line state into a raw 8-bit line without flow control or line processing, with the
// set fields of the settings applied (unset ones keep the state's values; unset parity is none,
// unset stop bits is one).
void ApplyToLineState(struct termios* t, const PortSettings& settings);
// Writes the line state and reads it back to check that the rate took.
bool SetLineState(int fd, const struct termios& t);
// The settings a line state stands for (unknown rates read as BAUDRATE_NULL).
PortSettings SettingsOfLineState(const struct termios& t);
// Waits for input up to timeout_msec. 1: readable, 0: time-out, -1: error or hang-up.
int WaitReadable(int fd, int timeout_msec);
// Waits until output can be written. 1: writable, 0: time-out, -1: error or hang-up.
int WaitWritable(int fd, int timeout_msec);
// Bytes written but not yet sent by the driver (0 when it cannot tell, as on a pseudo-terminal).
int OutputQueued(int fd);
// Waits until the driver's output queue has drained, at most until the deadline (NowMsec
// scale). True when it has drained.
bool Drain(int fd, long long deadline_msec);
// The line's output rate in bits per second (0 when unknown) and bits on the line per character.
long RateOfLineState(const struct termios& t);
int BitsPerCharOfLineState(const struct termios& t);
// tcflush with TCIFLUSH, TCOFLUSH or TCIOFLUSH.
bool Purge(int fd, int queue_selector);
// Monotonic milliseconds.
long long NowMsec();

}  // namespace PortPosix
