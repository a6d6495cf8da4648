/*
 * Simulates the printer's side of a receipt printer's serial line. PrinterSimCore scans incoming
 * bytes against a command table built per model, answers probe and status requests, and splits
 * everything else into printed bytes and receipts. A receipt is closed by a cut command or by the
 * partial-cut separator. PrinterSimulator wraps one core behind a mutex, counts the bytes taken
 * for an optional one-shot pause, and passes completed receipts to a handler outside the lock.
 * Render turns printed bytes back into readable text with command tags.
 */
#include "printersim.h"

#include <QTextCodec>
#include <QThread>

#include <cstdio>

const char* const PrinterSimCore::kParticialCutText = "\n----------------------\n\n";

namespace {

QByteArray Bytes(std::initializer_list<int> bytes) {
  QByteArray out;
  for (int b : bytes) out.append(static_cast<char>(b));
  return out;
}

struct KindName {
  const char* kind;
  PrinterSimCore::Model model;
};

// ModelFromKind and Kinds both walk this table, so Kinds lists the kinds in this order.
const KindName kKindNames[] = {
    {"vkp80", PrinterSimCore::MODEL_VKP80},
    {"tg240", PrinterSimCore::MODEL_TG2480H},
    {"tup900", PrinterSimCore::MODEL_TUP900},
    {"ppu700", PrinterSimCore::MODEL_PPU700},
};

}  // namespace

PrinterSimCore::PrinterSimCore(Model printer_model)
    : model(printer_model),
      commands(Commands(printer_model)),
      status_bytes(DefaultStatusBytes(printer_model)),
      probe_answer(DefaultProbeAnswer(printer_model)) {}

// The comparison is exact and case-sensitive. *out is left untouched when no kind matches.
bool PrinterSimCore::ModelFromKind(const QString& kind, Model* out) {
  for (const KindName& k : kKindNames) {
    if (kind == QLatin1String(k.kind)) {
      *out = k.model;
      return true;
    }
  }
  return false;
}

QStringList PrinterSimCore::Kinds() {
  QStringList kinds;
  for (const KindName& k : kKindNames) kinds << QString::fromLatin1(k.kind);
  return kinds;
}

QByteArray PrinterSimCore::DefaultStatusBytes(Model m) {
  switch (m) {
    case MODEL_VKP80:
    case MODEL_TG2480H:
      return Bytes({0x10, 0x0F, 0x00, 0x00, 0x00, 0x00});
    case MODEL_TUP900:
      return Bytes({0x00, 0x00});
    case MODEL_PPU700:
      return Bytes({0x12, 0x12, 0x12, 0x12, 0x12, 0x12});
  }
  return QByteArray();
}

