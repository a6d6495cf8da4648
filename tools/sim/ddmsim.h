#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "simulator.h"

// A MIFARE Classic 1K card as the dispenser's reader sees it.
struct SimCard {
  QByteArray uid;        // as the reader reports it (4 bytes; 7 for a double-size UID)
  QByteArray key_a;      // key A of every sector (6 bytes)
  QByteArray blocks;     // 64 blocks of 16 bytes
  bool readable = true;  // false: a dead card, the reader finds nothing

  // A card whose identifier text (the UID bytes read as a little-endian number, "%08X") is the
  // number given; key A is the dispenser's default one.
  static SimCard WithNumber(quint32 number);
  quint32 Number() const;  // the first four UID bytes, little-endian
  QString Text() const;    // "%08X" of Number(), or the UID in hex when it is not 4 bytes long
  QByteArray Block(int block) const { return blocks.mid(block * 16, 16); }
};

// The dispenser's side of the link, without any I/O: frames in, frames out, and the card stack,
// the transport, the reader and the front slot in between. Not thread-safe on its own.
//
// Transport: a dispense takes the top card of the stack through positions 1, 2 and 4 (the reader);
// 3 presents the inner card in the front slot; 5 draws the card in the slot to the reader; 8
// drops the inner card into the capture bin. The reader sees the inner card at positions 4 and 5.
class DdmSimCore {
 public:
  DdmSimCore();

  // Bytes from the line; the answer bytes (empty: none yet).
  QByteArray Feed(const QByteArray& bytes);
  // An answer frame around the data (status first).
  static QByteArray Frame(const QByteArray& data);

  // --- cards ---
  void SetStack(const QList<SimCard>& cards) { stack = cards; }
  void AddToStack(const SimCard& card) { stack.append(card); }
  int StackSize() const { return stack.size(); }
  bool HasInnerCard() const { return has_inner; }
  SimCard InnerCard() const { return inner; }
  int InnerPosition() const { return has_inner ? inner_pos : 0; }
  bool HasFrontCard() const { return has_front; }
  SimCard FrontCard() const { return front; }
  QList<SimCard> Bin() const { return bin; }
  QList<SimCard> Taken() const { return taken; }  // cards the customer walked away with

  // --- the customer at the front slot ---
  bool CustomerTakes();                       // false when the slot is empty
  bool CustomerInserts(const SimCard& card);  // false when the slot is occupied
  bool CustomerReinsertsLast();               // the card taken last goes back into the slot

  // --- switches as the device reports them (sw0, sw1) ---
  QByteArray SwitchBytes() const;

  // --- faults ---
  // The next `times` requests with this command byte (-1: any) are answered with the status alone.
  void ForceStatus(int command, quint8 status, int times = 1);
  // The next `times` requests with this command byte (-1: any) get no answer at all.
  void ForceSilence(int command, int times = 1);
  // The link dies right after the answer to the next request with this command byte: from then
  // on no request gets an answer, until Revive.
  void DieAfter(int command) { die_after = command; }
  void Revive() {
    die_after = -1;
    dead = false;
  }
  bool IsDead() const { return dead; }
  // The next request is answered with these bytes instead of a frame.
  void ForceRawAnswer(const QByteArray& bytes) { raw_answers.append(bytes); }
  void SetBootMode(bool on) { boot_mode = on; }
  bool IsBootMode() const { return boot_mode; }
  void SetModel(const QByteArray& text) { model = text; }
  // The 12-byte constant with which the account decrypts card writes.
  void SetCardKey(const QByteArray& key) { card_key = key; }

  // --- what happened ---
  QList<QByteArray> Requests() const { return requests; }  // the data of every request frame
  int CountRequests(const QByteArray& data) const;
  QStringList Account() const { return account; }  // readable lines, one per event
  void SetReporter(std::function<void(const QString&)> r) { reporter = std::move(r); }

  static QByteArray DefaultKeyA();
  static QByteArray DefaultCardKey();

 private:
  QByteArray Answer(const QByteArray& data);
  QByteArray Move(quint8 pos);
  QByteArray Reader(const QByteArray& data);
  void Note(const QString& line);
  QString DescribeWrite(const SimCard& card, const QByteArray& block) const;
  bool CardInField() const { return has_inner && (inner_pos == 4 || inner_pos == 5) && inner.readable; }

  static const int kSilence = 0x100;  // a forced "status" that means no answer
  struct Forced {
    int command;
    int status;
    int times;
  };

  QByteArray pending;
  QList<SimCard> stack;
  SimCard inner;
  bool has_inner = false;
  int inner_pos = 0;
  SimCard front;
  bool has_front = false;
  QList<SimCard> bin;
  QList<SimCard> taken;
  // Reader state of the card in the field: selected after anticollision, one sector open.
  bool selected = false;
  int open_sector = -1;

  QList<Forced> forced;
  int die_after = -1;
  bool dead = false;
  QList<QByteArray> raw_answers;
  bool boot_mode = false;
  QByteArray model;
  QByteArray card_key;
  QList<QByteArray> requests;
  QStringList account;
  std::function<void(const QString&)> reporter;
};

// The card dispenser on a pseudo-terminal: DdmSimCore behind the Simulator harness. Every
// accessor is thread-safe. An optional customer takes each presented card after a while (and,
// if asked, inserts it again later).
class DdmSimulator : public Simulator {
 public:
  DdmSimulator();
  ~DdmSimulator() override;

  // Runs f on the core under the lock (for anything the accessors below do not cover).
  void With(const std::function<void(DdmSimCore&)>& f);
  template <typename T>
  T Get(const std::function<T(const DdmSimCore&)>& f) const {
    std::lock_guard<std::mutex> lock(mutex);
    return f(core);
  }

  void AddToStack(const SimCard& card);
  void ForceStatus(int command, quint8 status, int times = 1);
  void ForceRawAnswer(const QByteArray& bytes);
  bool CustomerTakes();
  bool CustomerInserts(const SimCard& card);
  QList<QByteArray> Requests() const;
  QStringList Account() const;
  // Waits until the condition on the core holds; false on time-out.
  bool WaitFor(const std::function<bool(const DdmSimCore&)>& done, int timeout_msec) const;
  using Simulator::WaitFor;

  // An automatic customer: takes a presented card after take_msec (negative: never) and, with
  // reinsert_msec >= 0, puts the card taken last back into the slot that much later.
  void SetCustomer(int take_msec, int reinsert_msec);
  void SetReporter(std::function<void(const QString&)> reporter);

 protected:
  QByteArray Answer(const QByteArray& received) override;

 private:
  void CustomerLoop();

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  DdmSimCore core;
  int customer_take_msec = -1;
  int customer_reinsert_msec = -1;
  bool customer_running = false;
  std::thread customer;
};

// For ostrel-sim: the dispenser with a stack of cards, printing every move and card write.
// Options: --cards N (stack size, default 10), --boot (starts in boot mode), --model TEXT,
// --card-key HEX (to show the serials written), --take-after MS, --reinsert-after MS.
Simulator* CreateDdmSimulator(const QStringList& options);
