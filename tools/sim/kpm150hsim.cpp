/*
 * Simulates a KPM150H receipt printer by parsing the byte stream a driver sends.
 * Kpm150hSimCore::Feed joins held-back bytes with new ones and loops Step, which uses one command
 * or one text byte per call, or 0 when the bytes so far are an incomplete command. After a
 * download header, Feed switches to raw data mode until the declared size has arrived. Cuts close
 * receipts made of text lines and EAN-13 barcodes. Kpm150hSimulator wraps the core in a mutex, and
 * CreateKpm150hSimulator builds one from command-line options.
 */
#include "kpm150hsim.h"

#include <cstdio>

#include "printers/kpm150hprotocol.h"

namespace {

QByteArray Bytes(std::initializer_list<int> bytes) {
  QByteArray out;
  for (int b : bytes) out.append(static_cast<char>(b));
  return out;
}

unsigned char At(const QByteArray& data, int i) {
  return static_cast<unsigned char>(data.at(i));
}

// The printer's side of the commands it knows.
const QByteArray kReset = Bytes({0x1B, 0x40});
const QByteArray kCut = Bytes({0x1B, 0x69});
const QByteArray kStatus = Bytes({0x10, 0x04, 0x16});
const QByteArray kStartup = Bytes({0x1D, 0xEA, 0x43});
const QByteArray kSelectFont = Bytes({0x1C, 0x66, 0x01});  // then the name's length and the name
const QByteArray kAfterSelect = Bytes({0x1C, 0x65, 0x31});
// The download header is the one the driver builds (one definition for both sides).
const QByteArray kDownload = Kpm150h::DownloadHeaderCommand();  // then size (BE32), ",C,", name, ","
const QByteArray kBarcode = Bytes({0x1D, 0x6B, 0x02});          // then the digits and 00
const char kAck = 0x06;
const char kNak = 0x15;
const QByteArray kStartupAnswer("CUSTOM KPM150H");
const int kMaxName = 64;
const int kMaxBarcode = 32;

// -1: data at i is a proper prefix of command (need more), 1: it starts with command, 0: no.
int Starts(const QByteArray& data, int i, const QByteArray& command) {
  // The result has three cases: 1 for a match, 0 for a mismatch, and -1 when the data is too short
  // but agrees so far. For example, with data of 5 bytes, i=4 and a 2-byte command, n=1, so only
  // one byte is compared; if it matches, the result is -1.
  const int n = data.size() - i;
  if (n >= command.size())
    return memcmp(data.constData() + i, command.constData(), command.size()) == 0 ? 1 : 0;
  return memcmp(data.constData() + i, command.constData(), n) == 0 ? -1 : 0;
}

// QByteArray's (data, size) constructor copies the bytes. The result therefore shares no buffer
// with the core's data, which the other thread keeps using.
QByteArray Unshared(const QByteArray& bytes) {
  return QByteArray(bytes.constData(), bytes.size());
}

}  // namespace

Kpm150hSimCore::Kpm150hSimCore() : status_bytes(4, '\0') {}

void Kpm150hSimCore::SetStatusBytes(const QByteArray& four_bytes) {
  // The value is truncated or zero-padded to exactly four bytes, so a two-byte "AB" becomes
  // "AB\0\0".
  status_bytes = four_bytes.left(4);
  status_bytes.append(4 - status_bytes.size(), '\0');
}

void Kpm150hSimCore::SetStatusMode(StatusMode m, const QByteArray& fixed) {
  status_mode = m;
  fixed_status = fixed;
}

QList<Kpm150hSimCore::Receipt> Kpm150hSimCore::TakeReceipts() {
  QList<Receipt> out;
  // Swapping empties the core's list, so each receipt is handed out only once.
  out.swap(receipts);
  return out;
}

void Kpm150hSimCore::EndLine() {
  open.lines << QString::fromUtf8(line);
  line.clear();
}