QByteArray PrinterSimCore::DefaultProbeAnswer(Model m) {
  switch (m) {
    case MODEL_VKP80:
      return Bytes({0x5D});
    case MODEL_TG2480H:
      return Bytes({0xA8});
    case MODEL_TUP900:
      return Bytes({0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    case MODEL_PPU700:
      return Bytes({0x75});
  }
  return QByteArray();
}

// Entries may share a prefix, as the Citizen's 1B 40 and 1B 40 1B 74 07 do, and Match resolves
// this by taking the longest complete one. Tags are what Render writes in place of a command.
// Probe and status entries have empty tags because Render skips them.
QList<PrinterSimCore::Command> PrinterSimCore::Commands(Model m) {
  QList<Command> c;
  auto add = [&c](QByteArray bytes, CommandKind kind, const char* tag, int status_index = 0) {
    c.append(Command{bytes, kind, QString::fromLatin1(tag), status_index});
  };
  if (m == MODEL_TUP900) {
    add(Bytes({0x1B, 0x06, 0x01}), CMD_PROBE, "");
    add(Bytes({0x04, 0x05}), CMD_STATUS, "");
    add(Bytes({0x1B, 0x1D, 0x74, 0x0A, 0x1B, 0x16, 0x31, 0x14}), CMD_PRINT, "[INIT]");
    add(Bytes({0x1B, 0x1D, 0x74, 0x0A}), CMD_PRINT, "[CODEPAGE 866]");
    add(Bytes({0x1B, 0x16, 0x31, 0x14}), CMD_PRINT, "[SETUP]");
    add(Bytes({0x0A, 0x1B, 0x64, 0x01}), CMD_CUT, "\n[CUT]\n");
    add(Bytes({0x0E}), CMD_PRINT, "[WIDE ON]");
    add(Bytes({0x14}), CMD_PRINT, "[WIDE OFF]");
    add(Bytes({0x1B, 0x45}), CMD_PRINT, "[BOLD ON]");
    add(Bytes({0x1B, 0x46}), CMD_PRINT, "[BOLD OFF]");
    add(Bytes({0x1B, 0x2D, 0x01}), CMD_PRINT, "[UNDERLINE ON]");
    add(Bytes({0x1B, 0x2D, 0x00}), CMD_PRINT, "[UNDERLINE OFF]");
    add(Bytes({0x1B, 0x1D, 0x61, 0x00}), CMD_PRINT, "[LEFT]");
    add(Bytes({0x1B, 0x1D, 0x61, 0x01}), CMD_PRINT, "[CENTER]");
    add(Bytes({0x1B, 0x1D, 0x61, 0x02}), CMD_PRINT, "[RIGHT]");
    return c;
  }
  // The ESC/POS family.
  add(Bytes({0x1D, 0x49, 0x01}), CMD_PROBE, "");
  add(Bytes({0x1B, 0x40}), CMD_PRINT, "[INIT]");
  add(Bytes({0x1B, 0x45, 0x01}), CMD_PRINT, "[BOLD ON]");
  add(Bytes({0x1B, 0x45, 0x00}), CMD_PRINT, "[BOLD OFF]");
  add(Bytes({0x1B, 0x2D, 0x01}), CMD_PRINT, "[UNDERLINE ON]");
  add(Bytes({0x1B, 0x2D, 0x00}), CMD_PRINT, "[UNDERLINE OFF]");
  add(Bytes({0x1B, 0x61, 0x00}), CMD_PRINT, "[LEFT]");
  add(Bytes({0x1B, 0x61, 0x01}), CMD_PRINT, "[CENTER]");
  add(Bytes({0x1B, 0x61, 0x02}), CMD_PRINT, "[RIGHT]");
  switch (m) {
    case MODEL_VKP80:
      add(Bytes({0x1B, 0x52, 0x03}), CMD_PRINT, "[INIT]");
      add(Bytes({0x0A, 0x0C}), CMD_CUT, "\n[CUT]\n");
      add(Bytes({0x10, 0x04, 0x14}), CMD_STATUS, "");
      break;
    case MODEL_TG2480H:
      add(Bytes({0x1B, 0x69}), CMD_CUT, "[CUT]\n");
      add(Bytes({0x10, 0x04, 0x14}), CMD_STATUS, "");
      break;
    case MODEL_PPU700:
      add(Bytes({0x1B, 0x40, 0x1B, 0x74, 0x07}), CMD_PRINT, "[INIT]");
      add(Bytes({0x1B, 0x74, 0x07}), CMD_PRINT, "[CODEPAGE 866]");
      add(Bytes({0x0A, 0x1B, 0x6D}), CMD_CUT, "\n[CUT]\n");
      add(Bytes({0x1B, 0x47, 0x01}), CMD_PRINT, "[WIDE ON]");
      add(Bytes({0x1B, 0x47, 0x00}), CMD_PRINT, "[WIDE OFF]");
      add(Bytes({0x1B, 0x56, 0x01}), CMD_PRINT, "[ROTATE ON]");
      add(Bytes({0x1B, 0x56, 0x00}), CMD_PRINT, "[ROTATE OFF]");
      add(Bytes({0x1B, 0x7B, 0x01}), CMD_PRINT, "[INVERT ON]");
      add(Bytes({0x1B, 0x7B, 0x00}), CMD_PRINT, "[INVERT OFF]");
      // Adds the requests 10 04 01 to 10 04 06, each with status_index n - 1, so the request
      // ending in 03 reads status byte 2.
      for (int n = 1; n <= 6; ++n) add(Bytes({0x10, 0x04, n}), CMD_STATUS, "", n - 1);
      break;
    case MODEL_TUP900:
      break;
  }
  return c;
}

// Returns the longest command the data starts with, or null. maybe_longer is set when a command is
// longer than the remaining data but matches all of it. Example for the Citizen: data 1B 40 yields
// [INIT] (2 bytes) with maybe_longer true, because 1B 40 1B 74 07 is still possible.
const PrinterSimCore::Command* PrinterSimCore::Match(const QList<Command>& list, const char* data, int size,
                                                     bool* maybe_longer) {
  *maybe_longer = false;
  const Command* best = nullptr;
  for (const Command& c : list) {
    const int n = c.bytes.size();
    if (n <= size) {
      if (memcmp(c.bytes.constData(), data, n) == 0 && (!best || n > best->bytes.size())) best = &c;
    } else if (memcmp(c.bytes.constData(), data, size) == 0) {
      *maybe_longer = true;
    }
  }
  return best;
}

// Pads with zero bytes when index lies past the end: index 7 on 6 bytes appends 2 zeros first. A
// negative index is ignored.
void PrinterSimCore::SetStatusBit(int index, unsigned char mask, bool on) {
  if (index < 0) return;
  if (status_bytes.size() <= index) status_bytes.append(index + 1 - status_bytes.size(), '\0');
  unsigned char b = static_cast<unsigned char>(status_bytes.at(index));
  b = on ? (b | mask) : (b & ~mask);
  status_bytes[index] = static_cast<char>(b);
}

void PrinterSimCore::SetStatusMode(StatusMode mode, const QByteArray& fixed) {
  status_mode = mode;
  fixed_status = fixed;
}

// The swap leaves the core's list empty, so each receipt is taken only once.
QList<PrinterSimCore::Receipt> PrinterSimCore::TakeReceipts() {
  QList<Receipt> out;
  out.swap(receipts);
  return out;
}

// Fixed mode answers only requests with status_index 0, so the Citizen's requests 2 to 6 go
// unanswered. Normal mode gives the Citizen the single byte its request selects, which is empty
// when the index is past the end. Every other model gets all the status bytes.
QByteArray PrinterSimCore::StatusAnswer(const Command& command) const {
  switch (status_mode) {
    case STATUS_SILENT:
      return QByteArray();
    case STATUS_FIXED:
      return command.status_index == 0 ? fixed_status : QByteArray();
    case STATUS_NORMAL:
      break;
  }
  if (model == MODEL_PPU700) return status_bytes.mid(command.status_index, 1);
  return status_bytes;
}

// With cut, the open receipt becomes a receipt even if it is empty. Without cut, each separator
// found closes a receipt that ends with that separator, and whatever follows it stays open.
void PrinterSimCore::Print(const char* data, int size, bool cut) {
  if (size <= 0 && !cut) return;
  printed.append(data, size);
  const int old_size = open_receipt.size();
  open_receipt.append(data, size);
  if (cut) {
    receipts.append(Receipt{open_receipt, true});
    open_receipt.clear();
    return;
  }
  // A partial-cut job ends with the dashed separator instead of a cut command.
  const QByteArray separator(kParticialCutText);
  // A separator may straddle the previous call's bytes and these. With 100 bytes open and a
  // separator of s bytes, the search starts at 101 - s, which is the earliest start of a separator
  // that ends inside the new bytes.
  int from = qMax(0, old_size - separator.size() + 1);
  for (;;) {
    const int at = open_receipt.indexOf(separator, from);
    if (at < 0) break;
    const int end = at + separator.size();
    receipts.append(Receipt{open_receipt.left(end), false});
    open_receipt.remove(0, end);
    // Any further separator can only lie in what remains after the removal, so the search restarts
    // at the front.
    from = 0;
  }
}

// Held bytes from the last call come first, so a command split across two reads is still
// recognised. Each text run is printed whole when a command or the end of the data ends it, which
// keeps text and commands in line order.
QByteArray PrinterSimCore::Feed(const QByteArray& bytes) {
  const QByteArray data = held + bytes;
  held.clear();
  const char* p = data.constData();
  const int n = data.size();
  QByteArray answer;
  int text_start = 0;
  int i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    // Text bytes (the bulk of a receipt) skip the command table: every command starts below 20.
    if (c >= 0x20) {
      ++i;
      continue;
    }
    bool maybe_longer = false;
    const Command* command = Match(commands, p + i, n - i, &maybe_longer);
    // The rest of the data could be the start of a longer command, so all of it waits for the next
    // call, even when a shorter command already matches. The text before it is still printed
    // below.
    if (maybe_longer) {
      held = data.mid(i);
      break;
    }
    // A control byte that starts no command stays in the text run and is printed with it.
    if (!command) {
      ++i;
      continue;
    }
    // The text goes in before the command, so a cut closes the receipt after that text.
    Print(p + text_start, i - text_start, false);
    switch (command->kind) {
      case CMD_PROBE:
        ++probe_requests;
        answer.append(probe_answer.constData(), probe_answer.size());  // a copy, never shared
        break;
      case CMD_STATUS:
        ++status_requests;
        {
          const QByteArray status = StatusAnswer(*command);
          answer.append(status.constData(), status.size());
        }
        break;
      case CMD_CUT:
        Print(command->bytes.constData(), command->bytes.size(), true);
        break;
      case CMD_PRINT:
        Print(command->bytes.constData(), command->bytes.size(), false);
        break;
    }
    i += command->bytes.size();
    text_start = i;
  }
  // If nothing was held, i equals n here, and the last run is printed. An empty run returns early
  // in Print.
  Print(p + text_start, i - text_start, false);
  return answer;
}

// Renders bytes in isolation, so a command cut off at the end shows as text. Probe and status
// requests, and control bytes that start no command, stay in the text. The text is decoded as
// CP866, or Latin-1 without the codec. Newlines and tabs are kept, carriage returns are dropped,
// and other control characters become upper-case hex tags, so byte 1B becomes [1B].
QString PrinterSimCore::Render(Model m, const QByteArray& bytes) {
  const QList<Command> list = Commands(m);
  static QTextCodec* const codec = QTextCodec::codecForName("IBM866");  // a lookup walks every alias
  const char* p = bytes.constData();
  const int n = bytes.size();
  QString out;
  int text_start = 0;
  auto flush_text = [&](int end) {
    if (end <= text_start) return;
    const QByteArray text = QByteArray(p + text_start, end - text_start);
    for (QChar ch : codec ? codec->toUnicode(text) : QString::fromLatin1(text)) {
      if (ch == QLatin1Char('\n') || ch == QLatin1Char('\t') || ch.unicode() >= 0x20)
        out += ch;
      else if (ch != QLatin1Char('\r'))
        out += QStringLiteral("[%1]").arg(ch.unicode(), 2, 16, QLatin1Char('0')).toUpper();
    }
  };
  int i = 0;
  while (i < n) {
    bool maybe_longer = false;
    const Command* command = Match(list, p + i, n - i, &maybe_longer);
    if (!command || command->kind == CMD_PROBE || command->kind == CMD_STATUS) {
      ++i;
      continue;
    }
    flush_text(i);
    out += command->tag;
    i += command->bytes.size();
    text_start = i;
  }
  flush_text(n);
  return out;
}

// --- PrinterSimulator ---

namespace {

// Byte arrays handed to another thread are deep copies: the simulator's thread keeps appending
// to its own, and a shared copy would make that append race with the reader's release.
QByteArray Unshared(const QByteArray& bytes) {
  return QByteArray(bytes.constData(), bytes.size());
}

}  // namespace

PrinterSimulator::PrinterSimulator(PrinterSimCore::Model model) : core(model) {}

PrinterSimulator::~PrinterSimulator() {
  Stop();
}

// Runs on the simulator's thread for each chunk read. Only the feeding happens under the lock. The
// handler and the pause run after it, so the handler and other threads can call the locked
// accessors in the meantime. While a handler is set, completed receipts are taken out of the core,
// so GetReceipts and WaitForReceipts no longer count them.
QByteArray PrinterSimulator::Answer(const QByteArray& received) {
  QList<PrinterSimCore::Receipt> completed;
  QByteArray answer;
  std::function<void(const PrinterSimCore::Receipt&)> handler;
  int pause = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    taken += received.size();
    // The pause fires once, on the chunk that brings the total to pause_at. It comes after that
    // chunk is fed and delays its answer.
    if (pause_at >= 0 && taken >= pause_at) {
      pause = pause_msec;
      pause_at = -1;
    }
    answer = core.Feed(received);
    handler = receipt_handler;
    if (handler) completed = core.TakeReceipts();
  }
  for (const PrinterSimCore::Receipt& r : completed) handler(r);
  if (pause > 0) QThread::msleep(static_cast<unsigned long>(pause));
  return Unshared(answer);
}

