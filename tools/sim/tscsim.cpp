/*
 * Reads a TSC printer's line into labels and wraps that reader in a simulator that can be used
 * from several threads. Feed cuts the incoming bytes into command lines ended by a line feed, and
 * answers the three-byte status query wherever it appears. Command parses each line into the open
 * label, and PRINT appends a snapshot of that label to the printed list. TscSimulator guards the
 * core with its mutex, hands out deep copies, and passes each newly printed label to the handler
 * outside the lock. CreateTscSimulator builds a simulator from option strings.
 */
#include "tscsim.h"

#include <QRegularExpression>
#include <QTextCodec>

#include <cstdio>

namespace {

const QByteArray kStatusQuery("\x1B\x21\x3F", 3);

// Building from the pointer and size copies the bytes into a new buffer, so the result shares no
// implicitly shared data with the core's buffers.
QByteArray Unshared(const QByteArray& bytes) {
  return QByteArray(bytes.constData(), bytes.size());
}

QString Copy(const QString& s) {
  return QString(s.constData(), s.size());
}

// The integers are copied by assignment; every string is rebuilt, so a copy handed out of the lock
// shares no buffer with the core's labels.
TscSimCore::Label CopyLabel(const TscSimCore::Label& l) {
  TscSimCore::Label c = l;
  c.text = Unshared(l.text);
  c.barcodes.clear();
  for (const TscSimCore::Barcode& b : l.barcodes)
    c.barcodes.append({b.x, b.y, Copy(b.type), Copy(b.fields), Copy(b.content)});
  c.texts.clear();
  for (const TscSimCore::Text& t : l.texts) c.texts.append({t.x, t.y, Copy(t.fields), Copy(t.content)});
  c.unknown.clear();
  for (const QString& u : l.unknown) c.unknown << Copy(u);
  return c;
}

}  // namespace

// Commas split fields only outside quotes, and the quote marks are dropped. Example: `10,
// 20,"A,B"` gives "10", "20", "A,B". Quoted and unquoted parts of one field run together, so
// `x"y"` gives "xy".
QStringList TscSimCore::SplitArguments(const QString& arguments) {
  QStringList fields;
  QString field;
  bool quoted = false;
  for (int i = 0; i < arguments.size(); ++i) {
    const QChar c = arguments.at(i);
    if (quoted) {
      if (c == QLatin1Char('"')) {
        quoted = false;
      } else if (c == QLatin1Char('\\') && i + 1 < arguments.size() &&
                 arguments.at(i + 1) == QLatin1Char('[')) {
        // \[X]: an escaped character inside a string.
        const int close = arguments.indexOf(QLatin1Char(']'), i + 2);
        // With no closing bracket the backslash is kept as a plain character, and the "[" is read
        // on the next turn.
        if (close < 0) {
          field += c;
          continue;
        }
        const QString code = arguments.mid(i + 2, close - i - 2);
        // Any code other than these three keeps the whole escape as it is; for example `\[Q]`
        // stays four characters.
        if (code == QLatin1String("\""))
          field += QLatin1Char('"');
        else if (code == QLatin1String("R"))
          field += QLatin1Char('\r');
        else if (code == QLatin1String("L"))
          field += QLatin1Char('\n');
        else
          field += arguments.mid(i, close - i + 1);
        // This lands on the closing bracket; the loop's ++i then moves past it.
        i = close;
      } else {
        field += c;
      }
    } else if (c == QLatin1Char('"')) {
      quoted = true;
    } else if (c == QLatin1Char(',')) {
      fields << field.trimmed();
      field.clear();
    } else {
      field += c;
    }
  }
  // A quote left open at the end keeps its trailing spaces.
  fields << (quoted ? field : field.trimmed());
  return fields;
}

