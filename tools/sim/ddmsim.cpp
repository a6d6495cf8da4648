/*
 * Emulates a card dispenser on a serial link. DdmSimCore parses request frames, checks each one
 * and answers it from a model of the card stack, the transport, a MIFARE-style reader and the
 * front slot. It also records every request and writes a readable line for each event.
 * DdmSimulator wraps the core in one mutex and a condition variable. It can also run a customer
 * thread that takes presented cards and may put one back. CreateDdmSimulator turns command-line
 * options into a configured simulator with a stack of numbered cards.
 */
#include "ddmsim.h"

#include <QDeadlineTimer>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

namespace {

// 64 blocks of 16 bytes give 1024 bytes per card. A sector is four consecutive blocks, so block 9
// is in sector 2 (blocks 8 to 11).
const int kBlocks = 64;
const int kBlockSize = 16;
// A header whose length field is above this cannot start a frame, so Feed drops one byte and
// searches for the next start byte.
const int kMaxData = 500;

// Statuses the simulated unit answers with.
const quint8 kOk = 0x00;
const quint8 kNoTag = 0x01;
const quint8 kAuthError = 0x03;
const quint8 kProtocolError = 0x04;
const quint8 kError = 0x0A;
const quint8 kUnknownCmd = 0x09;
const quint8 kInvalidOperation = 0x11;
const quint8 kBccError = 0x16;

QByteArray Status(quint8 status) {
  return QByteArray(1, char(status));
}

QString HexText(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// One AES-128 block decrypted (ECB, no padding); empty on failure.
QByteArray DecryptBlock(const QByteArray& key, const QByteArray& block) {
  // This decrypts exactly one 16-byte block under a 16-byte key. Any other size returns empty, and
  // DescribeWrite treats that as "not a serial block".
  if (key.size() != 16 || block.size() != 16) return QByteArray();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The output buffer has room for a second block. Only the first 16 bytes are returned, and only
  // when the update produced exactly 16.
  QByteArray out(32, '\0');
  int size = 0;
  const bool ok = ctx &&
                  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                                     reinterpret_cast<const unsigned char*>(key.constData()), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                                    reinterpret_cast<const unsigned char*>(block.constData()), 16) == 1 &&
                  size == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out.left(16) : QByteArray();
}

// This reads four bytes at `at` as big-endian. For example, 00 00 01 2C gives 300. The caller must
// provide at least at+4 bytes.
quint32 BigEndian(const QByteArray& b, int at) {
  return quint32(quint8(b[at])) << 24 | quint32(quint8(b[at + 1])) << 16 | quint32(quint8(b[at + 2])) << 8 |
         quint32(quint8(b[at + 3]));
}

}  // namespace

// --- SimCard ---

SimCard SimCard::WithNumber(quint32 number) {
  SimCard card;
  card.uid = QByteArray(4, '\0');
  // The number is stored low byte first, so Number() gives it back. For example, 0xA1B20011
  // becomes the UID 11 00 B2 A1.
  for (int i = 0; i < 4; ++i) card.uid[i] = char(number >> (8 * i));
  card.key_a = DdmSimCore::DefaultKeyA();
  card.blocks = QByteArray(kBlocks * kBlockSize, '\0');
  return card;
}

quint32 SimCard::Number() const {
  quint32 n = 0;
  // Bytes beyond the fourth are ignored, so a 7-byte UID yields only its first four as a number.
  for (int i = 0; i < 4 && i < uid.size(); ++i) n |= quint32(quint8(uid[i])) << (8 * i);
  return n;
}

QString SimCard::Text() const {
  // For a 4-byte UID this prints Number() as 8 uppercase hex digits, for example "A1B20011". Other
  // lengths show the raw bytes in hex.
  if (uid.size() != 4) return QString::fromLatin1(uid.toHex().toUpper());
  return QStringLiteral("%1").arg(Number(), 8, 16, QLatin1Char('0')).toUpper();
}

// --- DdmSimCore ---

DdmSimCore::DdmSimCore() : model("TS 910"), card_key(DefaultCardKey()) {}

QByteArray DdmSimCore::DefaultKeyA() {
  return QByteArray::fromHex("3a7c51e2940d");
}

