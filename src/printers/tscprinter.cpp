#include "tscprinter.h"

#include <QElapsedTimer>
#include <QTextCodec>

#include <climits>

namespace {

// --- the printer's protocol as data ---

const QByteArray kStatusQuery("\x1B\x21\x3F", 3);

// Status byte -> errors. Values not listed (00, 06, 07, 0E and above: ready, paused, printing)
// mean no fault.
struct StatusRow {
  unsigned char status;
  const char* errors[3];  // unused places are null
};
const StatusRow kStatusTable[] = {
    {0x01, {"error_head_up"}},
    {0x02, {"error_paper_jam"}},
    {0x03, {"error_head_up", "error_paper_jam"}},
    {0x04, {"error_paper_end"}},
    {0x05, {"error_head_up", "error_paper_end"}},
    {0x08, {"error_out_of_ribbon"}},
    {0x09, {"error_out_of_ribbon", "error_head_up"}},
    {0x0A, {"error_out_of_ribbon", "error_paper_jam"}},
    {0x0B, {"error_out_of_ribbon", "error_paper_jam", "error_head_up"}},
    {0x0C, {"error_out_of_ribbon", "error_paper_end"}},
    {0x0D, {"error_out_of_ribbon", "error_paper_end", "error_head_up"}},
};

// Label commands. Numbers are decimal; every command ends with a line feed.
const char* const kClear = "CLS\n";
const char* const kDirection = "DIRECTION 0\n";
const char* const kPrint = "PRINT 1\n";
QByteArray SizeCommand(unsigned int w, unsigned int h) {
  return "SIZE " + QByteArray::number(w) + " mm, " + QByteArray::number(h) + " mm\n";
}
// Code 128, 160 dots high, no human-readable line, rotated 90 degrees, narrow and wide bar 4.
const unsigned int kBarcodeBaseX = 160;
QByteArray BarcodeCommand(unsigned int x, unsigned int y, const QByteArray& code) {
  return "BARCODE " + QByteArray::number(x) + "," + QByteArray::number(y) + ",\"128\",160,0,90,4,4,\"" +
         code + "\"\n";
}

const QString kBar128 = QStringLiteral("||bar128:");
// Receipt markup ("||" at the line start) that a label does not print as text.
const QString kMarkup = QStringLiteral("||");

// Text lines (a product's name, its price) stand beside the barcode, rotated as it is: font "3"
// (16 x 24 dots), one line every 32 dots to the right of it, in the Windows code page 1251.
const char* const kCodePage = "CODEPAGE 1251\n";
const unsigned int kTextLinePitch = 32;
QByteArray TextCommand(unsigned int x, unsigned int y, const QByteArray& text) {
  return "TEXT " + QByteArray::number(x) + "," + QByteArray::number(y) + ",\"3\",90,1,1,\"" + text + "\"\n";
}

// A text line as a TSPL string in code page 1251: characters it lacks become "?", control
// characters a blank, the double quote its escape.
QByteArray QuoteText(const QString& line) {
  static QTextCodec* codec = QTextCodec::codecForName("Windows-1251");
  QByteArray out;
  for (QChar c : line) {
    if (c == QLatin1Char('"')) {
      out.append("\\[\"]");
    } else if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
      out.append(' ');
    } else if (c.unicode() < 0x80 || !codec) {
      out.append(c.unicode() < 0x80 ? static_cast<char>(c.unicode()) : '?');
    } else {
      QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
      const QByteArray b = codec->fromUnicode(&c, 1, &state);
      out.append(b.size() == 1 && b.at(0) != '\0' && state.invalidChars == 0 ? b.at(0) : '?');
    }
  }
  return out;
}

// A barcode's content as a TSPL string: printable ASCII only (what Code 128 encodes), the double
// quote written as the language's escape \["] so that it cannot end the string early. False for
// content the barcode cannot carry.
bool QuoteBarcode(const QString& code, QByteArray* out) {
  out->clear();
  for (QChar c : code) {
    const ushort u = c.unicode();
    if (u < 0x20 || u > 0x7E) return false;
    if (u == '"')
      out->append("\\[\"]");
    else
      out->append(static_cast<char>(u));
  }
  return true;
}

}  // namespace

TSCPrinter::TSCPrinter(QString device_uid) : PrinterDevice(device_uid) {}

TSCPrinter::~TSCPrinter() {
  StopAndJoin();
}