// The target counts from the bytes taken so far: with 100 taken, PauseAfter(50, ms) pauses on the
// chunk that reaches 150 or more. A later call replaces a pending pause.
void PrinterSimulator::PauseAfter(int after_bytes, int msec) {
  std::lock_guard<std::mutex> lock(mutex);
  pause_at = taken + after_bytes;
  pause_msec = msec;
}

PrinterSimCore::Model PrinterSimulator::GetModel() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetModel();
}

void PrinterSimulator::SetStatusBytes(const QByteArray& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetStatusBytes(Unshared(bytes));
}

QByteArray PrinterSimulator::GetStatusBytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return Unshared(core.GetStatusBytes());
}

void PrinterSimulator::SetStatusBit(int index, unsigned char mask, bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetStatusBit(index, mask, on);
}

void PrinterSimulator::SetStatusMode(PrinterSimCore::StatusMode mode, const QByteArray& fixed) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetStatusMode(mode, Unshared(fixed));
}

void PrinterSimulator::SetProbeAnswer(const QByteArray& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetProbeAnswer(Unshared(bytes));
}

int PrinterSimulator::GetStatusRequestCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetStatusRequestCount();
}

int PrinterSimulator::GetProbeRequestCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetProbeRequestCount();
}

QByteArray PrinterSimulator::GetPrinted() const {
  std::lock_guard<std::mutex> lock(mutex);
  return Unshared(core.GetPrinted());
}