QByteArray DdmSimCore::DefaultCardKey() {
  return QByteArray::fromHex("4f7374726c2d636172642d31");
}

// The frame is two 0x01 header bytes, a big-endian 16-bit length, the data and an XOR check over
// everything before it. For example, data 00 gives 01 01 00 01 00 01.
QByteArray DdmSimCore::Frame(const QByteArray& data) {
  QByteArray frame;
  frame.append(char(0x01));
  frame.append(char(0x01));
  frame.append(char(data.size() >> 8));
  frame.append(char(data.size() & 0xFF));
  frame.append(data);
  quint8 check = 0;
  for (const char c : qAsConst(frame)) check ^= quint8(c);
  frame.append(char(check));
  return frame;
}

QByteArray DdmSimCore::Feed(const QByteArray& bytes) {
  pending.append(bytes);
  QByteArray out;
  for (;;) {
    // Resynchronise on the start byte; drop what cannot begin a frame.
    const int start = pending.indexOf(char(0x01));
    // With no start byte in the buffer nothing can become a frame, so the whole buffer is
    // discarded.
    if (start < 0) {
      pending.clear();
      break;
    }
    pending.remove(0, start);
    if (pending.size() < 4) break;
    // The length is big-endian in bytes 2 and 3, counting only the data. The whole frame is
    // therefore 4 + size + 1 bytes.
    const int size = quint8(pending[2]) << 8 | quint8(pending[3]);
    if (size > kMaxData) {
      pending.remove(0, 1);
      continue;
    }
    // A partial frame stays in pending until more bytes arrive. That is why Feed can return
    // nothing for a call.
    if (pending.size() < 4 + size + 1) break;
    quint8 check = 0;
    for (int i = 0; i < 4 + size; ++i) check ^= quint8(pending[i]);
    const QByteArray data = pending.mid(4, size);
    // The frame is removed before the check result is used, so a corrupt frame is answered once
    // with a check-byte status and never processed.
    const bool good = check == quint8(pending[4 + size]);
    pending.remove(0, 4 + size + 1);
    if (!good) {
      Note(QStringLiteral("frame with a wrong check byte: ") + HexText(data));
      out += Frame(Status(kBccError));
      continue;
    }
    // Every well-formed request is recorded, including those lost on a dead link and those
    // answered with forced or raw bytes.
    requests.append(data);
    if (dead) {
      Note(QStringLiteral("request %1 lost: the link is dead").arg(HexText(data)));
      continue;
    }
    // The link is marked dead before the answer is built, but the dead check above has already
    // passed. The triggering request is therefore still answered, and only later ones are lost.
    if (die_after >= 0 && !data.isEmpty() && quint8(data[0]) == die_after) {
      die_after = -1;
      dead = true;
    }
    // Raw answers take priority over everything else. They are sent unframed, one per request, and
    // the request itself is not processed.
    if (!raw_answers.isEmpty()) {
      out += raw_answers.takeFirst();
      continue;
    }
    const QByteArray answer = Answer(data);
    // An empty answer comes only from a forced silence. Every real command returns at least a
    // status byte.
    if (answer.isEmpty()) continue;  // a forced silence
    out += Frame(answer);
  }
  return out;
}

void DdmSimCore::ForceStatus(int command, quint8 status, int times) {
  forced.append({command, status, times});
}

void DdmSimCore::ForceSilence(int command, int times) {
  forced.append({command, kSilence, times});
}

int DdmSimCore::CountRequests(const QByteArray& data) const {
  int n = 0;
  for (const QByteArray& r : requests)
    if (r == data) ++n;
  return n;
}

QByteArray DdmSimCore::SwitchBytes() const {
  QByteArray sw(2, '\0');
  // The first byte flags an empty stack. In the second byte, 0x80 means a card is in the front
  // slot and 0x40 means a card is inside.
  if (stack.isEmpty()) sw[0] = char(0x01);
  quint8 sw1 = 0;
  if (has_front) sw1 |= 0x80;
  if (has_inner) sw1 |= 0x40;
  sw[1] = char(sw1);
  return sw;
}

