#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "hardcore/deviceparams.h"
#include "hardcore/idprocessordevice.h"

class Port;

// DDM card dispenser with a built-in MIFARE Classic reader/encoder ("TS 910").
//
// Link: framed request/response exchanges; every answer starts with a status byte that the status
// table turns into success, a tolerated card status, a latched device error, or a device event
// (the request is then sent again, a bounded number of times).
//
// Cards: a dispense moves a card from the stack past the reader, reads its UID and this system's
// encrypted serial block and leaves it there; the page then hands it out (optionally writing a
// serial into it) or captures it. With intake on, a card inserted at the front is read and handed
// back (or kept with "hold").
//
// Threads: the page's slots run on the main thread and only leave requests under `request_mutex`; all
// talking to the device happens in Run on the device thread (Probe on the probe thread).
class Ddm : public IdProcessorDevice {
  Q_OBJECT
 public:
  // Production intervals; a test shortens them for one object.
  struct Timing {
    unsigned header_timeout_msec = 3000;  // wait for the 4-byte answer header
    unsigned rest_timeout_msec = 100;     // wait for the rest of an answer once the header is in
    unsigned loop_wait_msec = 250;        // pause of the run loop between two passes
    unsigned init_retry_msec = 3;         // pause between two failed initialisations
    unsigned move_pause_msec = 1;         // after each successful transport move
    unsigned read_try_pause_msec = 1;     // before each card read try
    int event_repeat_limit = 20;          // requests sent again while the device answers events
    unsigned event_repeat_msec = 5000;    // overall time for those repeats
    unsigned stop_check_msec = 50;        // longest single wait before the stop flag is looked at
  };

  // Transport positions (argument of the move command).
  enum Position : uint8_t {
    POS_STACK = 1,    // first move of a dispense, out of the stack
    POS_PATH = 2,     // second move of a dispense
    POS_FRONT = 3,    // present the card in the front slot
    POS_READER = 4,   // last move of a dispense, at the reader/encoder
    POS_INTAKE = 5,   // take a card in from the front slot to the reader/encoder
    POS_CAPTURE = 8,  // into the capture bin
  };

  // One row of the status table.
  struct DDMError {
    const char* errcode;  // device error name; empty for success
    bool success;         // the exchange still counts as successful
  };

  // Card keys. The 12-byte constant is the first part of every card's AES key (the card number
  // follows); key A opens the sector of the data block. Both come from the entry's parameters
  // "card_key" (24 hex digits) and "key_a" (12 hex digits); these are the defaults. They are the
  // same in every copy of the program, so while one is in use the start warns and the error set
  // holds the warning "default_card_keys" (the device stays ready). No key is ever logged, not
  // even in the port's hardware trace.
  static const QByteArray& DefaultCardKey();
  static const QByteArray& DefaultKeyA();
  static const int kCardKeySize = 12;
  static const int kKeyASize = 6;
  static const uint8_t kDataBlock = 0x3C;  // the block that holds the encrypted card data

  explicit Ddm(QString device_uid);
  ~Ddm() override;

  void SetTiming(const Timing& t) { timing = t; }
  Timing GetTiming() const { return timing; }
  // Keys, lengths, defaults (the built-in keys) and labels of "card_key" and "key_a"; both are
  // secrets.
  static const DeviceParams& ParamTable();
  // Reads "card_key" and "key_a" from the entry's parameters through ParamTable(); absent ones
  // keep the current keys. False (keys unchanged) when one is refused; error names which.
  bool SetParams(const QVariantMap& params, QString* error = nullptr);
  // The parameter names of the keys that are the built-in ones; empty when neither is.
  QStringList BuiltInKeys() const;

  // --- the status table ---
  static const DDMError* StatusRow(uint8_t status);  // null for 19..2F and for events
  static QString StatusName(uint8_t status);         // "unknown" outside the table
  static bool StatusSuccess(uint8_t status);
  static bool IsEventStatus(uint8_t status) { return status >= 0x30; }
  // The request frame around the data (command byte first).
  static QByteArray BuildFrame(const uint8_t* data, size_t size);

