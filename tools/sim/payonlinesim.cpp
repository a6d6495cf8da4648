/*
 * Simulates the fiscal register's end of a serial link. PayonlineSimCore::Feed takes raw bytes,
 * answers the ENQ/ACK/NAK handshake and gathers STX frames. TakeFrame checks each frame's LRC and
 * password, applies any armed fault or failure, and passes the request to Execute, which works on
 * the shift, receipt and slip state. Finished receipts, slips and reports go into a document list
 * that Render turns into text. PayonlineSimulator wraps one core behind a mutex, feeds it through
 * Answer, hands out deep copies of what the core records, and calls the document handler outside
 * the lock. The free functions build a simulator from options and apply typed runtime commands to
 * it.
 */
#include "payonlinesim.h"

#include <QTextCodec>

#include <cstdio>

namespace {

// ASCII control bytes of the link: STX starts a frame, ENQ asks for the register's state, ACK and
// NAK accept or refuse.
const unsigned char kStx = 0x02;
const unsigned char kEnq = 0x05;
const unsigned char kAck = 0x06;
const unsigned char kNak = 0x15;
// Requests must carry this password until SetPassword replaces it; any other value is answered
// with kErrPassword.
const quint32 kFactoryPassword = 9371;

// Register error codes the simulated register answers with.
const unsigned char kOk = 0x00;
const unsigned char kErrBadCommand = 0x01;  // unknown command or wrong data length
// kErrShiftOpen comes from opening a shift (E0) twice; kErrShiftClosed comes from a Z report or a
// sale line while no shift is open.
const unsigned char kErrShiftOpen = 0x3C;
const unsigned char kErrShiftClosed = 0x3D;
const unsigned char kErrPaymentShort = 0x45;  // payments below the receipt total
const unsigned char kErrReceiptOpen = 0x4A;
const unsigned char kErrShiftOver24h = 0x4E;
const unsigned char kErrPassword = 0x4F;
const unsigned char kErrReceiptClosed = 0x55;
const unsigned char kErrMultiply = 0x60;  // line total differs from quantity x price
const unsigned char kErrPriceRange = 0x61;
const unsigned char kErrQuantityRange = 0x62;

// Code 128 bar and space widths by symbol value (ISO/IEC 15417), start B = 104.
const char* const kCode128Widths[] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232"};
// These widths add up to 13 modules, two more than a data symbol, which is why DecodeCode128 reads
// 13 modules for the stop.
const char* const kCode128StopWidths = "2331112";

// Expands a width string into modules, alternating bars and spaces and starting with a bar. For
// example "2131" gives "1101110".
QString ModulesOf(const char* widths) {
  QString modules;
  for (int i = 0; widths[i]; ++i)
    modules += QString(widths[i] - '0', i % 2 == 0 ? QLatin1Char('1') : QLatin1Char('0'));
  return modules;
}

// XOR of the bytes in [from, to). Frames and answers checksum everything from the length byte to
// the end of the body.
unsigned char Lrc(const QByteArray& bytes, int from, int to) {
  unsigned char lrc = 0;
  for (int i = from; i < to; ++i) lrc ^= static_cast<unsigned char>(bytes.at(i));
  return lrc;
}

// Reads `width` little-endian bytes and sign-extends from the top bit. For example five FF bytes
// give -1, while FF FF FF FF 7F gives a large positive value.
qint64 SignedLE(const QByteArray& data, int at, int width) {
  quint64 value = 0;
  for (int i = 0; i < width; ++i) value |= quint64(static_cast<unsigned char>(data.at(at + i))) << (8 * i);
  if (width < 8 && (value & (quint64(1) << (8 * width - 1)))) value |= ~quint64(0) << (8 * width);
  return static_cast<qint64>(value);
}

// Writes the low `width` bytes of value, least significant first; higher bytes are dropped.
QByteArray LE(quint64 value, int width) {
  QByteArray out;
  for (int i = 0; i < width; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Formats kopecks as rubles with two decimals, taking the sign off before dividing. For example -5
// gives "-0.05" and 12345 gives "123.45".
QString Money(qint64 kopecks) {
  const qint64 a = kopecks < 0 ? -kopecks : kopecks;
  return QStringLiteral("%1%2.%3")
      .arg(kopecks < 0 ? QStringLiteral("-") : QString())
      .arg(a / 100)
      .arg(a % 100, 2, 10, QLatin1Char('0'));
}

// Quantities are kept in millionths: 2000000 prints as "2", and 1500000 prints as "1.500000".
QString Quantity(qint64 millionths) {
  if (millionths % 1000000 == 0) return QString::number(millionths / 1000000);
  return QString::number(double(millionths) / 1e6, 'f', 6);
}

// Looked up once: with ICU a lookup by name walks every converter's aliases (a good part of the
// simulator's time per frame), and a codec is never deleted.
QTextCodec* Cp1251() {
  static QTextCodec* const codec = QTextCodec::codecForName("windows-1251");
  return codec;
}

// Cached the same way as Cp1251; it decodes the cashier name record (tag 1021).
QTextCodec* Cp866() {
  static QTextCodec* const codec = QTextCodec::codecForName("IBM866");
  return codec;
}

// Builds a new array from the raw bytes, so the result has no buffer in common with the core's
// lists once the caller leaves the lock.
QByteArray Unshared(const QByteArray& bytes) {
  return QByteArray(bytes.constData(), bytes.size());
}

// Deep-copies every string the document holds (line names, text, cashier fields). The plain struct
// copy would otherwise still share them with the core's document.
PayonlineSimCore::Document Unshared(const PayonlineSimCore::Document& d) {
  PayonlineSimCore::Document copy = d;
  for (PayonlineSimCore::SaleLine& line : copy.lines)
    line.name = QString(line.name.constData(), line.name.size());
  QStringList text;
  for (const QString& t : d.text) text << QString(t.constData(), t.size());
  copy.text = text;
  copy.cashier_name = QString(d.cashier_name.constData(), d.cashier_name.size());
  copy.cashier_inn = QString(d.cashier_inn.constData(), d.cashier_inn.size());
  return copy;
}

}  // namespace

// Sums line totals in kopecks; a document without lines totals 0. Payments are not part of it.
qint64 PayonlineSimCore::Document::Total() const {
  qint64 sum = 0;
  for (const SaleLine& line : lines) sum += line.total;
  return sum;
}

PayonlineSimCore::PayonlineSimCore() : password(kFactoryPassword) {}

// Replaces any failure already armed for cmd. It is consumed in TakeFrame: `after` counts down on
// requests that run, then `times` requests get `code`.
void PayonlineSimCore::FailNext(quint16 cmd, unsigned char code, int times, int after) {
  failures[cmd] = Failure{code, times, after};
}

// The two ENQ faults replace the single ENQ slot. FAULT_NONE or count <= 0 clears that slot and
// the frame fault of cmd (cmd 0 is the catch-all entry). Any other fault arms cmd's entry for
// `count` requests.
void PayonlineSimCore::SetFault(Fault f, int count, quint16 cmd) {
  if (f == FAULT_ENQ_ACK || f == FAULT_ENQ_SILENT) {
    enq_fault = f;
    enq_fault_count = count;
  } else if (f == FAULT_NONE || count <= 0) {
    enq_fault = FAULT_NONE;
    enq_fault_count = 0;
    frame_faults.remove(cmd);
  } else {
    frame_faults[cmd] = qMakePair(f, count);
  }
}

// Only the request logs are reset; documents, ENQ and bad-LRC counters, and the register state
// stay.
void PayonlineSimCore::ClearCommands() {
  commands.clear();
  command_data.clear();
  frames.clear();
}

// Swapping leaves the core's list empty, so later GetDocuments calls see only newer documents.
QList<PayonlineSimCore::Document> PayonlineSimCore::TakeDocuments() {
  QList<Document> out;
  out.swap(documents);
  return out;
}

// A byte-at-a-time state machine, so a frame may arrive split across calls. While a frame is being
// read, every byte is part of it, even ENQ or ACK values. Between frames only ENQ, ACK and STX
// mean anything.
QByteArray PayonlineSimCore::Feed(const QByteArray& bytes) {
  QByteArray out;
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (state == STATE_FRAME) {
      frame.append(ch);
      // A frame is STX, length, `length` body bytes and LRC, so it is complete at length + 3
      // bytes. For example a length byte of 7 closes the frame at 10 bytes.
      if (frame.size() >= 2 && frame.size() == static_cast<unsigned char>(frame.at(1)) + 3) {
        out.append(TakeFrame(frame));
        frame.clear();
        state = STATE_IDLE;
      }
      continue;
    }
    if (c == kEnq) {
      ++enq_count;
      // An ENQ fault is used up once per ENQ. The slot is reset when its count reaches 0, so the
      // ENQ after the last faulty one is answered normally.
      const Fault now = enq_fault_count > 0 ? enq_fault : FAULT_NONE;
      if (now != FAULT_NONE && --enq_fault_count <= 0) enq_fault = FAULT_NONE;
      if (now == FAULT_ENQ_SILENT) continue;
      if (now == FAULT_ENQ_ACK) {
        out.append(static_cast<char>(kAck));
      } else if (!pending_answer.isEmpty()) {
        // The last answer was not acknowledged: say so and send it again.
        out.append(static_cast<char>(kAck));
        out.append(pending_answer);
      } else {
        // NAK means there is no unacknowledged answer, and the host may send a request.
        out.append(static_cast<char>(kNak));
      }
    } else if (c == kAck) {
      // The host's ACK confirms the last answer; from then on ENQ gets NAK instead of a resend.
      pending_answer.clear();
    } else if (c == kStx) {
      state = STATE_FRAME;
      frame = QByteArray(1, ch);
    }
    // NAK keeps the answer for resending; anything else is line noise.
  }
  return out;
}

// Works on a complete frame from Feed. The body is the command code (one byte, or two starting
// with FF), a 4-byte little-endian password, then data. The answer always starts with ACK for the
// request, unless the frame is refused or a silent fault applies.
QByteArray PayonlineSimCore::TakeFrame(const QByteArray& f) {
  const int length = static_cast<unsigned char>(f.at(1));
  if (Lrc(f, 1, length + 2) != static_cast<unsigned char>(f.at(length + 2))) {
    ++bad_lrc_count;
    return QByteArray(1, static_cast<char>(kNak));
  }
  // Two-byte codes start with FF.
  const int code_size = static_cast<unsigned char>(f.at(2)) == 0xFF ? 2 : 1;
  // A body shorter than code plus password is refused like a bad LRC, but it is not counted in
  // bad_lrc_count.
  if (length < code_size + 4) return QByteArray(1, static_cast<char>(kNak));
  const quint16 cmd = code_size == 2 ? static_cast<quint16>((static_cast<unsigned char>(f.at(2)) << 8) |
                                                            static_cast<unsigned char>(f.at(3)))
                                     : static_cast<unsigned char>(f.at(2));
  const quint32 sent_password = static_cast<quint32>(SignedLE(f, 2 + code_size, 4));
  const QByteArray data = f.mid(2 + code_size + 4, length - code_size - 4);
  // The hook runs before the fault and failure lookups, so anything it arms with SetFault or
  // FailNext applies to this same request.
  if (request_hook) request_hook(*this, cmd, data);
  // The raw frame is logged even when a silent fault then drops it. commands and command_data
  // below are not, so the two logs can differ in length.
  frames.append(f);
  Fault frame_fault = FAULT_NONE;
  auto f_it = frame_faults.find(cmd);
  // Without a fault of its own, the command uses the catch-all entry under cmd 0. A matched entry
  // loses one count and is removed when that reaches 0.
  if (f_it == frame_faults.end()) f_it = frame_faults.find(0);
  if (f_it != frame_faults.end()) {
    frame_fault = f_it->first;
    if (--f_it->second <= 0) frame_faults.erase(f_it);
  }
  // Nothing is sent and no state changes; pending_answer keeps the previous answer.
  if (frame_fault == FAULT_FRAME_SILENT) return QByteArray();

  commands.append(cmd);
  command_data.append(data);

  QByteArray answer_data;
  unsigned char code = kOk;
  auto failure = failures.find(cmd);
  // The password is checked first, so a wrong password neither uses up an armed failure nor counts
  // toward its `after`.
  if (sent_password != password) {
    code = kErrPassword;
  } else if (failure != failures.end() && failure->after <= 0 && failure->times > 0) {
    code = failure->code;
    if (--failure->times <= 0) failures.erase(failure);
  } else {
    // Only requests that actually run count down `after`. For example FailNext(0x85, code, 1, 2)
    // lets two close commands run, refuses the third, then erases the entry.
    if (failure != failures.end()) --failure->after;
    code = Execute(cmd, data, &answer_data);
  }

  QByteArray body;
  // FAULT_BAD_ECHO flips the low bit of the echoed code, so 0x85 echoes 0x84.
  const quint16 echo = frame_fault == FAULT_BAD_ECHO ? static_cast<quint16>(cmd ^ 0x01) : cmd;
  if (code_size == 2) body.append(static_cast<char>(echo >> 8));
  body.append(static_cast<char>(echo & 0xFF));
  body.append(static_cast<char>(code));
  body.append(answer_data);
  // The answer is framed like a request: STX, length of the body, body, and the LRC over the
  // length and body bytes.
  QByteArray answer(1, static_cast<char>(kStx));
  answer.append(static_cast<char>(body.size()));
  answer.append(body);
  answer.append(static_cast<char>(Lrc(answer, 1, answer.size())));
  // This answer is stored before the fault switch, so the faults that must leave nothing to resend
  // clear it again below.
  pending_answer = answer;

  QByteArray out(1, static_cast<char>(kAck));
  switch (frame_fault) {
    case FAULT_NO_ANSWER:
      pending_answer.clear();
      break;
    case FAULT_SHORT_ANSWER:
      pending_answer.clear();
      // The cut keeps at least STX and the length byte. For example an 8-byte answer is sent as
      // its first 4 bytes.
      out.append(answer.left(qMax(2, answer.size() / 2)));
      break;
    case FAULT_BAD_LRC: {
      QByteArray bad = answer;
      // Only the copy on the line is corrupted. pending_answer keeps the good answer, so the
      // host's next ENQ gets it correctly.
      bad[bad.size() - 1] = static_cast<char>(bad.at(bad.size() - 1) ^ 0x5A);
      out.append(bad);
      break;
    }
    case FAULT_GARBAGE:
      pending_answer.clear();
      out.append("\x7F\x7F\x7F", 3);
      break;
    default:
      out.append(answer);
  }
  return out;
}

// Text goes into the open receipt, otherwise into the slip that the next cut closes.
void PayonlineSimCore::AddText(const QString& line) {
  if (receipt_open)
    receipt.text << line;
  else
    slip_text << line;
}

// Called here with DOC_RECEIPT, DOC_CANCELLED or DOC_SLIP. A receipt kind moves the open receipt
// out and closes it; a slip takes the buffered text, which may be empty.
void PayonlineSimCore::Finish(DocumentKind kind) {
  Document d;
  if (kind == DOC_RECEIPT || kind == DOC_CANCELLED) {
    d = receipt;
    receipt = Document();
    receipt_open = false;
  } else if (kind == DOC_SLIP) {
    d.text = slip_text;
    slip_text.clear();
  }
  d.kind = kind;
  documents.append(d);
}

// Checks the data length first, then the register state, and changes state only after all checks
// pass. Unknown commands get kErrBadCommand, as wrong lengths do.
unsigned char PayonlineSimCore::Execute(quint16 cmd, const QByteArray& data, QByteArray* answer) {
  switch (cmd) {
    case 0x10: {  // short status
      quint16 flags = 0;
      if (cover_open) flags |= 1u << 10;
      // Mode order matters: a closed shift gives 4 even if marked expired, an expired open shift
      // gives 3 before an open receipt's 8, and otherwise 2.
      const int mode = !shift_open ? 4 : shift_expired ? 3 : receipt_open ? 8 : 2;
      answer->append(static_cast<char>(30));  // operator number
      answer->append(LE(flags, 2));
      answer->append(static_cast<char>(mode));
      // The short status answer is 14 bytes: 1 + 2 flag bytes + 1 mode byte + 10 zero bytes.
      answer->append(QByteArray(10, '\0'));  // submode and the rest of the short status
      return kOk;
    }
    case 0x17:  // one text line
      if (data.size() < 1 || data.size() > 41) return kErrBadCommand;
      // The first data byte is not part of the text, so at most 40 text bytes remain.
      AddText(Cp1251()->toUnicode(data.mid(1)));
      return kOk;
    case 0x25:  // cut
      if (data.size() != 1) return kErrBadCommand;
      if (receipt_open) return kErrReceiptOpen;
      // A cut while no text was added still finishes an empty slip document.
      Finish(DOC_SLIP);
      return kOk;
    // Needs no open shift and changes nothing: it reports the counters the next Z report resets.
    case 0x40:  // X report
      if (!data.isEmpty()) return kErrBadCommand;
      if (receipt_open) return kErrReceiptOpen;
      {
        Document d;
        d.kind = DOC_X_REPORT;
        d.number = shift_number;
        d.text << QStringLiteral("receipts: %1").arg(shift_receipts)
               << QStringLiteral("sales: %1").arg(Money(shift_sales))
               << QStringLiteral("refunds: %1").arg(Money(shift_refunds));
        documents.append(d);
      }
      return kOk;
    case 0x41:  // Z report closes the shift
      if (!data.isEmpty()) return kErrBadCommand;
      if (receipt_open) return kErrReceiptOpen;
      if (!shift_open) return kErrShiftClosed;
      {
        Document d;
        d.kind = DOC_Z_REPORT;
        d.number = shift_number;
        d.text << QStringLiteral("receipts: %1").arg(shift_receipts)
               << QStringLiteral("sales: %1").arg(Money(shift_sales))
               << QStringLiteral("refunds: %1").arg(Money(shift_refunds));
        documents.append(d);
      }
      // shift_number is kept, so the Z report carries the number of the shift it closes; the next
      // E0 raises it.
      shift_open = false;
      shift_expired = false;
      shift_receipts = 0;
      shift_sales = shift_refunds = 0;
      return kOk;
    case 0x85: {  // close the receipt
      // The close data holds four 5-byte payments at offsets 0, 5, 10 and 15, and the tax byte at
      // 22.
      if (data.size() != 66) return kErrBadCommand;
      if (!receipt_open) return kErrReceiptClosed;
      qint64 paid = 0;
      for (int i = 0; i < 4; ++i) paid += receipt.payments[i] = SignedLE(data, 5 * i, 5);
      // A short payment zeroes the stored payments and leaves the receipt open, so the host can
      // close it again with larger amounts.
      if (paid < receipt.Total()) {
        for (qint64& p : receipt.payments) p = 0;
        return kErrPaymentShort;
      }
      receipt.tax = static_cast<unsigned char>(data.at(22));
      // Sales and refunds both count as receipts; the total goes to whichever sum the first sale
      // line chose.
      ++shift_receipts;
      (receipt.refund ? shift_refunds : shift_sales) += receipt.Total();
      Finish(DOC_RECEIPT);
      return kOk;
    }
    case 0x88:  // cancel the receipt
      if (!data.isEmpty()) return kErrBadCommand;
      if (!receipt_open) return kErrReceiptClosed;
      // The receipt keeps its number, and the shift counters are not touched.
      Finish(DOC_CANCELLED);
      return kOk;
    case 0xB0:  // continue printing
      return kOk;
    case 0xC2:  // EAN-13
      if (data.size() != 5) return kErrBadCommand;
      AddText(QStringLiteral("[EAN-13 %1]")
                  .arg(Ean13Text(static_cast<quint64>(SignedLE(data, 0, 5)) & 0xFFFFFFFFFFull)));
      return kOk;
    case 0xC5: {  // graphic line
      // The bitmap starts at data offset 3 and must be preceded by the byte 0x02 at offset 2.
      // Anything that does not decode as Code 128 is still recorded, as a byte count.
      if (data.size() < 4 || data.at(2) != 0x02) return kErrBadCommand;
      QString text;
      if (DecodeCode128(data.mid(3), &text))
        AddText(QStringLiteral("[CODE128 %1]").arg(text));
      else
        AddText(QStringLiteral("[GRAPHIC %1 bytes]").arg(data.size() - 3));
      return kOk;
    }
    case 0xE0:  // open the shift
      if (!data.isEmpty()) return kErrBadCommand;
      if (shift_open) return kErrShiftOpen;
      shift_open = true;
      // Each opened shift gets the next number; the starting state is shift 1, already open.
      ++shift_number;
      return kOk;
    case 0xFF0C: {  // TLV record
      if (data.size() < 4) return kErrBadCommand;
      const int tag = static_cast<int>(SignedLE(data, 0, 2) & 0xFFFF);
      const int size = static_cast<int>(SignedLE(data, 2, 2) & 0xFFFF);
      // The 2-byte little-endian size must match the value exactly. Tags other than 1203 and 1021
      // are accepted and ignored.
      if (size != data.size() - 4) return kErrBadCommand;
      const QByteArray value = data.mid(4);
      // With no receipt open, the value is held until the next receipt opens; a later record with
      // the same tag overwrites it.
      if (tag == 1203)
        (receipt_open ? receipt.cashier_inn : pending_cashier_inn) = QString::fromLatin1(value);
      if (tag == 1021)
        (receipt_open ? receipt.cashier_name : pending_cashier_name) = Cp866()->toUnicode(value);
      return kOk;
    }
    case 0xFF46: {  // sale line
      // A 154-byte layout: operation at 0, quantity (6 bytes) at 1, price at 7, total at 12, tax,
      // department, method and subject at 22 to 25, and a 128-byte name at 26 cut at the first
      // zero byte.
      if (data.size() != 154) return kErrBadCommand;
      if (!shift_open) return kErrShiftClosed;
      // Only sale lines check expiry; closing, cancelling and reports still work on an expired
      // shift.
      if (shift_expired) return kErrShiftOver24h;
      SaleLine line;
      line.operation = static_cast<unsigned char>(data.at(0));
      line.quantity = SignedLE(data, 1, 6);
      line.price = SignedLE(data, 7, 5);
      line.total = SignedLE(data, 12, 5);
      line.tax = static_cast<unsigned char>(data.at(22));
      line.department = static_cast<unsigned char>(data.at(23));
      line.method = static_cast<unsigned char>(data.at(24));
      line.subject = static_cast<unsigned char>(data.at(25));
      QByteArray name = data.mid(26, 128);
      const int zero = name.indexOf('\0');
      if (zero >= 0) name.truncate(zero);
      line.name = Cp1251()->toUnicode(name);
      // The checks come after parsing but before any state change, so a refused line leaves the
      // receipt as it was.
      if (line.operation != 1 && line.operation != 2) return kErrBadCommand;
      if (line.quantity <= 0) return kErrQuantityRange;
      if (line.price < 0) return kErrPriceRange;
      // A 6-byte quantity times a 5-byte price can exceed 64 bits, so the product is taken in 128
      // bits.
      const __int128 product = static_cast<__int128>(line.quantity) * line.price;
      // The total must be exact. For example quantity 1500000 at price 1000 needs total 1500,
      // while quantity 333333 at price 100 leaves a remainder and is refused.
      if (product % 1000000 != 0 || product / 1000000 != line.total) return kErrMultiply;
      // The first accepted line opens the receipt. Its operation sets sale or refund for the whole
      // receipt; later lines are not checked against it.
      if (!receipt_open) {
        receipt = Document();
        receipt.kind = DOC_RECEIPT;
        receipt.number = ++receipt_number;
        receipt.refund = line.operation == 2;
        receipt.cashier_inn = pending_cashier_inn;
        receipt.cashier_name = pending_cashier_name;
        pending_cashier_inn.clear();
        pending_cashier_name.clear();
        // Text printed before the first sale line belongs to the receipt.
        receipt.text = slip_text;
        slip_text.clear();
        receipt_open = true;
      }
      receipt.lines.append(line);
      return kOk;
    }
    default:
      return kErrBadCommand;
  }
}

// Pads the low 12 digits with zeros and weights them 1, 3, 1, 3 from the left. For example 1 gives
// "000000000001", sum 3, check 7, "0000000000017".
QString PayonlineSimCore::Ean13Text(quint64 number) {
  const QString digits = QStringLiteral("%1").arg(number % 1000000000000ull, 12, 10, QLatin1Char('0'));
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits.at(i).unicode() - '0') * (i % 2 ? 3 : 1);
  return digits + QString::number((10 - sum % 10) % 10);
}