void DdmSimCore::Note(const QString& line) {
  account.append(line);
  if (reporter) reporter(line);
}

QByteArray DdmSimCore::Answer(const QByteArray& data) {
  if (data.isEmpty()) return Status(kProtocolError);
  const quint8 cmd = quint8(data[0]);
  // Forced entries are searched in the order they were added, and the first one matching the
  // command (or -1 for any command) wins. With times = 2, the first match leaves it at 1 and the
  // second removes it.
  for (int i = 0; i < forced.size(); ++i) {
    Forced& f = forced[i];
    if (f.command >= 0 && f.command != cmd) continue;
    const int status = f.status;
    if (--f.times <= 0) forced.removeAt(i);
    if (status == kSilence) {
      Note(QStringLiteral("request %1 left unanswered").arg(HexText(data)));
      return QByteArray();
    }
    Note(QStringLiteral("request %1 answered with the forced status %2")
             .arg(HexText(data))
             .arg(status, 2, 16, QLatin1Char('0')));
    return Status(quint8(status));
  }
  switch (cmd) {
    case 0xA9:  // mode query
      // The reply is the status followed by one ASCII digit: "1" in boot mode, "2" otherwise.
      return Status(kOk) + (boot_mode ? "1" : "2");
    case 0xA6:  // leave the boot mode
      if (boot_mode) Note(QStringLiteral("boot mode left, normal mode"));
      boot_mode = false;
      return Status(kOk);
    case 0x72: {  // device information
      QByteArray text = model.left(6);
      // The model text is cut or padded with zero bytes to exactly six bytes. For example, "AB"
      // gives 41 42 00 00 00 00.
      text.append(QByteArray(6 - text.size(), '\0'));
      return Status(kOk) + text;
    }
    case 0x31:
    case 0x5D:
      Note(QStringLiteral("configuration %1").arg(HexText(data)));
      return Status(kOk);
    case 0x91:
      return Status(kOk) + SwitchBytes();
    case 0x90:
      if (data.size() != 2) return Status(kProtocolError);
      return Move(quint8(data[1]));
    case 0x10:
    case 0x19:
    case 0x14:
    case 0x15:
    case 0x16:
      return Reader(data);
    default:
      Note(QStringLiteral("unknown command %1").arg(HexText(data)));
      return Status(kUnknownCmd);
  }
}

QByteArray DdmSimCore::Move(quint8 pos) {
  // Every transport move ends any reader session, so a later read must run REQA, select and
  // authentication again.
  const auto left_field = [this] {
    selected = false;
    open_sector = -1;
  };
  switch (pos) {
    case 1:
      if (!has_inner) {
        if (stack.isEmpty()) {
          Note(QStringLiteral("move to 1 refused: the stack is empty"));
          return Status(kError);
        }
        // The top card leaves the stack only when nothing is inside already. A second move to 1
        // just repositions the inner card.
        inner = stack.takeFirst();
        has_inner = true;
        Note(QStringLiteral("card %1 taken from the stack (%2 left)").arg(inner.Text()).arg(stack.size()));
      }
      inner_pos = 1;
      left_field();
      return Status(kOk);
    case 2:
    case 4:
      if (!has_inner) {
        Note(QStringLiteral("move to %1 refused: no card inside").arg(pos));
        return Status(kError);
      }
      inner_pos = pos;
      if (pos == 4) Note(QStringLiteral("card %1 at the reader").arg(inner.Text()));
      left_field();
      return Status(kOk);
    case 3:
      if (!has_inner) {
        Note(QStringLiteral("present refused: no card inside"));
        return Status(kError);
      }
      if (has_front) {
        Note(QStringLiteral("present refused: the front slot is occupied"));
        return Status(kError);
      }
      // The front slot takes the inner card, so afterwards nothing is inside and the reader no
      // longer sees a card.
      front = inner;
      has_front = true;
      has_inner = false;
      inner_pos = 0;
      left_field();
      Note(QStringLiteral("card %1 presented in the front slot").arg(front.Text()));
      return Status(kOk);
    case 5:
      if (!has_front || has_inner) {
        Note(QStringLiteral("intake refused: %1")
                 .arg(has_inner ? QStringLiteral("a card is inside")
                                : QStringLiteral("the front slot is empty")));
        return Status(kError);
      }
      // Drawing a card in puts it straight at position 5, where CardInField counts it as in the
      // reader.
      inner = front;
      has_inner = true;
      inner_pos = 5;
      has_front = false;
      left_field();
      Note(QStringLiteral("card %1 drawn in from the front slot to the reader").arg(inner.Text()));
      return Status(kOk);
    case 8:
      if (has_inner) {
        // Moving to 8 with no card inside still succeeds and only resets the reader state.
        bin.append(inner);
        has_inner = false;
        inner_pos = 0;
        Note(QStringLiteral("card %1 dropped into the capture bin").arg(inner.Text()));
      }
      left_field();
      return Status(kOk);
    default:
      Note(QStringLiteral("move to unknown position %1").arg(pos));
      return Status(kInvalidOperation);
  }
}

