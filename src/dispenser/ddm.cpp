/*
 * Drives a card dispenser with a contactless reader over a serial port. Page calls only check
 * their options and set request flags under request_mutex. The Run loop on the device thread polls
 * the switches, then serves at most one pending operation per pass, in the order return, capture,
 * dispense, intake. Every device command goes through Exchange and SendRecv, which frame the
 * request, read the answer with timeouts that heed stop, and turn status bytes into errors. A
 * card's id is its anticollision UID, and its serial sits in one data block, AES-encrypted with a
 * key built from card_key and the UID.
 */
#include "ddm.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "dispenser/cardcipher.h"
#include "hardcore/port.h"

namespace {

// --- frame layout ---
// 01 01 N(high) N(low) data[N] check; check = XOR of every byte before it.
const uint8_t kFrameStart = 0x01;
// This is the second byte of every request frame; answers are checked only on their first byte.
const uint8_t kFrameAddress = 0x01;
const int kHeaderSize = 4;
// This is the longest answer data that SendRecv accepts, and it sizes SendRecv's buffer for the
// data plus the check byte.
const int kMaxAnswerData = 500;

// --- commands (request data; "keep" is how many answer bytes the caller keeps) ---
struct Command {
  const char* bytes;
  int size;
  // Exchange copies at most this many leading answer bytes, so each answer buffer passed with the
  // command must hold at least this many.
  size_t keep;
};
const Command kModeQuery = {"\xA9", 1, 2};           // answer byte 1: '2' = normal (user) mode
const Command kUserMode = {"\xA6", 1, 1};            // leave the boot mode
const Command kDeviceInfo = {"\x72\x04", 2, 7};      // answer bytes 1..6: model, NUL-padded
const Command kSwitches = {"\x91", 1, 3};            // answer bytes 1, 2: switch bytes 0 and 1
const Command kMove = {"\x90", 1, 1};                // + position
const Command kRequestA = {"\x10\x52", 2, 3};        // PICC REQA
const Command kAnticollision = {"\x19\x00", 2, 64};  // answer byte 1: UID length, 2..: UID
const Command kAuthKeyA = {"\x14\x60", 2, 3};        // + key A + block
const Command kReadBlock = {"\x15", 1, 64};          // + block; answer bytes 1..16: the block
const Command kWriteBlock = {"\x16", 1, 64};         // + block + 16 bytes

// The initialisation after the mode check, in this order, sent exactly so.
const Command kInitSteps[] = {
    kDeviceInfo,
    {"\x31\x00\x11\x00\x01\x02", 6, 1},
    {"\x5D\x00", 2, 1},
};

const uint8_t kUserModeAnswer = 0x32;  // '2'
const char* const kModel = "TS 910";
// This is the width of the model field: Probe compares at most this many bytes and stops at the
// first NUL.
const int kModelSize = 6;

// --- switch bits ---
const uint8_t kFrontBit = 0x80;       // switch byte 1: a card in the front slot
const uint8_t kInternalBit = 0x40;    // switch byte 1: a card inside the transport
const uint8_t kStackEmptyBit = 0x01;  // switch byte 0: the stack is empty

// The moves of a dispense, from the stack to the reader.
const uint8_t kDispenseMoves[] = {Ddm::POS_STACK, Ddm::POS_PATH, Ddm::POS_READER};
// A dispense tries this many cards in all, and each unreadable card goes to the capture bin before
// the next one.
const int kDispenseAttempts = 5;
// ReadCardId repeats REQA and anticollision up to this many times; a failure after the
// anticollision ends the read at once.
const int kReadTries = 3;

// --- status table, indexed by the status byte ---
const Ddm::DDMError kStatusTable[] = {
    {"", true},                       // 00
    {"no_tag_error", true},           // 01
    {"coll_error", true},             // 02
    {"auth_error", true},             // 03
    {"protocol_error", true},         // 04
    {"transmission_error", true},     // 05
    {"timeout_error", true},          // 06
    {"buffer_overflow_error", true},  // 07
    {"adr_overflow_error", true},     // 08
    {"unknown_cmd", false},           // 09
    {"error", true},                  // 0A
    {"comm_timeout", true},           // 0B
    {"usb_device_error", false},      // 0C
    {"boot_error", false},            // 0D
    {"boot_overflow", false},         // 0E
    {"boot_timeout", false},          // 0F
    {"no_user_code", false},          // 10
    {"invalid_operation", false},     // 11
    {"no_magnetic_data", true},       // 12
    {"unavalible", true},             // 13
    {"mag_data_not_valid", true},     // 14
    {"card_jam", false},              // 15
    {"bcc_error", false},             // 16
    {"xc_tout", false},               // 17
    {"nfc_error", false},             // 18
};
// StatusRow checks against this count, so a status byte of 0x19 or more has no row: it is named
// unknown and never counts as a success.
const int kStatusTableSize = int(sizeof kStatusTable / sizeof kStatusTable[0]);

// Device errors of this driver.
const char* const kIoError = "io_error";
// This is latched when a dispense cannot finish. IsReady ignores it but IsDispenseReady does not,
// so card reading goes on while dispensing stops.
const char* const kErrorDispense = "error_dispense";
// SetSwitches sets or clears this from the stack-empty bit whenever any switch changes.
const char* const kDispenserEmpty = "dispenser_empty";
// A warning, not a fault: the cards are keyed with the built-in keys.
const char* const kBuiltInKeys = "default_card_keys";

// No zero padding and lower-case digits: 0x2F gives "0x2f".
QByteArray Hex(unsigned value) {
  return "0x" + QByteArray::number(value, 16);
}

// The size is given explicitly because a command may contain a zero byte, as 19 00 does.
QByteArray Request(const Command& command, const QByteArray& args = QByteArray()) {
  return QByteArray(command.bytes, command.size) + args;
}

const char* Bool(bool value) {
  return value ? "true" : "false";
}

QString Name(const char* text) {
  return QString::fromLatin1(text);
}

// The most significant byte comes first: bytes 12 34 56 78 give 0x12345678. PutBigEndian below
// does the reverse.
uint32_t BigEndian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void PutBigEndian(uint32_t value, char* p) {
  p[0] = char(value >> 24);
  p[1] = char(value >> 16);
  p[2] = char(value >> 8);
  p[3] = char(value);
}

// Options of a page call: nothing, or an object (map). Anything else is refused.
bool OptionMap(const QVariant& opt, QVariantMap* map) {
  // Absent or null options count as an empty map; a list, string or number is refused and the map
  // is left empty.
  map->clear();
  if (!opt.isValid() || opt.isNull()) return true;
  if (opt.type() != QVariant::Map) return false;
  *map = opt.toMap();
  return true;
}

// Only these five types count. Float, Long and the others are refused, and so is a string of
// digits.
bool IsNumber(const QVariant& v) {
  switch (int(v.type())) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
      return true;
  }
  return false;
}