// Pixels run MSB-first through the bytes, and each module is three equal pixels. The start symbol
// (value 104) sits at pixel 12. Data symbols follow every 33 pixels from 45, until a 13-module
// stop. The last symbol before the stop is the check.
bool PayonlineSimCore::DecodeCode128(const QByteArray& bitmap, QString* text) {
  auto pixel = [&bitmap](int p) {
    // Pixels past the end of the bitmap read as light.
    return p / 8 < bitmap.size() && (static_cast<unsigned char>(bitmap.at(p / 8)) & (0x80 >> (p % 8)));
  };
  auto modules = [&](int from, int count, QString* out) {
    out->clear();
    for (int m = 0; m < count; ++m) {
      const bool dark = pixel(from + 3 * m);
      if (pixel(from + 3 * m + 1) != dark || pixel(from + 3 * m + 2) != dark) return false;
      *out += dark ? QLatin1Char('1') : QLatin1Char('0');
    }
    return true;
  };
  QString m;
  if (!modules(12, 11, &m) || m != ModulesOf(kCode128Widths[104])) return false;
  QList<int> values;
  const QString stop = ModulesOf(kCode128StopWidths);
  for (int at = 45;; at += 33) {
    // Even a data symbol needs room for a full stop (39 pixels), so a bitmap that ends without a
    // stop returns false.
    if (at + 39 > bitmap.size() * 8) return false;
    QString s;
    // The stop is tested first: its first 11 modules could be taken as a data symbol.
    if (modules(at, 13, &s) && s == stop) break;
    if (!modules(at, 11, &m)) return false;
    int value = -1;
    for (int v = 0; v < 106; ++v)
      if (m == ModulesOf(kCode128Widths[v])) value = v;
    if (value < 0) return false;
    values.append(value);
  }
  if (values.isEmpty()) return false;
  // At least the check symbol is required; an empty message needs check 104 % 103 = 1.
  const int check = values.takeLast();
  int sum = 104;
  text->clear();
  for (int i = 0; i < values.size(); ++i) {
    // The checksum weights each symbol by its position after the start symbol. For example "A" is
    // value 33: 104 + 33 = 137, 137 % 103 = 34, so the symbols are 33 then 34.
    sum += (i + 1) * values.at(i);
    *text += QChar(values.at(i) + 32);
  }
  // text is filled before the check is compared, so it can hold characters even when the result is
  // false.
  return sum % 103 == check;
}