QByteArray DdmSimCore::Reader(const QByteArray& data) {
  const quint8 cmd = quint8(data[0]);
  // No card at positions 4 or 5, or a card marked unreadable, answers every reader command with
  // the no-tag status.
  if (!CardInField()) return Status(kNoTag);
  SimCard& card = inner;
  switch (cmd) {
    case 0x10:  // REQA: the card answers with its ATQA
      selected = false;
      open_sector = -1;
      // The two-byte answer depends only on UID length: 04 00 for a 4-byte UID, 44 00 otherwise.
      return Status(kOk) + (card.uid.size() == 4 ? QByteArray::fromHex("0400") : QByteArray::fromHex("4400"));
    case 0x19:  // anticollision and select
      selected = true;
      open_sector = -1;
      // The reply is status, UID length, UID bytes and then 08.
      return Status(kOk) + QByteArray(1, char(card.uid.size())) + card.uid + QByteArray::fromHex("08");
    case 0x14: {  // authenticate: 60 (key A), 6 key bytes, block
      // The request must be 9 bytes: the command, 0x60, six key bytes and the block number. Only
      // key A is accepted.
      if (data.size() != 9 || quint8(data[1]) != 0x60) return Status(kProtocolError);
      if (!selected) return Status(kAuthError);
      const int block = quint8(data[8]);
      if (block >= kBlocks) return Status(kProtocolError);
      if (data.mid(2, 6) != card.key_a) {
        // A failed authentication halts the card until the next request.
        selected = false;
        open_sector = -1;
        Note(QStringLiteral("card %1: key A for block %2 refused").arg(card.Text()).arg(block));
        return Status(kAuthError);
      }
      // Authenticating any block opens its whole sector. For example, authenticating block 13
      // allows reads and writes of blocks 12 to 15 until the next REQA, select, move or failed
      // authentication.
      open_sector = block / 4;
      return Status(kOk);
    }
    case 0x15: {  // read block
      if (data.size() != 2) return Status(kProtocolError);
      const int block = quint8(data[1]);
      if (block >= kBlocks) return Status(kProtocolError);
      if (!selected || open_sector != block / 4) return Status(kAuthError);
      return Status(kOk) + card.Block(block);
    }
    case 0x16: {  // write block
      if (data.size() != 2 + kBlockSize) return Status(kProtocolError);
      const int block = quint8(data[1]);
      if (block >= kBlocks) return Status(kProtocolError);
      if (!selected || open_sector != block / 4) return Status(kAuthError);
      const QByteArray bytes = data.mid(2);
      // The request carries exactly 16 bytes after the command and block number, so replace()
      // never changes the card's size.
      card.blocks.replace(block * kBlockSize, kBlockSize, bytes);
      Note(QStringLiteral("card %1: block %2 written: %3%4")
               .arg(card.Text())
               .arg(block)
               .arg(HexText(bytes))
               .arg(DescribeWrite(card, bytes)));
      return Status(kOk);
    }
  }
  return Status(kUnknownCmd);
}