// "emit_serial": absent or null is 0; a whole number 0..FFFFFFFF, or its decimal text; anything
// else (another type, a fraction, out of range) is refused.
bool SerialOption(const QVariantMap& map, uint32_t* serial) {
  *serial = 0;
  const QVariant v = map.value(QStringLiteral("emit_serial"));
  if (!v.isValid() || v.isNull()) return true;
  if (IsNumber(v)) {
    const double d = v.toDouble();
    // The negated range test also refuses NaN, and comparing with the truncated value refuses
    // fractions: 3.5 fails, while 3.0 gives 3.
    if (!(d >= 0 && d <= 4294967295.0) || d != double(qint64(d))) return false;
    *serial = uint32_t(qint64(d));
    return true;
  }
  if (v.type() == QVariant::String) {
    bool ok = false;
    // The text must be decimal: "42" gives 42, while "4294967296" parses but fails the range
    // check.
    const qulonglong n = v.toString().toULongLong(&ok, 10);
    if (!ok || n > 0xFFFFFFFFull) return false;
    *serial = uint32_t(n);
    return true;
  }
  return false;
}

}  // namespace

// --- keys ---

const QByteArray& Ddm::DefaultCardKey() {
  static const QByteArray key = QByteArray::fromHex("4f7374726c2d636172642d31");
  return key;
}

const QByteArray& Ddm::DefaultKeyA() {
  static const QByteArray key = QByteArray::fromHex("3a7c51e2940d");
  return key;
}

// The device starts with the built-in keys; SetParams in Run replaces whichever keys the
// parameters give.
Ddm::Ddm(QString device_uid)
    : IdProcessorDevice(device_uid),
      card_key(DefaultCardKey()),
      key_a(DefaultKeyA()),
      cipher(new CardCipher) {}

Ddm::~Ddm() {
  // The loop uses the cipher: it must have ended before the members go.
  StopAndJoin();
  delete cipher;
}

// Both keys are fixed-length hex parameters with the built-in values as defaults, and both are
// marked secret; their descriptions are translatable UI text.
const DeviceParams& Ddm::ParamTable() {
  static const DeviceParams table{
      DeviceParam::Hex("card_key", kCardKeySize, DefaultCardKey(),
                       QT_TRANSLATE_NOOP("DeviceParams", "Ключ шифрования карт (24 шестнадцатеричные цифры)"))
          .Secret(),
      DeviceParam::Hex("key_a", kKeyASize, DefaultKeyA(),
                       QT_TRANSLATE_NOOP("DeviceParams", "Ключ доступа к картам (12 шестнадцатеричных цифр)"))
          .Secret(),
  };
  return table;
}

bool Ddm::SetParams(const QVariantMap& params, QString* error) {
  QList<DeviceParams::Problem> problems;
  // Read checks every given parameter before anything is assigned, so one bad value leaves both
  // keys unchanged.
  const ParamValues values = ParamTable().Read(params, &problems);
  if (!problems.isEmpty()) {
    // Says what is wrong, never the value: these are keys.
    if (error) *error = problems.first().key + QStringLiteral(": ") + problems.first().why;
    return false;
  }
  const QString card_key_name = QStringLiteral("card_key");
  const QString key_a_name = QStringLiteral("key_a");
  // A key absent from params keeps its current value, whether built-in or set earlier.
  if (values.Has(card_key_name)) card_key = values.Bytes(card_key_name);
  if (values.Has(key_a_name)) key_a = values.Bytes(key_a_name);
  return true;
}

