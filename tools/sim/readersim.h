#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "simaccount.h"
#include "simulator.h"

// The Tessel identifier reader on a pseudo-terminal. It answers the workstation's identification
// (device type 3 and a version), pings and write-serial commands, and presents cards that a test
// or a person chooses as card reports. Packets: 0x55, size, two reserved bytes, command, data,
// CRC-16/KERMIT low byte first.
class ReaderSimulator : public Simulator {
 public:
  enum Cmd { CMD_PING = 1, CMD_STATUS = 2, CMD_CARD = 3, CMD_WRITE_SERIAL = 4, CMD_ID = 255 };

  ReaderSimulator();
  ~ReaderSimulator() override;

  // CRC-16/KERMIT, table-driven.
  static uint16_t Crc(const QByteArray& bytes);
  // A whole packet; bad_crc spoils the CRC.
  static QByteArray Packet(int cmd, const QByteArray& data, bool bad_crc = false);

  // Sends a card report now. False when the line is closed.
  bool PresentCard(uint32_t id, uint32_t serial, bool bad_crc = false);
  // The identification answer: device type and version (3, 1.2 by default).
  void SetIdentity(int type, int major, int minor);
  // Answers identification and pings only while this is true (default true).
  void SetAnswering(bool on) { answering = on; }

  int PingCount() const;
  int IdCount() const;
  // Serial numbers the workstation told the reader to emit, in order.
  QList<uint32_t> EmittedSerials() const;
  // Every packet received, whole.
  QList<QByteArray> Packets() const;
  bool WaitForPings(int count, int timeout_msec) const;
  bool WaitForEmits(int count, int timeout_msec) const;
  bool WaitForIds(int count, int timeout_msec) const;

  QStringList Account() const;
  void SetAccountHandler(std::function<void(const QString&)> handler);

 protected:
  QByteArray Answer(const QByteArray& received) override;

 private:
  void AddAccount(const QString& line);
  template <typename F>
  bool Locked(F f) const {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }

  QByteArray rx;  // simulator thread only
  std::atomic<bool> answering{true};
  mutable std::mutex mutex;
  int id_type = 3, id_major = 1, id_minor = 2;
  int pings = 0;
  int ids = 0;
  QList<uint32_t> emitted;
  QList<QByteArray> packets;
  SimAccount account;
};

// For ostrel-sim: a reader that prints its dialogue. Options: --type N. Standard input takes
// "card <hex id> [serial]" and "silent on|off".
Simulator* CreateReaderSimulator(const QStringList& options);
bool ReaderSimulatorCommand(Simulator* sim, const QString& line);