// One header line per kind, then the printed text. Receipts and cancelled receipts also get their
// registered lines, cashier and total; only registered receipts list non-zero payments. For
// example quantity 1500000, price 1000, total 1500 prints "1.500000 x 10.00 = 15.00".
QString PayonlineSimCore::Render(const Document& d) {
  QString out;
  switch (d.kind) {
    case DOC_RECEIPT:
    case DOC_CANCELLED:
      out += QStringLiteral("==== fiscal receipt %1: %2%3 ====\n")
                 .arg(d.number)
                 .arg(d.refund ? QStringLiteral("refund") : QStringLiteral("sale"))
                 .arg(d.kind == DOC_CANCELLED ? QStringLiteral(", CANCELLED") : QString());
      break;
    case DOC_SLIP:
      out += QStringLiteral("==== slip (cut) ====\n");
      break;
    case DOC_X_REPORT:
      out += QStringLiteral("==== X report, shift %1 ====\n").arg(d.number);
      break;
    case DOC_Z_REPORT:
      out += QStringLiteral("==== Z report, shift %1 closed ====\n").arg(d.number);
      break;
  }
  for (const QString& line : d.text) out += line + QLatin1Char('\n');
  if (d.kind == DOC_RECEIPT || d.kind == DOC_CANCELLED) {
    out += QStringLiteral("---- registered ----\n");
    for (const SaleLine& l : d.lines)
      out += QStringLiteral("%1: %2 x %3 = %4 (tax %5, %6)\n")
                 .arg(l.name, Quantity(l.quantity), Money(l.price), Money(l.total))
                 .arg(l.tax)
                 .arg(l.subject == 4 ? QStringLiteral("service") : QStringLiteral("product"));
    if (!d.cashier_name.isEmpty() || !d.cashier_inn.isEmpty())
      out += QStringLiteral("cashier: %1%2\n")
                 .arg(d.cashier_name,
                      d.cashier_inn.isEmpty() ? QString() : QStringLiteral(" (INN %1)").arg(d.cashier_inn));
    out += QStringLiteral("TOTAL %1\n").arg(Money(d.Total()));
    if (d.kind == DOC_RECEIPT) {
      if (d.payments[0]) out += QStringLiteral("cash %1\n").arg(Money(d.payments[0]));
      if (d.payments[1]) out += QStringLiteral("card %1\n").arg(Money(d.payments[1]));
      if (d.payments[2]) out += QStringLiteral("payment type 3 %1\n").arg(Money(d.payments[2]));
      if (d.payments[3]) out += QStringLiteral("payment type 4 %1\n").arg(Money(d.payments[3]));
    }
  }
  out += QStringLiteral("==== end ====\n");
  return out;
}