// Lists the keys still equal to their built-in values; an empty list means both have been
// replaced.
QStringList Ddm::BuiltInKeys() const {
  QStringList names;
  if (card_key == DefaultCardKey()) names << QStringLiteral("card_key");
  if (key_a == DefaultKeyA()) names << QStringLiteral("key_a");
  return names;
}

void Ddm::MarkBuiltInKeys() {
  // Another error set with replace drops it: it comes back on the next pass of the loop.
  if (built_in_keys && !HasError(Name(kBuiltInKeys)))
    SetError(Name(kBuiltInKeys), Error::DEVICE_ERROR_TMP, true);
}

// --- status table and frames ---

const Ddm::DDMError* Ddm::StatusRow(uint8_t status) {
  return status < kStatusTableSize ? &kStatusTable[status] : nullptr;
}

QString Ddm::StatusName(uint8_t status) {
  const DDMError* row = StatusRow(status);
  return row ? Name(row->errcode) : QStringLiteral("unknown");
}

bool Ddm::StatusSuccess(uint8_t status) {
  const DDMError* row = StatusRow(status);
  return row && row->success;
}

// Example: data A9 gives 01 01 00 01 A9 followed by A8, the XOR of those five bytes.
QByteArray Ddm::BuildFrame(const uint8_t* data, size_t size) {
  QByteArray frame;
  frame.reserve(int(size) + kHeaderSize + 1);
  frame.append(char(kFrameStart));
  frame.append(char(kFrameAddress));
  frame.append(char((size >> 8) & 0xFF));
  frame.append(char(size & 0xFF));
  frame.append(reinterpret_cast<const char*>(data), int(size));
  uint8_t check = 0;
  // The check covers both header and data, so it is computed after both are appended.
  for (const char c : qAsConst(frame)) check ^= uint8_t(c);
  frame.append(char(check));
  return frame;
}

// --- link ---

bool Ddm::ReadAll(Port* port, uint8_t* data, int size, unsigned timeout_msec, bool* stopped) {
  *stopped = false;
  QElapsedTimer elapsed;
  elapsed.start();
  int got = 0;
  while (got < size) {
    // The stopped flag lets callers tell a shutdown from a timeout, which they report as a link
    // fault.
    if (stop) {
      *stopped = true;
      return false;
    }
    const qint64 left = qint64(timeout_msec) - elapsed.elapsed();
    // The deadline covers the whole read, not each chunk: with 1000 ms and 300 ms slices, a silent
    // line ends after slices of 300, 300, 300 and 100 ms.
    if (left <= 0) return false;
    int n = size - got;
    // Each wait lasts at most stop_check_msec, and at least 1 ms, so stop is seen within one
    // slice. A short or failed chunk just loops.
    const unsigned slice = unsigned(std::min<qint64>(left, std::max(1u, timing.stop_check_msec)));
    if (port->ReadChunk(data + got, &n, slice) && n > 0) got += n;
  }
  return true;
}

void Ddm::LinkRecovered() {
  // The base removes a single error without publishing; the state must show the link is back.
  if (!GetErrorSet().contains(Error(Name(kIoError), Error::DEVICE_ERROR_TMP))) return;
  UnsetError(Name(kIoError), Error::DEVICE_ERROR_TMP);
  UpdateState();
}