int Kpm150hSimCore::Step(const QByteArray& data, int i, QByteArray* answer) {
  static const QList<QByteArray> known = {kReset,      kCut,         kStatus,   kStartup,
                                          kSelectFont, kAfterSelect, kDownload, kBarcode};
  const QByteArray* command = nullptr;
  // Every command starts below 20: text skips the table.
  for (const QByteArray& k : known) {
    // Bytes at 0x20 or above are never command starts, so they skip the table and are printed as
    // text.
    if (At(data, i) >= 0x20) break;
    const int s = Starts(data, i, k);
    // An incomplete prefix of any command makes Step return 0, so Feed holds the bytes until more
    // arrive.
    if (s < 0) return 0;
    if (s > 0) command = &k;
  }
  const int left = data.size() - i;
  if (!command) {
    // Text is used one byte per call. A newline ends the current line, and every byte is also
    // recorded in the receipt's raw bytes.
    const char c = data.at(i);
    if (c == '\n') {
      open.bytes.append(c);
      EndLine();
    } else {
      open.bytes.append(c);
      line.append(c);
    }
    return 1;
  }
  const int n = command->size();
  if (*command == kReset) {
    ++resets;
    return n;
  }
  if (*command == kStatus) {
    ++status_requests;
    // In normal mode the answer is 10 bytes: 10 FF, the four status bytes, then four zeros. Silent
    // mode adds nothing.
    if (status_mode == STATUS_NORMAL)
      *answer += Bytes({0x10, 0xFF}) + status_bytes + QByteArray(4, '\0');
    else if (status_mode == STATUS_FIXED)
      *answer += fixed_status;
    return n;
  }
  if (*command == kStartup) {
    ++startup_requests;
    *answer += kStartupAnswer;
    return n;
  }
  if (*command == kAfterSelect) {
    answer->append(kAck);
    return n;
  }
  if (*command == kSelectFont) {
    // The command needs one more byte for the name length and then the whole name. For example,
    // "tessel.ttf" has length 10, so it uses 3+1+10=14 bytes. The answer is ACK only when that
    // font is stored.
    if (left < n + 1) return 0;
    const int name_size = At(data, i + n);
    if (left < n + 1 + name_size) return 0;
    ++select_requests;
    const QByteArray name = data.mid(i + n + 1, name_size);
    answer->append(font_present && name == "tessel.ttf" ? kAck : kNak);
    return n + 1 + name_size;
  }
  if (*command == kCut) {
    // An unfinished line is closed first so that it belongs to this receipt. The open receipt then
    // starts empty again.
    open.bytes.append(*command);
    if (!line.isEmpty()) EndLine();
    receipts.append(open);
    open = Receipt();
    return n;
  }
  if (*command == kBarcode) {
    // The digits run up to a 00 byte. For example, with the header at i=0 and 13 digits, the
    // terminator sits at 16, so digits = mid(3, 13) and 17 bytes are used.
    const int end = data.indexOf('\0', i + n);
    if (end < 0) {
      if (left > n + kMaxBarcode) {  // no terminator: the printer would print the rest as bars
        // Only the header is used. The bytes after it are then read by later Steps as ordinary
        // text.
        open.bytes.append(data.mid(i, n));
        return n;
      }
      // Fewer than kMaxBarcode bytes follow the header without a terminator, so the bytes are held
      // for more.
      return 0;
    }
    const QByteArray digits = data.mid(i + n, end - i - n);
    open.bytes.append(data.mid(i, end + 1 - i));
    if (!line.isEmpty()) EndLine();
    open.ean13 << QString::fromLatin1(digits);
    open.lines << QStringLiteral("[EAN-13 %1]").arg(QString::fromLatin1(digits));
    return end + 1 - i;
  }
  // The download: header, size, ",C,", name, ",", then the file.
  const int size_at = i + n;
  // Every other command has returned above, so this is the download header. Its 4-byte size and
  // ",C," must both be present before anything is decided.
  if (left < n + 4 + 3) return 0;
  // The size is read big-endian, so 00 00 01 00 gives 256.
  const quint32 size = (quint32(At(data, size_at)) << 24) | (quint32(At(data, size_at + 1)) << 16) |
                       (quint32(At(data, size_at + 2)) << 8) | quint32(At(data, size_at + 3));
  if (data.mid(size_at + 4, 3) != ",C,") {
    open.bytes.append(data.mid(i, n));  // not a download after all: shown as received
    line.append(data.mid(i, n));
    return n;
  }
  const int name_at = size_at + 7;
  const int comma = data.indexOf(',', name_at);
  // Without the closing comma, a gap longer than kMaxName means only the header is used and the
  // rest is read as text. Otherwise the bytes are held.
  if (comma < 0) return left > n + 7 + kMaxName ? n : 0;
  Download d;
  d.header = data.mid(i, comma + 1 - i);
  d.name = QString::fromLatin1(data.mid(name_at, comma - name_at));
  d.declared_size = size;
  current_download = d;
  // Feed now copies the next download_left bytes as file data, not as commands.
  download_left = size;
  mode = MODE_DOWNLOAD_DATA;
  return comma + 1 - i;
}