  // --- link ---
  // One exchange: sends the request data, keeps up to response_size bytes of the answer's data
  // (status first). False on a link failure (response untouched) or on a status whose success
  // is false (response holds the answer). Request bytes from secret_from on are a key: the port's
  // trace hides them.
  static const size_t kNoSecret = size_t(-1);
  bool SendRecv(Port* port, const uint8_t* request, size_t request_size, uint8_t* response,
                size_t response_size, size_t secret_from = kNoSecret);
  bool CheckMode(Port* port);
  bool Init(Port* port);
  // Init until it succeeds (then the device is ready), a stop, or a failed line.
  void StartUp(Port* port);
  bool CheckStatus(Port* port);
  void SetSwitches(uint8_t sw0, uint8_t sw1);

  // --- device ---
  QVariant GetState() override;
  bool Probe(Port* port, PortSettings& settings) override;
  bool Run(Port* port, PortSettings settings, QVariantMap params) override;
  QString GetName() override { return QStringLiteral("DDM hopt schuller"); }
  QString GetId() override { return QStringLiteral("ddm"); }
  PortSettings GetRecommendedSettings() override;
  // Initialised and no error other than "error_dispense", "dispenser_empty" and the warning
  // "default_card_keys".
  bool IsReady() override;
  bool IsDispenseReady();

  // --- card operations (device thread) ---
  bool Dispense(Port* port);
  bool Return(Port* port);
  bool Capture(Port* port);
  bool Intake(Port* port);
  bool MovePos(Port* port, uint8_t pos);
  bool ReadCardId(Port* port, QString& card_id, uint32_t& serial);
  bool OperateCard(Port* port, QVariantMap opt);

  // The card data block before encryption: card number and serial, most significant byte first,
  // then eight zero bytes.
  static QByteArray PlainBlock(uint32_t card_id, uint32_t serial);
  // The AES key of one card: the 12-byte constant, then the card number (most significant first).
  static QByteArray CardKey(const QByteArray& constant, uint32_t card_id);

  uint32_t GetLastCardId() const { return last_card_id; }
  bool IsWaitingCardAccept() const { return wait_card_accept; }
  bool FrontSwitch() const { return front_switch; }
  bool InternalSwitch() const { return internal_switch; }
  bool StackEmptySwitch() const { return stack_empty_switch; }

  // Page operations (the base's slots call these overrides; declaring them as slots again would
  // give the page two candidates of each): each only records the request for the loop (waking
  // it) and answers true; options of the wrong type are refused with false and change nothing.
  QVariant StartRead(QVariant opt) override;
  QVariant StopRead(QVariant opt) override;
  QVariant Return(QVariant opt) override;
  QVariant Capture(QVariant opt) override;
  QVariant Dispense(QVariant opt) override;

 private:
  // Reads exactly size bytes within timeout_msec, giving up early when stop is set.
  bool ReadAll(Port* port, uint8_t* data, int size, unsigned timeout_msec, bool* stopped);
  // Exchange helpers over a byte list.
  bool Exchange(Port* port, const QByteArray& request, uint8_t* response, size_t response_size,
                size_t secret_from = kNoSecret);
  // Puts the "default_card_keys" warning (back) into the error set while a built-in key is in use.
  void MarkBuiltInKeys();
  bool Authenticate(Port* port, uint8_t* response, size_t response_size);
  bool SetCardKey(uint32_t card_id);
  void LinkRecovered();
  // A card was moved to the front slot (in_slot: the unit said so) for the customer to take.
  void Presented(bool in_slot);

  std::atomic<bool> front_switch{false};
  std::atomic<bool> internal_switch{false};
  std::atomic<bool> stack_empty_switch{false};
  std::atomic<uint32_t> last_card_id{0};
  // The requests and options handed from the page to the loop: under request_mutex.
  bool intake = false;
  bool hold_intake = false;
  std::atomic<bool> wait_card_accept{false};
  bool do_return = false;
  bool do_capture = false;
  bool do_dispense = false;
  QVariant dispense_opt;
  QVariant return_opt;

  std::atomic<bool> initialised{false};  // Init succeeded and the loop runs
  Timing timing;
  QByteArray card_key;         // the 12-byte constant
  QByteArray key_a;            // sector key A of the data block
  bool built_in_keys = false;  // set by Run: a key is the built-in one
  class CardCipher* cipher;
};