bool Ddm::SendRecv(Port* port, const uint8_t* request, size_t request_size, uint8_t* response,
                   size_t response_size, size_t secret_from) {
  // The command byte is used only in the log; an empty request logs 0x0.
  const uint8_t cmd = request_size ? request[0] : 0;
  const QByteArray frame = BuildFrame(request, request_size);
  // The trace hides the secret, and the check byte after it that is computed over it.
  const bool secret = secret_from < request_size;
  // The secret's offset in the frame comes after the four header bytes: key A, which follows the
  // two-byte auth command, starts at frame byte 6.
  const int secret_in_frame = secret ? kHeaderSize + int(secret_from) : 0;
  QElapsedTimer since;
  since.start();
  // Each pass sends the whole frame again. Only an event status leads to another pass; every other
  // outcome returns.
  for (int repeats = 0;; ++repeats) {
    if (!port || !(secret ? port->WriteSecret(frame, secret_in_frame) : port->Write(frame))) {
      SetError(Name(kIoError), Error::DEVICE_ERROR_TMP, false);
      return false;
    }
    uint8_t header[kHeaderSize];
    bool stopped = false;
    if (!ReadAll(port, header, kHeaderSize, timing.header_timeout_msec, &stopped)) {
      if (stopped) return false;  // the device is being stopped: no verdict on the link
      warning() << "timeout" << 0 << ", cmd :" << Hex(cmd).constData();
      SetError(Name(kIoError), Error::DEVICE_ERROR_TMP, false);
      return false;
    }
    // The answer length comes from header bytes 2 and 3, high byte first. Header byte 1, the
    // address, is not checked.
    const int size = header[2] << 8 | header[3];
    // An answer without data has no status byte: as malformed as one too long.
    if (header[0] != kFrameStart || size > kMaxAnswerData || size == 0) {
      warning() << "invalid header in response";
      SetError(Name(kIoError), Error::DEVICE_ERROR_TMP, false);
      return false;
    }
    // The buffer holds the data plus the trailing check byte; size is at most kMaxAnswerData, so
    // both fit.
    uint8_t rest[kMaxAnswerData + 1];
    if (!ReadAll(port, rest, size + 1, timing.rest_timeout_msec, &stopped)) {
      if (stopped) return false;
      warning() << "read error (rest)";
      SetError(Name(kIoError), Error::DEVICE_ERROR_TMP, false);
      return false;
    }
    uint8_t check = 0;
    for (const uint8_t b : header) check ^= b;
    for (int i = 0; i < size; ++i) check ^= rest[i];
    if (check != rest[size]) {
      warning() << "invalid CRC in response";
      SetError(Name(kIoError), Error::DEVICE_ERROR_TMP, false);
      return false;
    }
    // Copies at most response_size bytes, so a longer answer is cut short. A shorter one leaves
    // the rest of the buffer as the caller filled it, which is why callers prefill it with 0xFF.
    std::memcpy(response, rest, std::min(size_t(size), response_size));
    const uint8_t status = rest[0];

    if (IsEventStatus(status)) {
      // The device reported an event instead of answering: ask again, but not for ever.
      if (repeats + 1 > timing.event_repeat_limit || since.elapsed() >= qint64(timing.event_repeat_msec)) {
        warning() << "cmd event" << Hex(status).constData() << ", no answer after" << repeats + 1
                  << "tries, cmd :" << Hex(cmd).constData();
        SetError(Name(kIoError), Error::DEVICE_ERROR_TMP, false);
        return false;
      }
      if (stop) return false;
      warning() << "cmd event, retry";
      continue;
    }

    // Any well-formed answer that is not an event shows the link works, even one that carries an
    // error status.
    LinkRecovered();
    if (status == 0) return true;
    const QString name = StatusName(status);
    warning() << "invalid response" << Hex(status).constData() << ":" << name.toUtf8().constData()
              << ", cmd :" << Hex(cmd).constData();
    // A status the table marks as a success, such as no_tag_error, is only logged and the exchange
    // counts as done. The caller must then check response[0] itself.
    if (StatusSuccess(status)) return true;
    // Any other status latches an error named after it, and a status past the table latches
    // "unknown".
    SetError(name, Error::DEVICE_ERROR_LATCHED, false);
    return false;
  }
}

bool Ddm::Exchange(Port* port, const QByteArray& request, uint8_t* response, size_t response_size,
                   size_t secret_from) {
  return SendRecv(port, reinterpret_cast<const uint8_t*>(request.constData()), size_t(request.size()),
                  response, response_size, secret_from);
}

// Answer byte 1 equal to '2' means user mode. Anything else triggers kUserMode, whose answer
// status must be 0.
bool Ddm::CheckMode(Port* port) {
  uint8_t answer[2] = {0, 0};
  if (!Exchange(port, Request(kModeQuery), answer, kModeQuery.keep)) return false;
  if (answer[0] != 0) {
    warning() << "invalid status in boot check response" << Hex(answer[0]).constData();
    return false;
  }
  if (answer[1] == kUserModeAnswer) return true;
  debug() << "boot mode detected, force user mode" << Hex(answer[1]).constData();
  uint8_t status = 0xFF;
  return Exchange(port, Request(kUserMode), &status, kUserMode.keep) && status == 0;
}

bool Ddm::Init(Port* port) {
  if (!CheckMode(port)) return false;
  // The steps run in table order and stop at the first failure; StartUp then retries Init from the
  // mode check.
  for (const Command& step : kInitSteps) {
    uint8_t answer[8] = {};
    if (!Exchange(port, Request(step), answer, step.keep)) return false;
    // This pointer comparison picks out the device info step, since the table holds a copy of
    // kDeviceInfo.
    if (step.bytes == kDeviceInfo.bytes)
      debug() << "device:" << QString::fromLatin1(reinterpret_cast<const char*>(answer + 1), kModelSize);
  }
  debug() << "inited";
  return true;
}

// Retries Init every init_retry_msec until it works, stop is set, the line fails or Pause returns
// false. initialised is set only on success.
void Ddm::StartUp(Port* port) {
  while (!Init(port)) {
    if (stop || port->LineFailed()) return;
    warning() << "init failed";
    if (!Pause(timing.init_retry_msec)) return;
  }
  if (stop) return;
  initialised = true;
  UpdateState();
}

