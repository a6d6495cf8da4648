/*
 * Builds the register's serial frames and runs one command exchange over a port. Frame wraps a
 * command code, a 4-byte little-endian password and data between a start byte and an XOR checksum
 * over everything after that byte. AnswerFrame puts an error byte in place of the password.
 * Exchange drives each command: it clears the input, sends ENQ until NAK shows the register is
 * free, sends the frame and waits for ACK. It then reads the answer, checks its checksum,
 * acknowledges it and checks the echoed code. PayonlineErrorTable exposes the register's error
 * codes and marks which ones latch.
 */
#include "payonlinelink.h"

#include <QThread>

#include "hardcore/port.h"

namespace Payonline {

// XOR of the bytes, 0 for an empty range; e.g. 0x05, 0x11 and 0x03 give 0x17.
unsigned char Lrc(const char* data, int size) {
  unsigned char lrc = 0;
  for (int i = 0; i < size; ++i) lrc ^= static_cast<unsigned char>(data[i]);
  return lrc;
}

// The body is everything between the length byte and the checksum: code bytes, password and data.
// When it exceeds kMaxFrameBody the result is empty, which Exchange reports as a command too long.
QByteArray Frame(quint16 cmd, quint32 password, const QByteArray& data) {
  const int body = CodeSize(cmd) + 4 + data.size();
  if (body > kMaxFrameBody) return QByteArray();
  QByteArray frame;
  // Three bytes beyond the body: the start byte, the length byte and the checksum.
  frame.reserve(body + 3);
  frame.append(static_cast<char>(STX));
  frame.append(static_cast<char>(body));
  // Codes above 0xFF take two bytes, high byte first; smaller codes take one.
  if (cmd > 0xFF) frame.append(static_cast<char>(cmd >> 8));
  frame.append(static_cast<char>(cmd & 0xFF));
  frame.append(LittleEndian(password, 4));
  frame.append(data);
  // The checksum leaves out the start byte; e.g. bytes 05 10 00 00 00 00 after it end the frame
  // with 0x15.
  frame.append(static_cast<char>(Lrc(frame.constData() + 1, frame.size() - 1)));
  return frame;
}

// The answer a register sends back: code, error byte, then data, with no password. The checksum is
// built as in Frame.
QByteArray AnswerFrame(quint16 cmd, unsigned char error_code, const QByteArray& data) {
  QByteArray body;
  if (cmd > 0xFF) body.append(static_cast<char>(cmd >> 8));
  body.append(static_cast<char>(cmd & 0xFF));
  body.append(static_cast<char>(error_code));
  // Data is cut so the body fits the 255 the length byte can hold; e.g. a one-byte code leaves
  // room for 253 data bytes, a two-byte code for 252.
  body.append(data.left(255 - body.size()));
  QByteArray frame;
  frame.append(static_cast<char>(STX));
  frame.append(static_cast<char>(body.size()));
  frame.append(body);
  frame.append(static_cast<char>(Lrc(frame.constData() + 1, frame.size() - 1)));
  return frame;
}

// Lowest byte first, always width bytes long, so a larger value keeps only its low bytes; e.g.
// 0x01020304 at width 4 gives 04 03 02 01, and -1 at width 2 gives FF FF.
QByteArray LittleEndian(qint64 value, int width) {
  QByteArray out(width, '\0');
  const quint64 bits = static_cast<quint64>(value);
  for (int i = 0; i < width && i < 8; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  // Wider than 8 bytes: the sign fills the rest.
  for (int i = 8; i < width; ++i) out[i] = static_cast<char>(value < 0 ? 0xFF : 0x00);
  return out;
}

// Whether value fits a two's-complement field of width bytes; width 8 or more always fits, width 0
// or less never does.
bool FitsSigned(qint64 value, int width) {
  if (width >= 8) return true;
  if (width <= 0) return false;
  // E.g. width 2 gives max 32767, so the range is -32768 to 32767.
  const qint64 max = (qint64(1) << (8 * width - 1)) - 1;
  return value >= -max - 1 && value <= max;
}

}  // namespace Payonline

namespace {

// Codes and messages as the register documents them; latched = 1 unless the condition passes by
// itself (shift time, printing in progress, commands the current mode does not take).
const PayOnlineErrorCode kErrorTable[] = {
    {0x01, "Неизвестная команда, неверный формат посылки или неизвестные параметры", 1},
    {0x02, "Неверное состояние ФН", 1},
    {0x03, "Ошибка ФН", 1},
    {0x04, "Ошибка КС", 1},
    {0x05, "Закончен срок эксплуатации ФН", 1},
    {0x06, "Архив ФН переполнен", 1},
    {0x07, "Неверные дата и/или время", 1},
    {0x08, "Нет запрошенных данных", 1},
    {0x09, "Некорректное значение параметров команды", 1},
    {0x10, "Превышение размеров TLV данных", 1},
    {0x11, "Нет транспортного соединения", 1},
    {0x12, "Исчерпан ресурс КС (криптографического сопроцессора)", 1},
    {0x14, "Исчерпан ресурс хранения", 1},
    {0x15, "Исчерпан ресурс Ожидания передачи сообщения", 1},
    {0x16, "Продолжительность смены более 24 часов", 0},
    {0x17, "Неверная разница во времени между 2 операцими", 1},
    {0x20, "Сообщение от ОФД не может быть принято", 0},
    {0x2F, "Таймаут обмена с ФН", 1},
    {0x30, "ФН не отвечает", 1},
    {0x33, "Некорректные параметры в команде", 1},
    {0x34, "Нет данных", 1},
    {0x35, "Некорректный параметр при данных настройках", 1},
    {0x36, "Некорректные параметры в команде для данной реализации ККТ", 1},
    {0x37, "Команда не поддерживается в данной реализации ККТ", 0},
    {0x38, "Ошибка в ПЗУ", 1},
    {0x39, "Внутренняя ошибка ПО ККТ", 1},
    {0x3A, "Переполнение накопления по надбавкам в смене", 1},
    {0x3C, "Смена открыта – операция не возможна", 0},
    {0x3D, "Смена не открыта – операция не возможна", 0},
    {0x3E, "Переполнение накопления по секциям в смене", 1},
    {0x3F, "Переполнение накопления по скидкам в смене", 1},
    {0x40, "Переполнение диапазона скидок", 1},
    {0x41, "Переполнение диапазона оплаты наличными", 1},
    {0x42, "Переполнение диапазона оплаты типом 2", 1},
    {0x43, "Переполнение диапазона оплаты типом 3", 1},
    {0x44, "Переполнение диапазона оплаты типом 4", 1},
    {0x45, "Cумма всех типов оплаты меньше итога чека", 1},
    {0x46, "Не хватает наличности в кассе", 1},
    {0x47, "Переполнение накопления по налогам в смене", 1},
    {0x48, "Переполнение итога чека", 1},
    {0x49, "Операция невозможна в открытом чеке данного типа", 1},
    {0x4A, "Открыт чек – операция невозможна", 1},
    {0x4B, "Буфер чека переполнен", 1},
    {0x4C, "Переполнение накопления по обороту налогов в смене", 1},
    {0x4D, "Вносимая безналичной оплатой сумма больше суммы чека", 1},
    {0x4E, "Смена превысила 24 часа", 0},
    {0x4F, "Неверный пароль", 1},
    {0x50, "Идет печать результатов выполнения предыдущей команды", 0},
    {0x51, "Переполнение накоплений наличными в смене", 1},
    {0x52, "Переполнение накоплений по типу оплаты 2 в смене", 1},
    {0x53, "Переполнение накоплений по типу оплаты 3 в смене", 1},
    {0x54, "Переполнение накоплений по типу оплаты 4 в смене", 1},
    {0x55, "Чек закрыт – операция невозможна", 1},
    {0x56, "Нет документа для повтора", 1},
    {0x58, "Ожидание команды продолжения печати", 0},
    {0x59, "Документ открыт другим оператором", 1},
    {0x5B, "Переполнение диапазона надбавок", 1},
    {0x5C, "Понижено напряжение 24В", 1},
    {0x5D, "Таблица не определена", 1},
    {0x5E, "Неверная операция", 1},
    {0x5F, "Отрицательный итог чека", 1},
    {0x60, "Переполнение при умножении", 1},
    {0x61, "Переполнение диапазона цены", 1},
    {0x62, "Переполнение диапазона количества", 1},
    {0x63, "Переполнение диапазона отдела", 1},
    {0x65, "Не хватает денег в секции", 1},
    {0x66, "Переполнение денег в секции", 1},
    {0x68, "Не хватает денег по обороту налогов", 1},
    {0x69, "Переполнение денег по обороту налогов", 1},
    {0x6A, "Ошибка питания в момент ответа по I2C", 1},
    {0x6B, "Нет чековой ленты", 1},
    {0x6D, "Не хватает денег по налогу", 1},
    {0x6E, "Переполнение денег по налогу", 1},
    {0x6F, "Переполнение по выплате в смене", 1},
    {0x71, "Ошибка отрезчика", 1},
    {0x72, "Команда не поддерживается в данном подрежиме", 0},
    {0x73, "Команда не поддерживается в данном режиме", 0},
    {0x74, "Ошибка ОЗУ", 1},
    {0x75, "Ошибка питания", 1},
    {0x77, "Ошибка принтера: нет сигнала с датчиков", 1},
    {0x78, "Замена ПО", 1},
    {0x7A, "Поле не редактируется", 1},
    {0x7B, "Ошибка оборудования", 1},
    {0x7C, "Не совпадает дата", 1},
    {0x7D, "Неверный формат даты", 1},
    {0x7E, "Неверное значение в поле длины", 1},
    {0x7F, "Переполнение диапазона итога чека", 1},
    {0x84, "Переполнение наличности", 1},
    {0x85, "Переполнение по продажам в смене", 1},
    {0x86, "Переполнение по покупкам в смене", 1},
    {0x87, "Переполнение по возвратам продаж в смене", 1},
    {0x88, "Переполнение по возвратам покупок в смене", 1},
    {0x89, "Переполнение по внесению в смене", 1},
    {0x8A, "Переполнение по надбавкам в чеке", 1},
    {0x8B, "Переполнение по скидкам в чеке", 1},
    {0x8C, "Отрицательный итог надбавки в чеке", 1},
    {0x8D, "Отрицательный итог скидки в чеке", 1},
    {0x8E, "Нулевой итог чека", 1},
    {0x8F, "Поле превышает размер, установленный в настройках", 1},
    {0x91, "Выход за границу поля печати при данных настройках шрифта", 0},
    {0x92, "Наложение полей", 1},
    {0x93, "Восстановление ОЗУ прошло успешно", 0},
    {0x94, "Исчерпан лимит операций в чеке", 1},
    {0xC0, "Контроль даты и времени (подтвердите дату и время)", 0},
    {0xC2, "Превышение напряжения в блоке питания", 1},
    {0xC4, "Несовпадение номеров смен", 1},
    {0xC7, "Поле не редактируется в данном режиме", 1},
    {0xC8, "Нет связи с принтером или отсутствуют импульсы от таходатчика", 1},
    {0x00, "Неизвестная ошибка", 1},
};

}  // namespace

// size, when not null, receives the number of entries in kErrorTable, counting the catch-all 0x00
// entry at its end.
const PayOnlineErrorCode* PayonlineErrorTable(int* size) {
  if (size) *size = static_cast<int>(sizeof kErrorTable / sizeof kErrorTable[0]);
  return kErrorTable;
}

PayonlineLink::PayonlineLink(const Log::Local* log_) : log(log_) {}

// Raising the time-outs and the ENQ attempt count to at least 1 keeps a zero or negative setting
// from skipping the ENQ loop or giving a read no time at all.
void PayonlineLink::SetTiming(const Timing& t) {
  timing = t;
  timing.enq_answer_msec = qMax(1, timing.enq_answer_msec);
  timing.drain_msec = qMax(1, timing.drain_msec);
  timing.ack_msec = qMax(1, timing.ack_msec);
  timing.answer_msec = qMax(1, timing.answer_msec);
  timing.enq_attempts = qMax(1, timing.enq_attempts);
}

// Reads and discards chunks of up to 256 bytes until a read fails or brings nothing within
// quiet_msec. A steady stream therefore keeps it reading.
void PayonlineLink::Drain(Port* port, int quiet_msec) {
  unsigned char chunk[256];
  for (;;) {
    int size = sizeof chunk;
    if (!port->ReadChunk(chunk, &size, static_cast<unsigned int>(quiet_msec)) || size <= 0) return;
  }
}

// Tries ENQ up to enq_attempts times. NAK means the register is idle and ready for a frame. ACK
// means it is still sending, so the line is drained and acknowledged before the next try. No
// reply, or any other byte, only uses up an attempt.
PayonlineLink::Result PayonlineLink::Enq(Port* port) {
  using namespace Payonline;
  for (int attempt = 0; attempt < timing.enq_attempts; ++attempt) {
    // A stop request is checked before each attempt, so a shutdown does not wait out the remaining
    // attempts.
    if (Stopping()) return RESULT_IO_ERROR;
    const unsigned char enq = ENQ;
    if (!port->Write(&enq, 1)) return RESULT_IO_ERROR;
    unsigned char reply = 0;
    int size = 1;
    if (!port->Read(&reply, &size, static_cast<unsigned int>(timing.enq_answer_msec))) {
      log->warning() << "failed to recv enq response";
      continue;
    }
    if (reply == NAK) return RESULT_OK;
    if (reply == ACK) {
      // The register is still sending an earlier answer: take it off the line and acknowledge it.
      log->warning() << "in data, flush/recover";
      Drain(port, timing.drain_msec);
      const unsigned char ack = ACK;
      if (!port->Write(&ack, 1)) return RESULT_ACK_WRITE_FAILED;
      QThread::msleep(1);
    }
  }
  // Reached only when no attempt got a NAK.
  log->warning() << "failed to obtain enq response";
  return RESULT_IO_ERROR;
}

// On RESULT_OK, answer holds the answer's body: echoed code, error byte and data, without the
// start, length and checksum bytes. Both outputs are cleared first, so a failure before the frame
// is built leaves last_frame empty.
PayonlineLink::Result PayonlineLink::Exchange(Port* port, quint16 cmd, const QByteArray& data,
                                              QByteArray* answer) {
  using namespace Payonline;
  answer->clear();
  last_frame.clear();
  // Leftovers of an earlier exchange go; the register sends nothing unasked, so there is nothing
  // to wait for (one still sending answers the ENQ with ACK and is drained then).
  port->FlushIn();
  Drain(port, 0);
  // Writes give up when the register takes nothing for the acknowledgement's time-out.
  port->SetWriteTimeout(static_cast<unsigned int>(timing.ack_msec));

  const Result enq = Enq(port);
  if (enq != RESULT_OK) return enq;

  const QByteArray frame = Frame(cmd, password, data);
  if (frame.isEmpty()) {
    log->warning() << "command too long: " << cmd << " data size = " << data.size();
    return RESULT_IO_ERROR;
  }
  // The frame is kept before it is written, so it stays available even when the write fails.
  last_frame = frame;
  if (!port->Write(frame)) return RESULT_IO_ERROR;

  unsigned char ack = 0;
  int size = 1;
  if (!port->Read(&ack, &size, static_cast<unsigned int>(timing.ack_msec))) {
    log->warning() << "ack read failed";
    return RESULT_IO_ERROR;
  }
  if (ack != ACK) {
    log->warning() << "ack failed";
    return RESULT_IO_ERROR;
  }

  unsigned char header[2] = {0, 0};
  size = 2;
  // The start byte and the length come first. Then the length's worth of body and the checksum
  // come in one read of length + 1 bytes, at most 256, which is the size of body.
  if (!port->Read(header, &size, static_cast<unsigned int>(timing.answer_msec))) {
    log->warning() << "header read failed, size = " << size;
    return RESULT_IO_ERROR;
  }
  if (header[0] != STX) {
    log->warning() << "Invalid response";
    return RESULT_IO_ERROR;
  }
  const int length = header[1];
  unsigned char body[256];
  size = length + 1;
  if (!port->Read(body, &size, static_cast<unsigned int>(timing.answer_msec))) {
    log->debug() << "response read failed";
    return RESULT_IO_ERROR;
  }
  // A corrupted answer could turn a refusal into a success: it is refused and the register is
  // told so (it keeps the answer and offers it again at the next ENQ).
  const unsigned char lrc =
      static_cast<unsigned char>(header[1] ^ Lrc(reinterpret_cast<const char*>(body), length));
  if (lrc != body[length]) {
    log->warning() << "response LRC mismatch";
    const unsigned char nak = NAK;
    // The result is already an error, so a failed NAK write changes nothing.
    port->Write(&nak, 1);
    return RESULT_IO_ERROR;
  }
  // The answer is acknowledged once its checksum holds, before its length and code are checked, so
  // an intact but unexpected answer is still taken off the register.
  const unsigned char ack_out = ACK;
  if (!port->Write(&ack_out, 1)) return RESULT_ACK_WRITE_FAILED;

  // The body must hold the echoed code plus the error byte; e.g. a two-byte code needs a length of
  // at least 3.
  const int code_size = CodeSize(cmd);
  if (length < code_size + 1) {
    log->warning() << "response too short, size = " << length;
    return RESULT_IO_ERROR;
  }
  // Two-byte codes are read back high byte first, matching how Frame sent them.
  const quint16 echo = code_size == 2 ? static_cast<quint16>((body[0] << 8) | body[1]) : body[0];
  if (echo != cmd) {
    log->warning() << "invalid cmd in response " << echo;
    return RESULT_IO_ERROR;
  }
  *answer = QByteArray(reinterpret_cast<const char*>(body), length);
  return RESULT_OK;
}

// Reads the body that Exchange returns: the error byte sits right after the echoed code, e.g. at
// index 1 for a one-byte code. Returns -1 when the answer is too short to hold it.
int PayonlineLink::ErrorCode(quint16 cmd, const QByteArray& answer) {
  const int at = Payonline::CodeSize(cmd);
  if (answer.size() <= at) return -1;
  return static_cast<unsigned char>(answer.at(at));
}