PortSettings TSCPrinter::GetRecommendedSettings() {
  return PortSettings(PortSettings::BAUDRATE_9600, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                      PortSettings::STOPBIT_DISABLE);
}

bool TSCPrinter::IsReady() {
  return is_ready && !HasError(Error::DEVICE_ERROR_LATCHED) && !HasError(Error::DEVICE_ERROR_TMP);
}

void TSCPrinter::SetTiming(const Timing& new_timing) {
  std::lock_guard<std::mutex> lock(timing_mutex);
  timing = new_timing;
  timing.status_interval_msec = qMax(0, timing.status_interval_msec);
  timing.status_timeout_msec = qMax(1, timing.status_timeout_msec);
  timing.idle_wait_msec = qMax(1, timing.idle_wait_msec);
  timing.write_timeout_msec = qMax(1, timing.write_timeout_msec);
}

TSCPrinter::Timing TSCPrinter::GetTiming() const {
  std::lock_guard<std::mutex> lock(timing_mutex);
  return timing;
}

// --- tables into bytes ---

const DeviceParams& TSCPrinter::ParamTable() {
  static const DeviceParams table =
      DeviceParams{
          DeviceParam::UInt(
              "size_w", 0, 0, 999,
              QT_TRANSLATE_NOOP("DeviceParams", "Ширина этикетки, мм (0: как задана в принтере)")),
          DeviceParam::UInt(
              "size_h", 0, 0, 99999,
              QT_TRANSLATE_NOOP("DeviceParams", "Высота этикетки, мм (0: как задана в принтере)")),
          DeviceParam::UInt("offset_w", 0, 0, 9999,
                            QT_TRANSLATE_NOOP("DeviceParams", "Сдвиг штрихкода по ширине, точек")),
          DeviceParam::UInt("offset_h", 0, 0, 99999,
                            QT_TRANSLATE_NOOP("DeviceParams", "Сдвиг штрихкода по высоте, точек")),
      }
          .OwnDialog("label_printer");
  return table;
}

TSCPrinter::LabelParams TSCPrinter::ReadParams(const QVariantMap& params, QStringList* warnings) {
  QList<DeviceParams::Problem> problems;
  const ParamValues values = ParamTable().Read(params, &problems);
  LabelParams p;
  auto pair = [&](const char* a, const char* b, unsigned int* first, unsigned int* second) {
    const QString key_a = QLatin1String(a), key_b = QLatin1String(b);
    if (!values.Has(key_a) || !values.Has(key_b)) return;
    *first = values.UInt(key_a);
    *second = values.UInt(key_b);
    if (!warnings) return;
    for (const DeviceParams::Problem& problem : qAsConst(problems))
      if (problem.key == key_a || problem.key == key_b)
        *warnings << QStringLiteral("label parameter %1 is refused (%2), 0 is used: %3")
                         .arg(problem.key, problem.why, params.value(problem.key).toString());
  };
  pair("size_w", "size_h", &p.size_w, &p.size_h);
  pair("offset_w", "offset_h", &p.offset_w, &p.offset_h);
  return p;
}

QByteArray TSCPrinter::LabelText(const LabelParams& params, const QString& content, QStringList* warnings) {
  QByteArray out(kClear);
  if (params.size_w != 0 && params.size_h != 0) out += SizeCommand(params.size_w, params.size_h);
  out += kDirection;
  const unsigned int x = kBarcodeBaseX + params.offset_w;  // unsigned: wraps like the setting would
  QByteArray texts;
  unsigned int text_lines = 0;
  for (const QString& line : content.split(QLatin1Char('\n'))) {
    if (!line.startsWith(kMarkup)) {
      if (line.trimmed().isEmpty()) continue;
      ++text_lines;
      texts += TextCommand(x + text_lines * kTextLinePitch, params.offset_h, QuoteText(line));
      continue;
    }
    if (!line.startsWith(kBar128)) continue;
    const QString code = line.mid(kBar128.size());
    QByteArray quoted;
    QString reason;
    if (code.isEmpty())
      reason = QStringLiteral("empty barcode skipped");
    else if (code.size() > kMaxBarcodeLength)
      reason = QStringLiteral("barcode longer than %1 characters skipped: ").arg(kMaxBarcodeLength) + code;
    else if (!QuoteBarcode(code, &quoted))
      reason = QStringLiteral("barcode with characters Code 128 cannot carry skipped: ") + code;
    if (!reason.isEmpty()) {
      if (warnings) *warnings << reason;
      continue;
    }
    out += BarcodeCommand(x, params.offset_h, quoted);
  }
  if (!texts.isEmpty()) out += kCodePage + texts;
  out += kPrint;
  return out;
}