// --- PayonlineSimulator ---

PayonlineSimulator::PayonlineSimulator() = default;

// Stop runs here while the mutex, core and handler still exist; member destruction follows the
// body.
PayonlineSimulator::~PayonlineSimulator() {
  Stop();
}

// New documents are found by comparing list sizes before and after Feed. They are deep-copied
// under the lock, and the handler is called after the lock is released, so a handler may use this
// object's accessors.
QByteArray PayonlineSimulator::Answer(const QByteArray& received) {
  QByteArray answer;
  QList<PayonlineSimCore::Document> finished;
  std::function<void(const PayonlineSimCore::Document&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const int before = core.GetDocuments().size();
    answer = Unshared(core.Feed(received));
    handler = document_handler;
    if (handler)
      for (const PayonlineSimCore::Document& d : core.GetDocuments().mid(before))
        finished.append(Unshared(d));
  }
  for (const PayonlineSimCore::Document& d : finished) handler(d);
  return answer;
}

void PayonlineSimulator::SetPassword(quint32 value) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetPassword(value);
}

void PayonlineSimulator::SetShiftOpen(bool open) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetShiftOpen(open);
}

bool PayonlineSimulator::IsShiftOpen() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.IsShiftOpen();
}

void PayonlineSimulator::SetShiftExpired(bool expired) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetShiftExpired(expired);
}