void TscSimCore::Command(const QByteArray& raw) {
  QByteArray bytes = raw;
  if (bytes.endsWith('\r')) bytes.chop(1);
  // After CODEPAGE 1251 the printer reads its strings in that code page.
  static QTextCodec* cp1251 = QTextCodec::codecForName("Windows-1251");
  // Windows-1251 is used only when the open label's CODEPAGE is 1251 and the codec exists;
  // otherwise the line is read as UTF-8.
  const QString line = open.codepage == 1251 && cp1251 ? cp1251->toUnicode(bytes) : QString::fromUtf8(bytes);
  const int space = line.indexOf(QLatin1Char(' '));
  // The name is uppercased, so "cls" matches as well. The arguments are everything after the first
  // space.
  const QString name = (space < 0 ? line : line.left(space)).toUpper();
  const QString args = space < 0 ? QString() : line.mid(space + 1);
  if (name.isEmpty()) return;
  if (name == QLatin1String("CLS")) {
    // A new image: the layout settings stay, the drawn objects go.
    const Label old = open;
    open = Label();
    open.size_w = old.size_w;
    open.size_h = old.size_h;
    open.direction = old.direction;
    open.codepage = old.codepage;
  }
  // Every non-empty line goes into the label's TSPL text, including commands that fail. Because
  // CLS has already reset the label, CLS becomes the first line of the new text.
  open.text += bytes + '\n';
  if (name == QLatin1String("CLS")) return;
  if (name == QLatin1String("SIZE")) {
    // Both values must carry "mm", for example "40 mm, 30 mm" gives 40 and 30. Any other form
    // falls through to unknown.
    static const QRegularExpression re(QStringLiteral("^\\s*(\\d+)\\s*mm\\s*,\\s*(\\d+)\\s*mm\\s*$"));
    const QRegularExpressionMatch m = re.match(args);
    if (m.hasMatch()) {
      open.size_w = m.captured(1).toInt();
      open.size_h = m.captured(2).toInt();
      return;
    }
  } else if (name == QLatin1String("DIRECTION")) {
    bool ok = false;
    const int d = args.trimmed().toInt(&ok);
    if (ok) {
      open.direction = d;
      return;
    }
  } else if (name == QLatin1String("CODEPAGE")) {
    bool ok = false;
    const int page = args.trimmed().toInt(&ok);
    if (ok) {
      open.codepage = page;
      return;
    }
  } else if (name == QLatin1String("TEXT")) {
    const QStringList f = SplitArguments(args);
    bool x_ok = false, y_ok = false;
    // TEXT needs exactly seven fields: x, y, four settings joined back with commas, and the
    // content last.
    if (f.size() == 7) {
      Text t;
      t.x = f.at(0).toInt(&x_ok);
      t.y = f.at(1).toInt(&y_ok);
      t.fields = f.mid(2, 4).join(QLatin1Char(','));
      t.content = f.at(6);
      if (x_ok && y_ok) {
        open.texts.append(t);
        return;
      }
    }
  } else if (name == QLatin1String("BARCODE")) {
    const QStringList f = SplitArguments(args);
    bool x_ok = false, y_ok = false;
    if (f.size() == 9) {
      Barcode b;
      b.x = f.at(0).toInt(&x_ok);
      b.y = f.at(1).toInt(&y_ok);
      b.type = f.at(2);
      b.fields = f.mid(3, 5).join(QLatin1Char(','));
      b.content = f.at(8);
      if (x_ok && y_ok) {
        open.barcodes.append(b);
        return;
      }
    }
  } else if (name == QLatin1String("PRINT")) {
    bool ok = false;
    // Only the first comma-separated value counts, so "1,1" gives one copy.
    const int copies = args.trimmed().section(QLatin1Char(','), 0, 0).toInt(&ok);
    if (ok) {
      Label printed = open;
      printed.copies = copies;
      labels.append(printed);
      // Only the text is cleared; the drawn objects stay, so a second PRINT without CLS prints
      // them again.
      open.text.clear();
      return;
    }
  }
  // Unknown names and known commands with bad arguments are both recorded here, as their decoded
  // line.
  open.unknown << line;
}

QByteArray TscSimCore::Feed(const QByteArray& bytes) {
  QByteArray answer;
  for (int i = 0; i < bytes.size(); ++i) {
    pending.append(bytes.at(i));
    // The status query is not a text command: it may come at any point, no line feed after it.
    if (pending.endsWith(kStatusQuery)) {
      pending.chop(kStatusQuery.size());
      ++status_requests;
      if (!status_silent) answer.append(static_cast<char>(status_byte));
      continue;
    }
    // A CR before the LF is removed later by Command. A last line without an LF waits in pending
    // for the next Feed.
    if (bytes.at(i) == '\n') {
      pending.chop(1);
      Command(pending);
      pending.clear();
    }
  }
  return answer;
}

QList<TscSimCore::Label> TscSimCore::TakeLabels() {
  QList<Label> out;
  // Swapping leaves the core's printed list empty.
  out.swap(labels);
  return out;
}