Device::ErrstrSet TSCPrinter::StatusErrors(unsigned char status) {
  ErrstrSet errors;
  for (const StatusRow& row : kStatusTable) {
    if (row.status != status) continue;
    for (const char* e : row.errors)
      if (e) errors.insert(QString::fromLatin1(e));
  }
  return errors;
}

// --- the loop ---

void TSCPrinter::ArmWriteTimeout(Port* port) {
  // Fixed on the port: the short reads of status answers leave it as it is.
  port->SetWriteTimeout(static_cast<unsigned int>(GetTiming().write_timeout_msec));
}

bool TSCPrinter::Flush(Port* port) {
  if (buffer_data.isEmpty()) return true;
  const bool written = port->Write(buffer_data);
  if (!written) critical() << "TSC Printer failed on write op";
  buffer_data.clear();
  return written;
}

bool TSCPrinter::GetStatus(Port* port) {
  port->FlushIn();  // a late answer to the last query must not count for this one
  buffer_data += kStatusQuery;
  Flush(port);
  unsigned char status = 0;
  int size = 1;
  const bool answered =
      port->ReadChunk(&status, &size, static_cast<unsigned int>(GetTiming().status_timeout_msec)) &&
      size == 1;
  if (!answered) {
    critical() << "TSC: Failed to obtain status";
    SetError(QStringLiteral("error_connect"), Error::DEVICE_ERROR_TMP, false);
    return false;
  }
  const ErrstrSet errors = StatusErrors(status);
  if (errors.isEmpty()) {
    ClearError();
    return true;
  }
  SetError(errors, Error::DEVICE_ERROR_TMP, false);
  return false;
}

bool TSCPrinter::PrintLabel(Port* port, const DirectPrintTask& task, const LabelParams& params) {
  QStringList warnings;
  buffer_data += LabelText(params, task.content, &warnings);
  for (const QString& w : warnings) warning() << w;
  if (!Flush(port)) return false;
  RegisterChequeLength(static_cast<int>(qMin<unsigned int>(params.size_h, INT_MAX)));
  return true;
}

bool TSCPrinter::Probe(Port* port, PortSettings& settings) {
  if (!port || !port->Open(settings)) return false;
  const bool ok = GetStatus(port);
  port->Close();
  return ok;
}

bool TSCPrinter::Run(Port* port, PortSettings settings, QVariantMap params) {
  QStringList warnings;
  const LabelParams label = ReadParams(params, &warnings);
  for (const QString& w : warnings) warning() << w;
  if (!port || !port->Open(settings)) return false;
  ArmWriteTimeout(port);

  QElapsedTimer clock;
  clock.start();
  qint64 next_status_msec = 0;
  while (!stop) {
    const Timing t = GetTiming();
    if (clock.elapsed() >= next_status_msec) {
      next_status_msec = clock.elapsed() + t.status_interval_msec;
      const bool ready = GetStatus(port);
      if (is_ready.exchange(ready) != ready) UpdateState();  // readiness is part of the published state
    }
    if (port->LineFailed()) {
      // Unplugged or reset: wait for the same port, then the queued labels go on.
      is_ready = false;
      buffer_data.clear();
      if (!Reconnect(port, settings)) break;
      ArmWriteTimeout(port);
      next_status_msec = 0;
      continue;
    }
    if (stop) break;
    const qint64 until_status = qMax<qint64>(0, next_status_msec - clock.elapsed());
    WaitForJob(qMin<qint64>(t.idle_wait_msec, until_status), is_ready);
    DirectPrintTask task;
    while (!stop && is_ready && !port->LineFailed() && TakeJob(&task)) {
      const bool sent = PrintLabel(port, task, label);
      // Nothing of it reached a line that has gone: it prints once the printer is back.
      if (!sent && port->LineFailed() && port->GetLastWritten() == 0)
        PutBackJob(task);
      else
        ReportJobOutcome(task, sent ? JOB_PRINTED : JOB_FAILED);
    }
  }
  port->Close();
  return true;
}