QList<PrinterSimCore::Receipt> PrinterSimulator::GetReceipts() const {
  std::lock_guard<std::mutex> lock(mutex);
  QList<PrinterSimCore::Receipt> receipts;
  for (const PrinterSimCore::Receipt& r : core.GetReceipts()) receipts.append({Unshared(r.bytes), r.cut});
  return receipts;
}

QByteArray PrinterSimulator::GetOpenReceipt() const {
  std::lock_guard<std::mutex> lock(mutex);
  return Unshared(core.GetOpenReceipt());
}

void PrinterSimulator::SetReceiptHandler(std::function<void(const PrinterSimCore::Receipt&)> handler) {
  std::lock_guard<std::mutex> lock(mutex);
  receipt_handler = std::move(handler);
}

bool PrinterSimulator::WaitForReceipts(int n, int timeout_msec) const {
  return WaitFor([this, n] { return GetReceipts().size() >= n; }, timeout_msec);
}

bool PrinterSimulator::WaitForStatusRequests(int n, int timeout_msec) const {
  return WaitFor([this, n] { return GetStatusRequestCount() >= n; }, timeout_msec);
}

// Options are read left to right. --status and --probe take the next word as hex bytes. An option
// missing its value, like an unknown one, prints an error, deletes the simulator and returns null.
Simulator* CreatePrinterSimulator(const QString& kind, const QStringList& options) {
  PrinterSimCore::Model model;
  if (!PrinterSimCore::ModelFromKind(kind, &model)) return nullptr;
  PrinterSimulator* sim = new PrinterSimulator(model);
  for (int i = 0; i < options.size(); ++i) {
    const QString& option = options.at(i);
    const bool has_value = i + 1 < options.size();
    if (option == QLatin1String("--status") && has_value) {
      sim->SetStatusBytes(QByteArray::fromHex(options.at(++i).toLatin1()));
    } else if (option == QLatin1String("--probe") && has_value) {
      sim->SetProbeAnswer(QByteArray::fromHex(options.at(++i).toLatin1()));
    } else if (option == QLatin1String("--no-status")) {
      sim->SetStatusMode(PrinterSimCore::STATUS_SILENT);
    } else {
      std::fprintf(stderr, "ostrel-sim %s: unknown option %s\n", qPrintable(kind), qPrintable(option));
      delete sim;
      return nullptr;
    }
  }
  // Captures the model by value. A newline is added when the rendered text lacks one, so the end
  // marker starts its own line.
  sim->SetReceiptHandler([model](const PrinterSimCore::Receipt& receipt) {
    const QString text = PrinterSimCore::Render(model, receipt.bytes);
    std::printf("==== receipt (%s) ====\n%s%s", receipt.cut ? "cut" : "partial cut",
                text.toUtf8().constData(), text.endsWith(QLatin1Char('\n')) ? "" : "\n");
    std::printf("==== end ====\n");
    std::fflush(stdout);
  });
  return sim;
}