QString DdmSimCore::DescribeWrite(const SimCard& card, const QByteArray& block) const {
  if (card.uid.size() != 4 || card_key.size() != 12) return QString();
  QByteArray key = card_key;
  // The AES key is the 12-byte card key followed by the card number in big-endian order. For card
  // 0xA1B20011 the key ends in A1 B2 00 11.
  for (int i = 3; i >= 0; --i) key.append(char(card.Number() >> (8 * i)));
  const QByteArray plain = DecryptBlock(key, block);
  // A block counts as a serial block only if its decrypted first four bytes repeat the card
  // number. The next four bytes, big-endian, are then shown as the serial.
  if (plain.size() != 16 || BigEndian(plain, 0) != card.Number())
    return QStringLiteral(" (not a serial block under this card key)");
  return QStringLiteral(" = serial %1").arg(BigEndian(plain, 4));
}

bool DdmSimCore::CustomerTakes() {
  if (!has_front) return false;
  taken.append(front);
  has_front = false;
  Note(QStringLiteral("customer took card %1").arg(front.Text()));
  return true;
}

bool DdmSimCore::CustomerInserts(const SimCard& card) {
  if (has_front) return false;
  front = card;
  has_front = true;
  Note(QStringLiteral("customer inserted card %1").arg(card.Text()));
  return true;
}

bool DdmSimCore::CustomerReinsertsLast() {
  // Taken cards are kept in order, so repeated reinserts hand back cards in reverse order of
  // taking.
  if (taken.isEmpty() || has_front) return false;
  return CustomerInserts(taken.takeLast());
}

// --- DdmSimulator ---

DdmSimulator::DdmSimulator() = default;

// The customer thread is told to stop and joined before Stop(), so it cannot touch the core while
// the harness shuts down.
DdmSimulator::~DdmSimulator() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    customer_running = false;
  }
  changed.notify_all();
  if (customer.joinable()) customer.join();
  Stop();
}

void DdmSimulator::With(const std::function<void(DdmSimCore&)>& f) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    f(core);
  }
  // Waiters on the condition variable and Changed() are notified after the lock is released, even
  // when f changed nothing.
  changed.notify_all();
  Changed();
}

void DdmSimulator::AddToStack(const SimCard& card) {
  With([&](DdmSimCore& c) { c.AddToStack(card); });
}

void DdmSimulator::ForceStatus(int command, quint8 status, int times) {
  With([&](DdmSimCore& c) { c.ForceStatus(command, status, times); });
}

void DdmSimulator::ForceRawAnswer(const QByteArray& bytes) {
  With([&](DdmSimCore& c) { c.ForceRawAnswer(bytes); });
}

bool DdmSimulator::CustomerTakes() {
  bool done = false;
  With([&](DdmSimCore& c) { done = c.CustomerTakes(); });
  return done;
}

bool DdmSimulator::CustomerInserts(const SimCard& card) {
  bool done = false;
  With([&](DdmSimCore& c) { done = c.CustomerInserts(card); });
  return done;
}

QList<QByteArray> DdmSimulator::Requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.Requests();
}

QStringList DdmSimulator::Account() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.Account();
}

// Each evaluation of the condition takes the core's lock, so the predicate sees a consistent core
// but must not call back into this simulator.
bool DdmSimulator::WaitFor(const std::function<bool(const DdmSimCore&)>& done, int timeout_msec) const {
  return Simulator::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return done(core);
      },
      timeout_msec);
}

void DdmSimulator::SetReporter(std::function<void(const QString&)> reporter) {
  With([&](DdmSimCore& c) { c.SetReporter(std::move(reporter)); });
}

QByteArray DdmSimulator::Answer(const QByteArray& received) {
  QByteArray answer;
  With([&](DdmSimCore& c) { answer = c.Feed(received); });
  return answer;
}

void DdmSimulator::SetCustomer(int take_msec, int reinsert_msec) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    customer_take_msec = take_msec;
    customer_reinsert_msec = reinsert_msec;
    // Later calls only update the delays the running thread reads. A negative take delay starts no
    // thread, and only one thread is ever started.
    if (customer_running || take_msec < 0) return;
    customer_running = true;
  }
  customer = std::thread(&DdmSimulator::CustomerLoop, this);
}

