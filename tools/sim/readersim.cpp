/*
 * Simulates a card reader that speaks a framed binary protocol. Answer gathers incoming bytes,
 * resynchronises on the 0x55 start byte, cuts out whole packets by their size byte, records them,
 * and builds replies with Packet and the table-driven Crc. Counters, emitted serials, the identity
 * and the packets are shared with other threads under the mutex, while rx stays on the simulator's
 * thread. CreateReaderSimulator and ReaderSimulatorCommand drive one reader from options and typed
 * lines.
 */
#include "readersim.h"

#include <chrono>
#include <cstdio>

namespace {

// CRC-16/KERMIT by table: the reflected polynomial 0x8408, initial value 0, no final XOR.
struct CrcTable {
  uint16_t v[256];
  CrcTable() {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = uint16_t(i);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? uint16_t(0x8408 ^ (c >> 1)) : uint16_t(c >> 1);
      v[i] = c;
    }
  }
};

QString Hex(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// Reads four little-endian bytes starting at at, so bytes 01 02 03 04 give 0x04030201. Callers
// check that four bytes exist.
uint32_t Le32(const QByteArray& b, int at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

QByteArray ToLe32(uint32_t v) {
  QByteArray out;
  for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

ReaderSimulator::ReaderSimulator() = default;

ReaderSimulator::~ReaderSimulator() {
  Stop();
}

uint16_t ReaderSimulator::Crc(const QByteArray& bytes) {
  static const CrcTable table;
  uint16_t crc = 0;
  for (char ch : bytes) crc = uint16_t((crc >> 8) ^ table.v[(crc ^ static_cast<unsigned char>(ch)) & 0xFF]);
  return crc;
}

// The size byte counts the whole packet: five header bytes, the data and two CRC bytes. A ping
// therefore has size 7 and a card report with 8 data bytes has size 15. bad_crc flips bits in both
// CRC bytes, so the value always differs.
QByteArray ReaderSimulator::Packet(int cmd, const QByteArray& data, bool bad_crc) {
  QByteArray p;
  p.append('\x55');
  p.append(static_cast<char>(7 + data.size()));
  p.append('\0');
  p.append('\0');
  p.append(static_cast<char>(cmd));
  p.append(data);
  uint16_t crc = Crc(p);
  if (bad_crc) crc ^= 0x5A5A;
  p.append(static_cast<char>(crc & 0xFF));
  p.append(static_cast<char>(crc >> 8));
  return p;
}

// The card report's data is the id and then the serial, each four bytes little-endian.
bool ReaderSimulator::PresentCard(uint32_t id, uint32_t serial, bool bad_crc) {
  AddAccount(QStringLiteral("reader> card %1 serial %2%3")
                 .arg(id, 8, 16, QLatin1Char('0'))
                 .arg(serial)
                 .arg(bad_crc ? QStringLiteral(" (bad CRC)") : QString()));
  return Inject(Packet(CMD_CARD, ToLe32(id) + ToLe32(serial), bad_crc));
}

void ReaderSimulator::SetIdentity(int type, int major, int minor) {
  std::lock_guard<std::mutex> lock(mutex);
  id_type = type;
  id_major = major;
  id_minor = minor;
}

int ReaderSimulator::PingCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return pings;
}

int ReaderSimulator::IdCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return ids;
}

QList<uint32_t> ReaderSimulator::EmittedSerials() const {
  std::lock_guard<std::mutex> lock(mutex);
  return emitted;
}

QList<QByteArray> ReaderSimulator::Packets() const {
  std::lock_guard<std::mutex> lock(mutex);
  return packets;
}

bool ReaderSimulator::WaitForPings(int count, int timeout_msec) const {
  return WaitFor([&] { return Locked([&] { return pings >= count; }); }, timeout_msec);
}

bool ReaderSimulator::WaitForEmits(int count, int timeout_msec) const {
  return WaitFor([&] { return Locked([&] { return emitted.size() >= count; }); }, timeout_msec);
}

bool ReaderSimulator::WaitForIds(int count, int timeout_msec) const {
  return WaitFor([&] { return Locked([&] { return ids >= count; }); }, timeout_msec);
}

QStringList ReaderSimulator::Account() const {
  return account.Lines();
}

void ReaderSimulator::SetAccountHandler(std::function<void(const QString&)> handler) {
  account.SetHandler(std::move(handler));
}

void ReaderSimulator::AddAccount(const QString& line) {
  account.Add(line);
}

// rx keeps a partial packet between calls. Bytes before the next 0x55 are logged as garbage. A
// size outside 7 to 55 drops only the 0x55 and searches again. An incomplete packet waits for more
// bytes. A packet with a bad CRC is still handled, and its account line is marked.
QByteArray ReaderSimulator::Answer(const QByteArray& received) {
  rx.append(received);
  QByteArray out;
  for (;;) {
    const int start = rx.indexOf('\x55');
    if (start < 0) {
      if (!rx.isEmpty()) AddAccount(QStringLiteral("workstation> garbage ") + Hex(rx));
      rx.clear();
      break;
    }
    if (start > 0) {
      AddAccount(QStringLiteral("workstation> garbage ") + Hex(rx.left(start)));
      rx.remove(0, start);
    }
    if (rx.size() < 2) break;
    const int size = static_cast<unsigned char>(rx[1]);
    if (size < 7 || size > 55) {
      AddAccount(QStringLiteral("workstation> bad size ") + Hex(rx.left(2)));
      rx.remove(0, 1);
      continue;
    }
    if (rx.size() < size) break;
    const QByteArray packet = rx.left(size);
    rx.remove(0, size);
    const int cmd = static_cast<unsigned char>(packet[4]);
    const QByteArray data = packet.mid(5, size - 7);
    const bool crc_ok =
        Crc(packet.left(size - 2)) == uint16_t(static_cast<unsigned char>(packet[size - 2]) |
                                               (static_cast<unsigned char>(packet[size - 1]) << 8));
    // The identity is read under the lock because SetIdentity may run on another thread.
    int type = 0, major = 0, minor = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      packets.append(packet);
      type = id_type;
      major = id_major;
      minor = id_minor;
    }
    QString what;
    QByteArray answer;
    switch (cmd) {
      case CMD_PING:
        what = QStringLiteral("ping");
        answer = Packet(CMD_PING, QByteArray());
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++pings;
        }
        break;
      case CMD_ID:
        what = QStringLiteral("identify");
        answer = Packet(CMD_ID, QByteArray(1, char(type)) + char(major) + char(minor));
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++ids;
        }
        break;
      // Data shorter than four bytes records no serial, but the command is still acknowledged.
      case CMD_WRITE_SERIAL:
        if (data.size() >= 4) {
          const uint32_t serial = Le32(data, 0);
          what = QStringLiteral("emit serial %1").arg(serial);
          std::lock_guard<std::mutex> lock(mutex);
          emitted.append(serial);
        } else {
          what = QStringLiteral("emit serial without data");
        }
        answer = Packet(CMD_WRITE_SERIAL, QByteArray());
        break;
      // Card, status and unknown commands are logged but get no answer.
      default:
        what = QStringLiteral("command %1").arg(cmd);
        break;
    }
    Changed();
    AddAccount(QStringLiteral("workstation> ") + what + (crc_ok ? QString() : QStringLiteral(" (bad CRC)")) +
               QStringLiteral("  [") + Hex(packet) + QStringLiteral("]"));
    // answering gates every reply, including the write-serial acknowledgement. Packets are still
    // counted and logged while it is off.
    if (answering && !answer.isEmpty()) out.append(answer);
  }
  return out;
}