void PayonlineSimulator::SetCoverOpen(bool open) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetCoverOpen(open);
}

void PayonlineSimulator::FailNext(quint16 cmd, unsigned char code, int times, int after) {
  std::lock_guard<std::mutex> lock(mutex);
  core.FailNext(cmd, code, times, after);
}

void PayonlineSimulator::SetFault(PayonlineSimCore::Fault fault, int count, quint16 cmd) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetFault(fault, count, cmd);
}

void PayonlineSimulator::SetRequestHook(PayonlineSimCore::RequestHook hook) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetRequestHook(std::move(hook));
}

QList<quint16> PayonlineSimulator::GetCommands() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetCommands();
}

QList<QByteArray> PayonlineSimulator::GetCommandData() const {
  std::lock_guard<std::mutex> lock(mutex);
  QList<QByteArray> out;
  for (const QByteArray& d : core.GetCommandData()) out << Unshared(d);
  return out;
}

QList<QByteArray> PayonlineSimulator::GetFrames() const {
  std::lock_guard<std::mutex> lock(mutex);
  QList<QByteArray> out;
  for (const QByteArray& f : core.GetFrames()) out << Unshared(f);
  return out;
}

int PayonlineSimulator::GetEnqCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetEnqCount();
}

int PayonlineSimulator::GetBadLrcCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetBadLrcCount();
}