void DdmSimulator::CustomerLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  bool came_back = false;  // the card now handed out is one the customer had put back
  while (customer_running) {
    // Sleep until a card is presented or the simulator ends.
    changed.wait(lock, [this] { return !customer_running || core.HasFrontCard(); });
    if (!customer_running) break;
    const auto take_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(customer_take_msec);
    changed.wait_until(lock, take_at, [this] { return !customer_running || !core.HasFrontCard(); });
    if (!customer_running) break;
    // The wait ends early if the card left the slot some other way. In that case nothing is taken
    // and the loop waits for the next card.
    if (!core.CustomerTakes()) continue;
    changed.notify_all();
    Changed();
    // After a card that had been put back is taken, it is not reinserted again. Each card is
    // reinserted at most once.
    if (customer_reinsert_msec < 0 || came_back) {
      came_back = false;
      continue;
    }
    // Puts the card back once, and waits for the unit to draw it in.
    const auto back_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(customer_reinsert_msec);
    changed.wait_until(lock, back_at, [this] { return !customer_running; });
    // The wait uses only the stop flag as its predicate, so it lasts the full delay. Reinserting
    // fails quietly if the slot has been filled meanwhile.
    if (!customer_running || !core.CustomerReinsertsLast()) continue;
    changed.notify_all();
    Changed();
    came_back = true;
    // This waits until the unit draws the card in (or the customer or another caller removes it),
    // so the reinserted card is not itself treated as a new presentation.
    changed.wait(lock, [this] { return !customer_running || !core.HasFrontCard(); });
  }
}

Simulator* CreateDdmSimulator(const QStringList& options) {
  auto* sim = new DdmSimulator;
  int cards = 10;
  int take_after = -1;
  int reinsert_after = -1;
  QByteArray key_a;  // of the stacked cards; empty: the built-in one
  // An option that needs a value but is last in the list falls through to the error branch.
  for (int i = 0; i < options.size(); ++i) {
    const QString& option = options.at(i);
    const bool has_value = i + 1 < options.size();
    bool ok = true;
    if (option == QLatin1String("--cards") && has_value) {
      cards = options.at(++i).toInt(&ok);
    } else if (option == QLatin1String("--boot")) {
      sim->With([](DdmSimCore& c) { c.SetBootMode(true); });
    } else if (option == QLatin1String("--model") && has_value) {
      const QByteArray model = options.at(++i).toLatin1();
      sim->With([&](DdmSimCore& c) { c.SetModel(model); });
    } else if (option == QLatin1String("--card-key") && has_value) {
      const QByteArray key = QByteArray::fromHex(options.at(++i).toLatin1());
      ok = key.size() == 12;
      sim->With([&](DdmSimCore& c) { c.SetCardKey(key); });
    } else if (option == QLatin1String("--key-a") && has_value) {
      key_a = QByteArray::fromHex(options.at(++i).toLatin1());
      ok = key_a.size() == 6;
    } else if (option == QLatin1String("--take-after") && has_value) {
      take_after = options.at(++i).toInt(&ok);
    } else if (option == QLatin1String("--reinsert-after") && has_value) {
      reinsert_after = options.at(++i).toInt(&ok);
    } else {
      ok = false;
    }
    // The first bad option ends parsing. The partly configured simulator is deleted and nullptr is
    // returned.
    if (!ok || cards < 0) {
      std::fprintf(stderr, "ostrel-sim ddm: bad option %s\n", qPrintable(option));
      delete sim;
      return nullptr;
    }
  }
  for (int i = 0; i < cards; ++i) {
    // Card numbers step by 0x0101 from 0xA1B20011, so the second card is 0xA1B20112 and the third
    // is 0xA1B20213.
    SimCard card = SimCard::WithNumber(0xA1B20000u + quint32(i) * 0x0101u + 0x11u);
    // --key-a replaces key A only on the stacked cards. Cards inserted later keep whatever key
    // they were built with.
    if (!key_a.isEmpty()) card.key_a = key_a;
    sim->AddToStack(card);
  }
  sim->SetReporter([](const QString& line) {
    std::printf("ddm: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
  });
  // A reinsert delay without --take-after has no effect, because the customer thread is only
  // started here.
  if (take_after >= 0) sim->SetCustomer(take_after, reinsert_after);
  return sim;
}