bool Ddm::CheckStatus(Port* port) {
  uint8_t answer[3] = {0xFF, 0, 0};
  // An exchange can succeed with a non-zero status that the table marks as success, so the status
  // byte is checked too. The switches change only on status 0.
  if (Exchange(port, Request(kSwitches), answer, kSwitches.keep) && answer[0] == 0) {
    SetSwitches(answer[1], answer[2]);
    return true;
  }
  if (!stop) qWarning("Status check failed");
  return false;
}

void Ddm::SetSwitches(uint8_t sw0, uint8_t sw1) {
  const bool front = sw1 & kFrontBit;
  const bool internal = sw1 & kInternalBit;
  const bool stack_empty = sw0 & kStackEmptyBit;
  // Nothing happens unless a switch changed, so the log, the error and UpdateState follow changes
  // only.
  if (front == front_switch && internal == internal_switch && stack_empty == stack_empty_switch) return;
  // A presented card counts as taken when the front switch goes from set to clear.
  if (wait_card_accept && front_switch && !front) {
    debug() << "card accepted";
    wait_card_accept = false;
  }
  front_switch = front;
  internal_switch = internal;
  stack_empty_switch = stack_empty;
  bool intake_on;
  {
    // Page calls set intake on another thread, so it is read under the lock.
    std::lock_guard<std::mutex> lock(request_mutex);
    intake_on = intake;
  }
  warning() << Bool(IsReady()) << Bool(intake_on) << Bool(front) << "/" << Bool(internal)
            << Bool(wait_card_accept);
  if (stack_empty)
    SetError(Name(kDispenserEmpty), Error::DEVICE_ERROR_TMP, false);
  else
    UnsetError(Name(kDispenserEmpty), Error::DEVICE_ERROR_TMP);
  // The dispense readiness changed either way.
  UpdateState();
  debug() << "switch event, front =" << Bool(front) << ", stack empty =" << Bool(stack_empty);
}

// --- device ---

bool Ddm::IsReady() {
  // The device is not ready until StartUp has initialised it. After that, only the three listed
  // errors leave it ready, so an io_error or a latched status error makes it not ready.
  if (!initialised) return false;
  for (const Error& e : GetErrorSet())
    if (e.errstr != QLatin1String(kErrorDispense) && e.errstr != QLatin1String(kDispenserEmpty) &&
        e.errstr != QLatin1String(kBuiltInKeys))
      return false;
  return true;
}

bool Ddm::IsDispenseReady() {
  return IsReady() && !HasError(Name(kErrorDispense)) && !HasError(Name(kDispenserEmpty));
}

QVariant Ddm::GetState() {
  QVariantMap state = IdProcessorDevice::GetState().toMap();
  // Adds dispense_ready to the state map that the base class gives.
  state.insert(QStringLiteral("dispense_ready"), IsDispenseReady());
  return state;
}

PortSettings Ddm::GetRecommendedSettings() {
  return PortSettings(PortSettings::BAUDRATE_38400, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                      PortSettings::STOPBIT_ENABLE);
}

// Opens the port, asks for device info and closes the port whether or not an answer came. Only the
// expected model name is accepted, read up to the first NUL within six bytes.
bool Ddm::Probe(Port* port, PortSettings& settings) {
  if (!port || !port->Open(settings)) return false;
  uint8_t answer[7] = {};
  const bool answered = Exchange(port, Request(kDeviceInfo), answer, kDeviceInfo.keep);
  port->Close();
  if (!answered) return false;
  const char* model = reinterpret_cast<const char*>(answer + 1);
  const QString text = QString::fromLatin1(model, int(strnlen(model, kModelSize)));
  if (text == QLatin1String(kModel)) return true;
  warning() << "unknown model:" << text;
  return false;
}

bool Ddm::Run(Port* port, PortSettings settings, QVariantMap params) {
  QString error;
  // Invalid parameters latch the params error, and Run ends without opening the port.
  if (!SetParams(params, &error)) {
    warning() << "invalid parameter" << error;
    SetError(Name(Device::kErrorParams), Error::DEVICE_ERROR_LATCHED, false);
    return false;
  }
  const QStringList built_in = BuiltInKeys();
  // The flag is kept for MarkBuiltInKeys, which adds the warning again on each pass of the loop if
  // another error replaced it.
  built_in_keys = !built_in.isEmpty();
  if (built_in_keys)
    warning()
        << "built-in card keys in use:" << built_in.join(QStringLiteral(", "))
        << "- anyone with this program can write cards that this kiosk accepts; set them in the device's"
           " parameters";
  MarkBuiltInKeys();
  if (!port || !port->Open(settings)) {
    warning() << "cannot open port";
    SetError(Name(kIoError), Error::DEVICE_ERROR_TMP, false);
    return false;
  }
  StartUp(port);
  // Each pass checks the line, polls the switches, serves at most one request, then waits up to
  // loop_wait_msec or until a return, capture or dispense is posted.
  while (!stop) {
    if (port->LineFailed()) {
      // Unplugged or reset: the same port is opened again and the dispenser initialised as at
      // the start; requests made meanwhile are served then.
      initialised = false;
      UpdateState();
      if (!Reconnect(port, settings)) break;
      StartUp(port);
      continue;
    }
    CheckStatus(port);
    MarkBuiltInKeys();
    // The flags are copied under the lock and acted on without it, so page calls never wait on
    // serial exchanges.
    bool ret, capture, dispense, intake_on;
    {
      std::lock_guard<std::mutex> lock(request_mutex);
      ret = do_return;
      capture = do_capture;
      dispense = do_dispense;
      intake_on = intake;
    }
    if (ret)
      Return(port);
    else if (capture)
      Capture(port);
    else if (dispense)
      Dispense(port);
    else if (intake_on && front_switch && IsReady())
      Intake(port);
    if (stop) break;
    WaitForRequest(timing.loop_wait_msec, [this] { return do_return || do_capture || do_dispense; });
  }
  // On leaving, the port is closed and the state published as not initialised.
  initialised = false;
  port->Close();
  UpdateState();
  return true;
}