QList<PayonlineSimCore::Document> PayonlineSimulator::GetDocuments() const {
  std::lock_guard<std::mutex> lock(mutex);
  QList<PayonlineSimCore::Document> out;
  for (const PayonlineSimCore::Document& d : core.GetDocuments()) out << Unshared(d);
  return out;
}

bool PayonlineSimulator::HasOpenReceipt() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.HasOpenReceipt();
}

PayonlineSimCore::Document PayonlineSimulator::GetOpenReceipt() const {
  std::lock_guard<std::mutex> lock(mutex);
  return Unshared(core.GetOpenReceipt());
}

void PayonlineSimulator::ClearCommands() {
  std::lock_guard<std::mutex> lock(mutex);
  core.ClearCommands();
}

void PayonlineSimulator::SetDocumentHandler(std::function<void(const PayonlineSimCore::Document&)> handler) {
  std::lock_guard<std::mutex> lock(mutex);
  document_handler = std::move(handler);
}

// Counts every document finished since the start; the core's list is not emptied by anything in
// this class.
bool PayonlineSimulator::WaitForDocuments(int n, int timeout_msec) const {
  return WaitFor([this, n] { return GetDocuments().size() >= n; }, timeout_msec);
}

// Commands are counted since the last ClearCommands, so clearing during a wait restarts the count.
bool PayonlineSimulator::WaitForCommands(int n, int timeout_msec) const {
  return WaitFor([this, n] { return GetCommands().size() >= n; }, timeout_msec);
}

