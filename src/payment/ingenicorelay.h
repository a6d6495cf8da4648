#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

// The terminal's network link for one exchange: an ordered table of TCP client sockets, indexed
// from 0 in order of creation, each with its own time-out (30000 ms when created). The table holds
// at most max_sockets entries: a terminal cannot make the workstation open sockets without end.
//
// Everything is blocking and runs on the caller's thread (the device thread): connect, send and
// the wait for data poll the socket in slices of at most slice_msec and ask the stop check
// between slices, so a stopping device is never held up by the network for longer than a slice
// (a host name lookup is the one wait that cannot be cut short). The destructor, and Clear(),
// close every socket: a socket never outlives its exchange.
class IngenicoRelay {
 public:
  typedef std::function<bool()> StopCheck;

  IngenicoRelay(int default_timeout_msec, int slice_msec, StopCheck stop, int max_sockets);
  ~IngenicoRelay();
  IngenicoRelay(const IngenicoRelay&) = delete;
  IngenicoRelay& operator=(const IngenicoRelay&) = delete;

  // A new, unconnected socket; its index, or -1 when the table is full.
  int Open();
  bool Has(qint64 index) const;
  int Size() const { return static_cast<int>(sockets.size()); }
  // Time-out of one socket in milliseconds (-1 for an index not in the table).
  int Timeout(qint64 index) const;
  bool SetTimeout(qint64 index, int msec);
  // Connects the socket (closing an earlier connection of it first) to host (a name or an IPv4
  // address) and port, waiting at most the socket's time-out. False with a reason on failure.
  bool Connect(qint64 index, const QByteArray& host, int port, QString* error);
  // Closes the connection gracefully (what was sent still goes out); the entry stays.
  bool Disconnect(qint64 index);
  // Sends the bytes, waiting at most the socket's time-out for room. Returns how many the
  // connection took (0 when it is not connected).
  int Write(qint64 index, const QByteArray& data);
  // When nothing is waiting, waits at most the socket's time-out for bytes; then takes at most
  // max_bytes of what is there (empty when nothing came or the peer has closed).
  QByteArray Read(qint64 index, int max_bytes);
  // Closes and forgets every socket.
  void Clear();

  // Open descriptors of the table (for tests of the no-leak rule).
  int OpenCount() const;

 private:
  struct Entry {
    int fd = -1;
    bool connected = false;  // false after DISCONNECT: the descriptor lives on until Clear
    int timeout_msec = 30000;
  };
  // Waits for events on fd in slices; 1 ready, 0 time-out, -1 error or stop.
  int Wait(int fd, short events, int timeout_msec);
  void Close(Entry& e);

  int default_timeout_msec;
  int slice_msec;
  int max_sockets;
  StopCheck stop;
  std::vector<Entry> sockets;
};