// For a 40 by 30 label printed once, the first line reads "label 40 x 30 mm, 1 copy".
QString TscSimCore::Render(const Label& label) {
  QString out = QStringLiteral("label");
  if (label.size_w >= 0)
    out += QStringLiteral(" %1 x %2 mm").arg(label.size_w).arg(label.size_h);
  else
    out += QStringLiteral(" (size not set)");
  out += QStringLiteral(", %1 cop%2\n").arg(label.copies).arg(QLatin1String(label.copies == 1 ? "y" : "ies"));
  for (const Barcode& b : label.barcodes)
    out += QStringLiteral("  barcode %1 at (%2,%3) [%4]: %5\n")
               .arg(b.type)
               .arg(b.x)
               .arg(b.y)
               .arg(b.fields, b.content);
  for (const Text& t : label.texts)
    out += QStringLiteral("  text at (%1,%2) [%3]: %4\n").arg(t.x).arg(t.y).arg(t.fields, t.content);
  if (label.barcodes.isEmpty() && label.texts.isEmpty()) out += QStringLiteral("  (blank)\n");
  for (const QString& u : label.unknown) out += QStringLiteral("  unknown command: %1\n").arg(u);
  return out;
}

// --- TscSimulator ---

TscSimulator::TscSimulator() = default;

TscSimulator::~TscSimulator() {
  Stop();
}

// Only labels from labels_reported onward are new. They are copied under the lock, and the handler
// is called after the lock is released, so a handler that calls this object's accessors does not
// lock the non-recursive mutex a second time.
QByteArray TscSimulator::Answer(const QByteArray& received) {
  QList<TscSimCore::Label> printed;
  QByteArray answer;
  std::function<void(const TscSimCore::Label&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex);
    answer = Unshared(core.Feed(received));
    handler = label_handler;
    const QList<TscSimCore::Label> all = core.GetLabels();
    for (int k = labels_reported; k < all.size(); ++k) printed << CopyLabel(all.at(k));
    labels_reported = all.size();
  }
  if (handler)
    for (const TscSimCore::Label& l : printed) handler(l);
  return answer;
}

void TscSimulator::SetStatus(unsigned char status) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetStatus(status);
}

void TscSimulator::SetStatusSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex);
  core.SetStatusSilent(silent);
}

int TscSimulator::GetStatusRequestCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.GetStatusRequestCount();
}

QList<TscSimCore::Label> TscSimulator::GetLabels() const {
  std::lock_guard<std::mutex> lock(mutex);
  QList<TscSimCore::Label> out;
  for (const TscSimCore::Label& l : core.GetLabels()) out << CopyLabel(l);
  return out;
}

void TscSimulator::SetLabelHandler(std::function<void(const TscSimCore::Label&)> handler) {
  std::lock_guard<std::mutex> lock(mutex);
  label_handler = std::move(handler);
}

// Each check copies every label under the lock just to count them.
bool TscSimulator::WaitForLabels(int n, int timeout_msec) const {
  return WaitFor([this, n] { return GetLabels().size() >= n; }, timeout_msec);
}

bool TscSimulator::WaitForStatusRequests(int n, int timeout_msec) const {
  return WaitFor([this, n] { return GetStatusRequestCount() >= n; }, timeout_msec);
}

Simulator* CreateTscSimulator(const QStringList& options) {
  TscSimulator* sim = new TscSimulator;
  for (int i = 0; i < options.size(); ++i) {
    const QString& option = options.at(i);
    bool ok = true;
    if (option == QLatin1String("--status") && i + 1 < options.size()) {
      // The value is read as hex, so "--status 20" gives 0x20; anything above FF is rejected.
      const uint status = options.at(++i).toUInt(&ok, 16);
      ok = ok && status <= 0xFF;
      if (ok) sim->SetStatus(static_cast<unsigned char>(status));
    } else if (option == QLatin1String("--no-status")) {
      sim->SetStatusSilent(true);
    } else {
      // An unknown option, or --status without a value, ends up here; the simulator is deleted and
      // null is returned.
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "ostrel-sim tsc: bad option %s\n", qPrintable(option));
      delete sim;
      return nullptr;
    }
  }
  // Each label is printed between marker lines and flushed at once, so a reader sees it as soon as
  // it is printed.
  sim->SetLabelHandler([](const TscSimCore::Label& label) {
    std::printf("==== %s==== end ====\n", TscSimCore::Render(label).toUtf8().constData());
    std::fflush(stdout);
  });
  return sim;
}
