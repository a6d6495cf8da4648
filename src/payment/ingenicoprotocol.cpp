/*
 * Builds and reads the frames of the terminal's serial protocol: it encodes a payload behind a
 * start byte and a two-byte length, formats the request payloads, parses each terminal command
 * against an ordered prefix table, and renders payloads for the log. FrameLink carries the frames
 * over a Port. Send purges the port and the read-ahead buffer before writing, so the next reply is
 * read from a clean line. Recv looks for the start byte, then reads the length and the payload
 * through ReadExactly, which takes bytes from the read-ahead buffer first and refills it in
 * chunks, waiting in stop-checked slices.
 */
#include "payment/ingenicoprotocol.h"

#include <QTextCodec>
#include <QtGlobal>

#include <string.h>

#include "core/log.h"
#include "hardcore/port.h"

namespace IngenicoProtocol {

namespace {

// The separator goes only between fields, and empty fields still count: six fields give five
// separators, so ReconciliationRequest is "2" ESC "1" ESC ESC ESC ESC.
QByteArray JoinFields(std::initializer_list<QByteArray> fields) {
  QByteArray out;
  bool first = true;
  for (const QByteArray& f : fields) {
    if (!first) out.append(kFieldSeparator);
    out.append(f);
    first = false;
  }
  return out;
}

// The command table: prefix and the fewest ":"-separated fields (0: the prefix alone suffices).
// The rows are tried in this order.
struct Row {
  const char* prefix;
  Command::Kind kind;
  int min_fields;
};

// min_fields counts the prefix itself as field 0, so "CONNECT:<index>:<host>:<port>" needs 4. Rows
// with 0 are never split on ":".
const Row kRows[] = {
    {"DEVICEOPEN:SOCKET", Command::DEVICEOPEN, 0},
    {"IOCTL", Command::IOCTL, 4},
    {"CONNECT", Command::CONNECT, 4},
    {"DISCONNECT", Command::DISCONNECT, 2},
    {"WRITE:", Command::WRITE, 0},
    {"READ:", Command::READ, 3},
    {"STATUS:", Command::STATUS, 0},
    {"WARNING:", Command::WARNING, 0},
    {"PRINT:", Command::PRINT, 0},
    {"STORERC:", Command::STORERC, 0},
};

}  // namespace

QByteArray EncodeFrame(const QByteArray& payload) {
  // The two length bytes hold at most 0xFFFF; a longer payload yields an empty frame, which Send
  // reports as a failure.
  if (payload.size() > kMaxPayload) return QByteArray();
  QByteArray frame;
  frame.reserve(payload.size() + 3);
  frame.append(static_cast<char>(kFrameStart));
  // High byte first: a 300-byte payload gets the header 0x01 0x01 0x2C.
  frame.append(static_cast<char>((payload.size() >> 8) & 0xFF));
  frame.append(static_cast<char>(payload.size() & 0xFF));
  frame.append(payload);
  return frame;
}

QByteArray AmountText(int amount) {
  // Widened to qint64 so that negating INT_MIN cannot overflow. For example, -5 gives whole 0 and
  // cents 5, so the text is "-0.05".
  const qint64 value = amount;
  const qint64 whole = (value < 0 ? -value : value) / 100;
  const qint64 cents = (value < 0 ? -value : value) % 100;
  QByteArray text = (value < 0 ? QByteArray("-") : QByteArray()) + QByteArray::number(whole) + '.';
  if (cents < 10) text.append('0');
  text.append(QByteArray::number(cents));
  return text;
}

QByteArray PurchaseRequest(int amount) {
  return JoinFields({"1", "1", "643", AmountText(amount), "", ""});
}

QByteArray ReconciliationRequest() {
  return JoinFields({"2", "1", "", "", "", ""});
}

QByteArray CashierMenuRequest() {
  return JoinFields({"2", "2", "", "", "", ""});
}

QByteArray AdminMenuRequest() {
  return JoinFields({"3", "5", "", "", "", ""});
}

namespace {

// The terminal's own texts (STATUS:, WARNING:, PRINT:) are Windows-1251; every other payload is
// shown byte for byte.
bool IsTextCommand(const QByteArray& payload) {
  return payload.startsWith("STATUS:") || payload.startsWith("WARNING:") || payload.startsWith("PRINT:");
}

QTextCodec* Cp1251() {
  static QTextCodec* codec = QTextCodec::codecForName("Windows-1251");
  return codec;
}

}  // namespace

QString ShowPayload(const QByteArray& payload, int max_bytes) {
  // The text stops at the first zero byte, and the cut note gives the length up to that byte. With
  // max_bytes 256 and a zero at 300, it shows 256 bytes, then "...(300 bytes)".
  int end = payload.indexOf('\0');
  if (end < 0) end = payload.size();
  const bool cut = end > max_bytes;
  const int shown = qMin(end, max_bytes);
  // When the codec cannot be found, the terminal's texts fall back to Latin-1 as well.
  QString text = IsTextCommand(payload) && Cp1251() ? Cp1251()->toUnicode(payload.constData(), shown)
                                                    : QString::fromLatin1(payload.constData(), shown);
  text.replace(QChar(kFieldSeparator), QStringLiteral("->"));
  if (cut) text += QStringLiteral("...(") + QString::number(end) + QStringLiteral(" bytes)");
  return text;
}

namespace {

// How the debug stream writes the character of each byte inside quotes (the byte read as Latin-1,
// or through the codec when one is given): the character itself, or an escape of up to six
// characters.
struct QuotedChars {
  QChar text[256][6];
  int size[256];