// --- ostrel-sim ---

namespace {

// The mutex keeps lines from different threads from interleaving on stdout.
void PrintLine(const QString& line) {
  static std::mutex print_mutex;
  std::lock_guard<std::mutex> lock(print_mutex);
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace

// Accepts only --type with a decimal value, which sets the identity type with version 1.2. Any
// other word, or a missing or non-numeric value, deletes the simulator and returns null.
Simulator* CreateReaderSimulator(const QStringList& options) {
  ReaderSimulator* sim = new ReaderSimulator;
  for (int i = 0; i < options.size(); ++i) {
    bool ok = false;
    if (options[i] == QLatin1String("--type") && i + 1 < options.size()) {
      const int type = options[++i].toInt(&ok);
      if (ok) sim->SetIdentity(type, 1, 2);
    }
    if (!ok) {
      delete sim;
      return nullptr;
    }
  }
  sim->SetAccountHandler(PrintLine);
  PrintLine(QStringLiteral(
      "type \"card <hex id> [serial]\" to present a card, \"silent on|off\" to mute the reader"));
  return sim;
}

// Returns false for a simulator that is not a reader and for any unparsed line. In "card 1f" the
// id is hex and the serial defaults to it, giving 31 and 31. "silent on" mutes the reader, and any
// other word unmutes it.
bool ReaderSimulatorCommand(Simulator* simulator, const QString& line) {
  ReaderSimulator* sim = dynamic_cast<ReaderSimulator*>(simulator);
  const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (!sim || words.isEmpty()) return false;
  if (words[0] == QLatin1String("card") && (words.size() == 2 || words.size() == 3)) {
    bool ok = false, serial_ok = true;
    const uint id = words[1].toUInt(&ok, 16);
    const uint serial = words.size() == 3 ? words[2].toUInt(&serial_ok) : id;
    if (!ok || !serial_ok) return false;
    return sim->PresentCard(id, serial);
  }
  if (words[0] == QLatin1String("silent") && words.size() == 2) {
    sim->SetAnswering(words[1] != QLatin1String("on"));
    PrintLine(words[1] == QLatin1String("on") ? QStringLiteral("reader silent")
                                              : QStringLiteral("reader answers"));
    return true;
  }
  return false;
}