// --- card operations ---

bool Ddm::MovePos(Port* port, uint8_t pos) {
  uint8_t status = 0xFF;
  if (Exchange(port, Request(kMove, QByteArray(1, char(pos))), &status, kMove.keep) && status == 0) {
    // After a move answered with status 0, waits move_pause_msec before the next command.
    Pause(timing.move_pause_msec);
    return true;
  }
  warning() << "Failed to move pos" << pos;
  return false;
}

// Block layout: the card id in bytes 0..3 and the serial in bytes 4..7, both high byte first, and
// the rest zero. For example, id 0x11223344 with serial 5 gives 11 22 33 44 00 00 00 05 followed
// by eight zeros.
QByteArray Ddm::PlainBlock(uint32_t card_id, uint32_t serial) {
  QByteArray block(CardCipher::kBlockSize, '\0');
  PutBigEndian(card_id, block.data());
  PutBigEndian(serial, block.data() + 4);
  return block;
}

// The key is the first kCardKeySize bytes of the constant followed by the card id, high byte
// first, at offset kCardKeySize, so each card has its own key.
QByteArray Ddm::CardKey(const QByteArray& constant, uint32_t card_id) {
  QByteArray key = constant.left(kCardKeySize);
  key.resize(CardCipher::kKeySize);
  PutBigEndian(card_id, key.data() + kCardKeySize);
  return key;
}

bool Ddm::SetCardKey(uint32_t card_id) {
  if (cipher->SetKey(CardKey(card_key, card_id))) return true;
  warning() << "Failed to set AES encrypt key";
  return false;
}

bool Ddm::Authenticate(Port* port, uint8_t* response, size_t response_size) {
  // Key A and the block number follow the two command bytes, and secret_from 2 hides both from the
  // trace.
  return Exchange(port, Request(kAuthKeyA, key_a + QByteArray(1, char(kDataBlock))), response, response_size,
                  size_t(kAuthKeyA.size));
}

bool Ddm::ReadCardId(Port* port, QString& card_id, uint32_t& serial) {
  static const size_t kMaxKeep = 64;
  serial = 0;
  for (int attempt = 1; attempt <= kReadTries; ++attempt) {
    debug() << "read card, try" << attempt;
    Pause(timing.read_try_pause_msec);
    // Each exchange has its own answer buffer, starting from a failure status: a link failure
    // leaves that status, never one that an earlier exchange left behind.
    uint8_t request_answer[kMaxKeep];
    std::memset(request_answer, 0xFF, sizeof request_answer);
    if (!Exchange(port, Request(kRequestA), request_answer, kRequestA.keep) || request_answer[0] != 0) {
      warning() << "failed to perform PICC REQA request";
      continue;
    }
    uint8_t uid_answer[kMaxKeep];
    std::memset(uid_answer, 0xFF, sizeof uid_answer);
    if (!Exchange(port, Request(kAnticollision), uid_answer, kAnticollision.keep) || uid_answer[0] != 0) {
      warning() << "failed to perform ANTICOL SEL";
      continue;
    }
    // A UID that is not four bytes long ends the tries at once, and the read is reported as
    // failed.
    if (uid_answer[1] != 4) break;

    // The UID bytes are taken low byte first: 01 02 03 04 gives 0x04030201, shown as the text
    // 04030201.
    const uint32_t number = uint32_t(uid_answer[2]) | uint32_t(uid_answer[3]) << 8 |
                            uint32_t(uid_answer[4]) << 16 | uint32_t(uid_answer[5]) << 24;
    // Set before the block read, because OperateCard later keys its write with this id.
    last_card_id = number;
    const QString text = QStringLiteral("%1").arg(number, 8, 16, QLatin1Char('0')).toUpper();
    SetId(text);

    // A failed authentication only makes the block unreadable as ours: the read goes on.
    uint8_t auth_answer[kMaxKeep];
    std::memset(auth_answer, 0xFF, sizeof auth_answer);
    if (!Authenticate(port, auth_answer, kAuthKeyA.keep)) warning() << "auth key A: failed";
    // If the card key cannot be set, the read ends without an idread event.
    if (!SetCardKey(number)) return false;
    // The block read fails when its own exchange failed: a link that died after the
    // anticollision is a failed read, not a card without a serial.
    uint8_t answer[kMaxKeep];
    std::memset(answer, 0xFF, sizeof answer);
    if (!Exchange(port, Request(kReadBlock, QByteArray(1, char(kDataBlock))), answer, kReadBlock.keep)) {
      warning() << "read block failed";
      return false;
    }
    uint8_t plain[CardCipher::kBlockSize] = {};
    QVariantMap data;
    // The block counts as one of ours only if it decrypts and its first four bytes equal the UID.
    // Otherwise the card is still reported, but without a serial.
    if (cipher->Decrypt(answer + 1, plain) && BigEndian(plain) == number) {
      serial = BigEndian(plain + 4);
      debug() << "card serial" << serial;
      data.insert(QStringLiteral("serial"), uint(serial));
    } else {
      const uint32_t head =
          uint32_t(plain[0]) | uint32_t(plain[1]) << 8 | uint32_t(plain[2]) << 16 | uint32_t(plain[3]) << 24;
      warning() << "card with no serial" << Hex(head).constData();
    }
    data.insert(QStringLiteral("id"), text);
    card_id = text;
    emit Event(QStringLiteral("idread"), data);
    debug() << "Read card id =" << text;
    return true;
  }
  // Once every try has failed, the page gets idread with id set to false.
  warning() << "Card read failed";
  QVariantMap data;
  data.insert(QStringLiteral("id"), false);
  emit Event(QStringLiteral("idread"), data);
  return false;
}