QByteArray Kpm150hSimCore::Feed(const QByteArray& bytes) {
  // Bytes held back by an earlier call come first, so a command split across reads is parsed
  // whole.
  QByteArray data = held + bytes;
  held.clear();
  QByteArray answer;
  int i = 0;
  while (i < data.size()) {
    if (mode == MODE_DOWNLOAD_DATA) {
      // Only what is still owed is taken, which may be part of the file. For a 1000-byte file
      // arriving as 600 and 400 bytes, the first Feed leaves 400 owed.
      const int take = static_cast<int>(qMin<qint64>(download_left, data.size() - i));
      current_download.data.append(data.constData() + i, take);
      download_left -= static_cast<quint32>(take);
      i += take;
      if (download_left == 0) {
        downloads.append(current_download);
        // The file is always recorded and acknowledged. Only a name match with downloads accepted
        // makes the font present.
        if (accept_download && current_download.name == QLatin1String("tessel.ttf")) font_present = true;
        current_download = Download();
        mode = MODE_COMMANDS;
        answer.append(kAck);
      }
      continue;
    }
    const int used = Step(data, i, &answer);
    if (used == 0) {
      // The incomplete command is kept from i onwards and retried on the next Feed.
      held = data.mid(i);
      break;
    }
    i += used;
  }
  return answer;
}

QString Kpm150hSimCore::Render(const Receipt& receipt) {
  // Each receipt ends with a "[CUT]" marker line.
  return receipt.lines.join(QLatin1Char('\n')) + QStringLiteral("\n[CUT]\n");
}

// --- Kpm150hSimulator ---

Kpm150hSimulator::Kpm150hSimulator() = default;

Kpm150hSimulator::~Kpm150hSimulator() {
  // Stopping here happens while core, mutex and the handlers still exist. Member destructors run
  // before the base destructor, and Answer uses these members.
  Stop();
}

QByteArray Kpm150hSimulator::Answer(const QByteArray& received) {
  QList<Kpm150hSimCore::Receipt> completed;
  QList<Kpm150hSimCore::Download> downloaded;
  QByteArray answer;
  std::function<void(const Kpm150hSimCore::Receipt&)> on_receipt;
  std::function<void(const Kpm150hSimCore::Download&)> on_download;
  {
    std::lock_guard<std::mutex> lock(mutex);
    answer = Unshared(core.Feed(received));
    on_receipt = receipt_handler;
    on_download = download_handler;
    // Receipts are only taken when a handler is set. Without one, they stay in the core for
    // GetReceipts.
    if (on_receipt) completed = core.TakeReceipts();
    if (on_download && core.GetDownloadCount() > downloads_reported) {
      const QList<Kpm150hSimCore::Download> all = core.GetDownloads();
      for (int k = downloads_reported; k < all.size(); ++k) downloaded << all.at(k);
    }
    // This mark moves forward even without a handler, so downloads made before a handler is set
    // are never reported to it.
    downloads_reported = core.GetDownloadCount();
  }
  // Handlers run after the lock is released, so they can call this class's accessors without
  // locking the non-recursive mutex twice.
  for (const Kpm150hSimCore::Receipt& r : completed) on_receipt(r);
  if (on_download)
    for (const Kpm150hSimCore::Download& d : downloaded) on_download(d);
  return answer;
}

bool Kpm150hSimulator::IsFontPresent() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.IsFontPresent();
}

void Kpm150hSimulator::SetFontPresent(bool present) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetFontPresent(present);
}

void Kpm150hSimulator::SetAcceptDownload(bool accept) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetAcceptDownload(accept);
}

void Kpm150hSimulator::SetStatusBytes(const QByteArray& four_bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetStatusBytes(Unshared(four_bytes));
}