  // Only bytes from 0x80 go through the codec; lower bytes are taken as the code point itself. A
  // byte that does not decode to exactly one UTF-16 unit is treated as U+FFFD.
  explicit QuotedChars(QTextCodec* codec = nullptr) {
    const char* const kHex = "0123456789ABCDEF";
    for (int c = 0; c < 256; ++c) {
      const char* escape = nullptr;
      switch (c) {
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        case '\b':
          escape = "\\b";
          break;
        case '\f':
          escape = "\\f";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\r':
          escape = "\\r";
          break;
        case '\t':
          escape = "\\t";
          break;
        default:
          break;
      }
      if (escape) {
        text[c][0] = QLatin1Char(escape[0]);
        text[c][1] = QLatin1Char(escape[1]);
        size[c] = 2;
        continue;
      }
      const char byte = static_cast<char>(c);
      const QString decoded = codec && c >= 0x80 ? codec->toUnicode(&byte, 1) : QString(QChar(c));
      const uint u = decoded.size() == 1 ? decoded.at(0).unicode() : 0xFFFD;
      if (QChar::isPrint(u)) {
        text[c][0] = QChar(u);
        size[c] = 1;
      } else {
        const char hex[6] = {
            '\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
        for (int i = 0; i < 6; ++i) text[c][i] = QLatin1Char(hex[i]);
        size[c] = 6;
      }
    }
  }
};

}  // namespace

QString QuotedPayload(const QByteArray& payload, int max_bytes) {
  // Each table is built once, on first use. C++ makes the initialisation of function-local statics
  // thread-safe.
  static const QuotedChars latin1;
  static const QuotedChars cp1251(Cp1251());
  const QuotedChars& kQuoted = IsTextCommand(payload) && Cp1251() ? cp1251 : latin1;
  int end = payload.indexOf('\0');
  if (end < 0) end = payload.size();
  // qBound keeps the count within the payload, and a negative max_bytes shows nothing.
  const int shown = qBound(0, qMin(end, max_bytes), payload.size());
  // This is the worst case: six characters per byte plus the two quotes. The string is shrunk
  // afterwards to what was written.
  QString text(shown * 6 + 2, Qt::Uninitialized);
  QChar* out = text.data();
  *out++ = QLatin1Char('"');
  for (int i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(payload[i]);
    // ESC is checked before the table, so it always shows as "->" and never as its escape.
    if (c == static_cast<unsigned char>(kFieldSeparator)) {
      *out++ = QLatin1Char('-');
      *out++ = QLatin1Char('>');
      continue;
    }
    for (int k = 0; k < kQuoted.size[c]; ++k) *out++ = kQuoted.text[c][k];
  }
  text.resize(static_cast<int>(out - text.constData()));
  if (end > max_bytes) text += QStringLiteral("...(") + QString::number(end) + QStringLiteral(" bytes)");
  text += QLatin1Char('"');
  return text;
}

qint64 NumberField(const QByteArray& field) {
  bool ok = false;
  const qint64 n = field.toLongLong(&ok);
  // A failed conversion and "0" both give 0, and so does an empty field.
  return ok ? n : 0;
}

const char* Command::Prefix(Kind kind) {
  for (const Row& row : kRows)
    if (row.kind == kind) return row.prefix;
  // OTHER has no row, so it gets "".
  return "";
}

Command Command::Parse(const QByteArray& payload) {
  Command c;
  const Row* row = nullptr;
  for (const Row& r : kRows) {
    if (payload.startsWith(r.prefix)) {
      row = &r;
      break;
    }
  }
  if (!row) {
    // Any payload beginning with "ENDTR" ends the exchange, including one with more text after
    // those letters.
    c.ends_exchange = payload.startsWith("ENDTR");
    return c;
  }
  c.kind = row->kind;
  const int prefix_size = int(qstrlen(row->prefix));
  switch (c.kind) {
    case WRITE: {
      // The index runs to the next ":" and has at least one character; every byte after that
      // ":" is data, colons included (taken in one copy: it is the relayed block).
      const int colon = payload.indexOf(':', prefix_size);
      // This rejects both a missing colon (-1) and an empty index. "WRITE:3:ab:c" gives index 3
      // and data "ab:c".
      if (colon <= prefix_size) {
        c.well_formed = false;
        return c;
      }
      c.index = NumberField(payload.mid(prefix_size, colon - prefix_size));
      c.data = payload.mid(colon + 1);
      return c;
    }
    case STATUS:
    case WARNING:
    case PRINT:
    case STORERC:
      c.data = payload.mid(prefix_size);
      return c;
    case DEVICEOPEN:
    case OTHER:
      // DEVICEOPEN carries no fields, so index stays -1.
      return c;
    default:
      // IOCTL, CONNECT, DISCONNECT and READ continue below, where they are split into fields.
      break;
  }
  // "CONNECT:2:h:443" splits into "CONNECT", "2", "h", "443", which gives index 2, host "h" and
  // port 443.
  const QList<QByteArray> fields = payload.split(':');
  if (fields.size() < row->min_fields) {
    c.well_formed = false;
    return c;
  }
  // Every kind that reaches this line needs at least two fields, so field 1 exists.
  c.index = NumberField(fields.at(1));
  switch (c.kind) {
    case IOCTL:
    case READ:
      c.value = NumberField(fields.at(2));
      break;
    case CONNECT:
      c.host = fields.at(2);
      c.port = NumberField(fields.at(3));
      break;
    default:
      break;
  }
  return c;
}

// --- FrameLink ---

FrameLink::FrameLink(Port* p, int frame_timeout, int slice, StopCheck stop_check, const Log::Local* local)
    : port(p),
      frame_timeout_msec(frame_timeout),
      slice_msec(qMax(1, slice)),
      stop(std::move(stop_check)),
      log(local) {}

bool FrameLink::Send(const QByteArray& payload) {
  const QByteArray frame = EncodeFrame(payload);
  if (frame.isEmpty()) {
    if (log) log->warning() << "frame too long, not sent, size =" << payload.size();
    return false;
  }
  // Unread bytes from the port and from the read-ahead buffer are dropped, because the next frame
  // expected is the reply to this one.
  port->Flush();
  ahead_begin = ahead_end = 0;
  // One line per frame, as debug() << "->" << ShowPayload(payload) writes it.
  if (log)
    Log::log.Flush(QtDebugMsg, QStringLiteral("-> ") + QuotedPayload(payload) + QLatin1Char(' '),
                   log->ModuleUid());
  if (!port->Write(frame)) {
    if (log) log->warning() << "failed to send data";
    return false;
  }
  return true;
}

bool FrameLink::ReadExactly(unsigned char* data, int size) {
  const size_t kReadAhead = 4096;
  size_t got = 0;
  // A size of zero or less asks for nothing and succeeds at once.
  const size_t wanted = size > 0 ? size_t(size) : 0;
  while (got < wanted) {
    if (ahead_begin < ahead_end) {
      const size_t n = qMin(ahead_end - ahead_begin, wanted - got);
      memcpy(data + got, ahead.data() + ahead_begin, n);
      ahead_begin += n;
      got += n;
      continue;
    }
    ahead_begin = ahead_end = 0;
    // The buffer is at least as large as the rest of the request, so one ReadChunk can take a long
    // payload whole.
    ahead.resize(qMax(wanted - got, kReadAhead));
    // The time-out runs afresh for every chunk, as with Port::Read.
    int waited = 0;
    int chunk = 0;
    for (;;) {
      if (stop && stop()) {
        stopped = true;
        return false;
      }
      // The last slice shrinks to what is left of the time-out. waited adds up slices rather than
      // measured time: 5000 ms in slices of 100 allows 50 attempts.
      const int slice = qMin(slice_msec, frame_timeout_msec - waited);
      if (slice <= 0) return false;
      chunk = static_cast<int>(ahead.size());
      // A read that succeeds with zero bytes counts as a spent slice.
      if (port->ReadChunk(ahead.data(), &chunk, static_cast<unsigned int>(slice)) && chunk > 0) break;
      waited += slice;
    }
    // waited is reset for each chunk, so a frame arriving in pieces can take longer than one
    // time-out in total.
    ahead_end = size_t(chunk);
  }
  return true;
}

bool FrameLink::Recv(QByteArray& payload) {
  payload.clear();
  // Reset here, so Stopped() describes only this call.
  stopped = false;
  unsigned char byte = 0;
  for (;;) {
    if (!ReadExactly(&byte, 1)) {
      // No warning is logged when the read was cut short by the stop check.
      if (!stopped && log) log->warning() << "Failed to obtain header";
      return false;
    }
    if (byte == kFrameStart) break;
    // Noise before a frame start is skipped byte by byte; only a time-out or the stop check ends
    // the search.
    if (log) log->warning() << "Invalid response" << QByteArray::number(byte, 16).constData() << ", skip";
  }
  unsigned char size_bytes[2];
  if (!ReadExactly(size_bytes, 2)) {
    if (!stopped && log) log->warning() << "Failed to obtain size block in heaer";
    return false;
  }
  // A length of 0 gives an empty payload and success without any further read.
  const int size = (size_bytes[0] << 8) | size_bytes[1];
  payload.resize(size);
  if (size > 0 && !ReadExactly(reinterpret_cast<unsigned char*>(payload.data()), size)) {
    if (!stopped && log) log->debug() << "Failed to recv data, size =" << size;
    payload.clear();
    return false;
  }
  if (log)
    Log::log.Flush(QtDebugMsg, QStringLiteral("<- ") + QuotedPayload(payload) + QLatin1Char(' '),
                   log->ModuleUid());
  return true;
}

}  // namespace IngenicoProtocol