bool Ddm::OperateCard(Port* port, QVariantMap opt) {
  uint32_t serial = 0;
  // Without a valid, non-zero emit_serial nothing is written, and Return goes on to move the card.
  if (!SerialOption(opt, &serial) || serial == 0) return true;
  uint8_t answer[64] = {0xFF};
  if (!Authenticate(port, answer, kAuthKeyA.keep) || answer[0] != 0) warning() << "auth key A: failed";
  // The card read last, by intake or by dispense, receives the block.
  const uint32_t number = last_card_id;
  if (!SetCardKey(number)) return false;
  warning() << "emit card, serial =" << serial;
  const QByteArray plain = PlainBlock(number, serial);
  const QByteArray sealed = cipher->Encrypt(plain);
  if (sealed.size() != CardCipher::kBlockSize) {
    warning() << "Failed to set AES encrypt key";
    return false;
  }
  // A write lost on the link must not pass for one the card took: start from a failure status.
  answer[0] = 0xFF;
  if (!Exchange(port, Request(kWriteBlock, QByteArray(1, char(kDataBlock)) + sealed), answer,
                kWriteBlock.keep) &&
      answer[0] != 0) {
    warning() << "write block failed";
    return false;
  }
  return true;
}

bool Ddm::Return(Port* port) {
  debug() << "Do return";
  QVariantMap opt;
  {
    std::lock_guard<std::mutex> lock(request_mutex);
    // The flag and its options are taken and cleared together, so a return posted while this one
    // runs is served on a later pass.
    do_return = false;
    opt = return_opt.toMap();
    return_opt.clear();
  }
  if (!OperateCard(port, opt)) return false;
  uint8_t status = 0xFF;
  if (!Exchange(port, Request(kMove, QByteArray(1, char(POS_FRONT))), &status, kMove.keep)) return false;
  // Presented runs even when the move answered a non-zero status, and is told whether the card
  // reached the slot.
  Presented(status == 0);
  return true;
}

void Ddm::Presented(bool in_slot) {
  wait_card_accept = true;
  // A card the unit put into the slot is there now, whether or not a switch poll sees it before
  // the customer takes it: otherwise a quick customer would leave the driver waiting for ever,
  // ignoring every card inserted later.
  if (in_slot) front_switch = true;
}

bool Ddm::Capture(Port* port) {
  debug() << "Do capture";
  uint8_t status = 0;
  // do_capture is cleared only after the exchange succeeds, so a capture whose exchange failed is
  // sent again on the next pass.
  if (!Exchange(port, Request(kMove, QByteArray(1, char(POS_CAPTURE))), &status, kMove.keep)) return false;
  std::lock_guard<std::mutex> lock(request_mutex);
  do_capture = false;
  return true;
}

bool Ddm::Intake(Port* port) {
  bool hold;
  {
    std::lock_guard<std::mutex> lock(request_mutex);
    // A posted return, capture or dispense is left for the next pass, which serves it instead.
    if (do_return || do_capture || do_dispense) return true;
    hold = hold_intake;
  }
  // A card already inside is first sent back to the front, and intake then waits for it to be
  // taken.
  if (internal_switch) {
    warning() << "forced return";
    Presented(MovePos(port, POS_FRONT));
    return true;
  }
  // No new card is pulled in while a presented card has not been taken.
  if (wait_card_accept) return true;
  debug() << "Do intake" << Bool(hold);
  uint8_t status = 0xFF;
  if (!Exchange(port, Request(kMove, QByteArray(1, char(POS_INTAKE))), &status, kMove.keep) || status != 0)
    return false;
  QString card_id;
  uint32_t serial = 0;
  ReadCardId(port, card_id, serial);
  // Without hold, the card is returned at once. With hold, it stays inside for a later Return or
  // Capture call.
  if (!hold) Return(port);
  return true;
}