void Kpm150hSimulator::SetStatusMode(Kpm150hSimCore::StatusMode m, const QByteArray& fixed) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetStatusMode(m, Unshared(fixed));
}

int Kpm150hSimulator::GetStatusRequestCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetStatusRequestCount();
}

int Kpm150hSimulator::GetSelectRequestCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetSelectRequestCount();
}

QList<Kpm150hSimCore::Download> Kpm150hSimulator::GetDownloads() const {
  std::lock_guard<std::mutex> lock(mutex);
  QList<Kpm150hSimCore::Download> out;
  // Each field is copied deeply so the caller's list shares no data with the core.
  for (const Kpm150hSimCore::Download& d : core.GetDownloads())
    out.append(
        {Unshared(d.header), QString(d.name.constData(), d.name.size()), d.declared_size, Unshared(d.data)});
  return out;
}

int Kpm150hSimulator::GetDownloadCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetDownloadCount();
}

QList<Kpm150hSimCore::Receipt> Kpm150hSimulator::GetReceipts() const {
  std::lock_guard<std::mutex> lock(mutex);
  QList<Kpm150hSimCore::Receipt> out;
  for (const Kpm150hSimCore::Receipt& r : core.GetReceipts()) {
    Kpm150hSimCore::Receipt copy;
    copy.bytes = Unshared(r.bytes);
    for (const QString& s : r.lines) copy.lines << QString(s.constData(), s.size());
    for (const QString& s : r.ean13) copy.ean13 << QString(s.constData(), s.size());
    out.append(copy);
  }
  return out;
}

void Kpm150hSimulator::SetReceiptHandler(std::function<void(const Kpm150hSimCore::Receipt&)> handler) {
  std::lock_guard<std::mutex> lock(mutex);
  receipt_handler = std::move(handler);
}

void Kpm150hSimulator::SetDownloadHandler(std::function<void(const Kpm150hSimCore::Download&)> handler) {
  std::lock_guard<std::mutex> lock(mutex);
  download_handler = std::move(handler);
}

bool Kpm150hSimulator::WaitForReceipts(int n, int timeout_msec) const {
  // The condition goes through GetReceipts, which locks, so WaitFor may evaluate it from any
  // thread.
  return WaitFor([this, n] { return GetReceipts().size() >= n; }, timeout_msec);
}

bool Kpm150hSimulator::WaitForStatusRequests(int n, int timeout_msec) const {
  return WaitFor([this, n] { return GetStatusRequestCount() >= n; }, timeout_msec);
}

bool Kpm150hSimulator::WaitForSelectRequests(int n, int timeout_msec) const {
  return WaitFor([this, n] { return GetSelectRequestCount() >= n; }, timeout_msec);
}

Simulator* CreateKpm150hSimulator(const QStringList& options) {
  Kpm150hSimulator* sim = new Kpm150hSimulator;
  for (int i = 0; i < options.size(); ++i) {
    const QString& option = options.at(i);
    if (option == QLatin1String("--font-present")) {
      sim->SetFontPresent(true);
    } else if (option == QLatin1String("--refuse-font")) {
      sim->SetAcceptDownload(false);
    } else if (option == QLatin1String("--status") && i + 1 < options.size()) {
      sim->SetStatusBytes(QByteArray::fromHex(options.at(++i).toLatin1()));
    } else if (option == QLatin1String("--no-status")) {
      sim->SetStatusMode(Kpm150hSimCore::STATUS_SILENT);
    } else {
      std::fprintf(stderr, "ostrel-sim kpm150h: unknown option %s\n", qPrintable(option));
      // A bad option frees the simulator and returns null, which the caller treats as a usage
      // error.
      delete sim;
      return nullptr;
    }
  }
  // Each download and each cut receipt is written to stdout, and the output is flushed at once so
  // it appears while the simulator runs.
  sim->SetDownloadHandler([](const Kpm150hSimCore::Download& d) {
    std::printf("==== font download: %s, %u bytes declared, %d received ====\n", qPrintable(d.name),
                d.declared_size, d.data.size());
    std::fflush(stdout);
  });
  sim->SetReceiptHandler([](const Kpm150hSimCore::Receipt& receipt) {
    std::printf("==== receipt ====\n%s==== end ====\n", Kpm150hSimCore::Render(receipt).toUtf8().constData());
    std::fflush(stdout);
  });
  return sim;
}