bool PayonlineSimulator::WaitForCommand(quint16 cmd, int times, int timeout_msec) const {
  return WaitFor([this, cmd, times] { return GetCommands().count(cmd) >= times; }, timeout_msec);
}

// The simulator starts with the factory password and an open shift unless options change them. A
// missing or non-numeric --password value, or any unknown option, prints an error, deletes the
// simulator and returns null.
Simulator* CreatePayonlineSimulator(const QStringList& options) {
  PayonlineSimulator* sim = new PayonlineSimulator;
  for (int i = 0; i < options.size(); ++i) {
    const QString& option = options.at(i);
    bool ok = true;
    if (option == QLatin1String("--password") && i + 1 < options.size()) {
      sim->SetPassword(options.at(++i).toUInt(&ok));
    } else if (option == QLatin1String("--closed-shift")) {
      sim->SetShiftOpen(false);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "ostrel-sim payonline: bad option %s\n", qPrintable(option));
      delete sim;
      return nullptr;
    }
  }
  // Each finished document is rendered to stdout as UTF-8 and flushed at once.
  sim->SetDocumentHandler([](const PayonlineSimCore::Document& d) {
    std::printf("%s", PayonlineSimCore::Render(d).toUtf8().constData());
    std::fflush(stdout);
  });
  return sim;
}