bool Ddm::Dispense(Port* port) {
  debug() << "Do dispense card";
  {
    std::lock_guard<std::mutex> lock(request_mutex);
    // The request is used up at the start, so a failed dispense is not tried again without a new
    // page call.
    do_dispense = false;
    dispense_opt.clear();
  }
  QVariantMap failed;
  failed.insert(QStringLiteral("result"), false);
  for (int attempt = 0; attempt < kDispenseAttempts; ++attempt) {
    // Readiness is checked again on each attempt, since failed exchanges in earlier attempts may
    // have set errors.
    if (!IsDispenseReady()) {
      warning() << "dispense failed (not ready)";
      emit Event(QStringLiteral("dispense"), failed);
      return false;
    }
    for (const uint8_t pos : kDispenseMoves) {
      if (MovePos(port, pos)) continue;
      // A card stuck on the way is sent to the capture bin before the error is latched; the result
      // of that move is not checked.
      MovePos(port, POS_CAPTURE);
      SetError(Name(kErrorDispense), Error::DEVICE_ERROR_LATCHED, false);
      warning() << "dispense failed";
      emit Event(QStringLiteral("dispense"), failed);
      return false;
    }
    QString card_id;
    uint32_t serial = 0;
    if (ReadCardId(port, card_id, serial)) {
      debug() << "dispense done" << serial;
      QVariantMap data;
      data.insert(QStringLiteral("id"), card_id);
      data.insert(QStringLiteral("serial"), uint(serial));
      data.insert(QStringLiteral("result"), true);
      emit Event(QStringLiteral("dispense"), data);
      return true;
    }
    // An unreadable card goes to the capture bin; the next attempt takes a new one. If it
    // cannot go there the dispense ends, and the page still hears that it failed.
    if (!MovePos(port, POS_CAPTURE)) {
      SetError(Name(kErrorDispense), Error::DEVICE_ERROR_LATCHED, false);
      warning() << "dispense failed";
      emit Event(QStringLiteral("dispense"), failed);
      return false;
    }
  }
  // Every attempt ended with an unreadable card: the dispense error is latched and the page is
  // told.
  SetError(Name(kErrorDispense), Error::DEVICE_ERROR_LATCHED, false);
  emit Event(QStringLiteral("dispense"), failed);
  return false;
}

// --- page operations ---

QVariant Ddm::StartRead(QVariant opt) {
  QVariantMap map;
  if (!OptionMap(opt, &map)) return false;
  const QVariant hold = map.value(QStringLiteral("hold"));
  // hold may be absent, null, a bool or a number: hold 1 turns holding on, 0 or absent turns it
  // off, and a string is refused.
  if (hold.isValid() && !hold.isNull() && hold.type() != QVariant::Bool && !IsNumber(hold)) return false;
  debug() << "start intake";
  std::lock_guard<std::mutex> lock(request_mutex);
  intake = true;
  hold_intake = hold.toBool();
  return true;
}

QVariant Ddm::StopRead(QVariant opt) {
  QVariantMap map;
  if (!OptionMap(opt, &map)) return false;
  debug() << "stop intake";
  std::lock_guard<std::mutex> lock(request_mutex);
  intake = false;
  hold_intake = false;
  return true;
}

QVariant Ddm::Dispense(QVariant opt) {
  QVariantMap map;
  if (!OptionMap(opt, &map)) return false;
  debug() << "dispense card";
  // The loop's Dispense takes the flag on its next pass.
  PostRequest([&] {
    do_dispense = true;
    dispense_opt = opt;
  });
  return true;
}

QVariant Ddm::Return(QVariant opt) {
  QVariantMap map;
  uint32_t serial = 0;
  // emit_serial is checked here, so a bad value is refused to the page at once rather than later
  // at the device.
  if (!OptionMap(opt, &map) || !SerialOption(map, &serial)) return false;
  const QVariant given = map.value(QStringLiteral("emit_serial"));
  debug() << "return card" << (given.isValid() && !given.isNull() ? QString::number(serial) : QString());
  // A present emit_serial is stored as a number, so the text "42" becomes 42 before OperateCard
  // reads it again.
  if (map.contains(QStringLiteral("emit_serial"))) map.insert(QStringLiteral("emit_serial"), uint(serial));
  PostRequest([&] {
    return_opt = map;
    do_return = true;
  });
  return true;
}

QVariant Ddm::Capture(QVariant opt) {
  QVariantMap map;
  if (!OptionMap(opt, &map)) return false;
  debug() << "capture card";
  // Capture takes only the flag; the options are only checked for their shape.
  PostRequest([this] { do_capture = true; });
  return true;
}