// Returns false, changing nothing, for a simulator of another type, an empty line, or a line whose
// words do not parse. Each accepted command prints a confirmation.
bool PayonlineSimulatorCommand(Simulator* simulator, const QString& line) {
  auto* sim = dynamic_cast<PayonlineSimulator*>(simulator);
  const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (!sim || words.isEmpty()) return false;
  QString said;
  if (words.size() == 2 && words[0] == QLatin1String("cover") &&
      (words[1] == QLatin1String("open") || words[1] == QLatin1String("closed"))) {
    sim->SetCoverOpen(words[1] == QLatin1String("open"));
    said = QStringLiteral("cover now ") + words[1];
  } else if ((words.size() == 3 || words.size() == 4) && words[0] == QLatin1String("fail")) {
    bool ok_cmd = false, ok_code = false, ok_times = true;
    const uint cmd = words[1].toUInt(&ok_cmd, 16);
    const uint code = words[2].toUInt(&ok_code, 16);
    const int times = words.size() == 4 ? words[3].toInt(&ok_times) : 1;
    // Code 0 is refused here, because FailNext treats it as answering success without running the
    // request.
    if (!ok_cmd || !ok_code || !ok_times || cmd > 0xFFFF || code == 0 || code > 0xFF || times < 1)
      return false;
    sim->FailNext(static_cast<quint16>(cmd), static_cast<unsigned char>(code), times);
    said = QStringLiteral("the next %1 request(s) of command %2 will be answered with error %3")
               .arg(times)
               .arg(QString::number(cmd, 16).toUpper().rightJustified(2, QLatin1Char('0')),
                    QString::number(code, 16).toUpper().rightJustified(2, QLatin1Char('0')));
  } else {
    return false;
  }
  std::printf("%s\n", said.toUtf8().constData());
  std::fflush(stdout);
  return true;
}
