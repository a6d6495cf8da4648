#include "kpm150h.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>

#include "printers/kpm150hprotocol.h"

// The font resource is compiled into this library; a static library's resources are registered
// by whoever uses them, and the driver is the only user.
static void InitFontResource() {
  Q_INIT_RESOURCE(kpm150hfont);
}

static void EnsureFontResource() {
  static std::once_flag once;
  std::call_once(once, InitFontResource);
}

KPM150H::KPM150H(QString device_uid) : PrinterDevice(device_uid) {
  EnsureFontResource();
}

KPM150H::~KPM150H() {
  StopAndJoin();
}

PortSettings KPM150H::GetRecommendedSettings() {
  return PortSettings(PortSettings::BAUDRATE_115200, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                      PortSettings::STOPBIT_ENABLE);
}

bool KPM150H::IsReady() {
  if (!font_ready) return false;
  for (const Error& e : GetErrorSet())
    if (!Kpm150h::kStatusBits.IsWarning(e.errstr)) return false;
  return true;
}

void KPM150H::SetTiming(const Timing& new_timing) {
  std::lock_guard<std::mutex> lock(timing_mutex);
  timing = new_timing;
  timing.status_interval_msec = qMax(0, timing.status_interval_msec);
  timing.read_timeout_msec = qMax(1, timing.read_timeout_msec);
  timing.answer_gap_msec = qMax(1, timing.answer_gap_msec);
  timing.reset_pause_msec = qMax(0, timing.reset_pause_msec);
  timing.font_retry_msec = qMax(0, timing.font_retry_msec);
  timing.idle_wait_msec = qMax(1, timing.idle_wait_msec);
  timing.write_timeout_msec = qMax(1, timing.write_timeout_msec);
}

KPM150H::Timing KPM150H::GetTiming() const {
  std::lock_guard<std::mutex> lock(timing_mutex);
  return timing;
}

// --- tables into bytes ---

QByteArray KPM150H::JobBytes(const QString& content, QStringList* warnings) {
  static const QString kBar128 = QStringLiteral("||bar128:");
  static const QString kEan13 = QStringLiteral("||ean13:");
  QByteArray out;
  for (const QString& line : content.split(QLatin1Char('\n'))) {
    if (line.startsWith(kBar128)) continue;  // this printer prints no Code 128
    if (line.startsWith(kEan13)) {
      const QString code = line.mid(kEan13.size(), Kpm150h::kEan13Digits);
      bool digits = code.size() == Kpm150h::kEan13Digits;
      for (QChar c : code) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
      // The command takes exactly 12 digits: anything else would run into the following bytes.
      if (!digits) {
        if (warnings) *warnings << QStringLiteral("EAN-13 line skipped, 12 digits needed: ") + line;
        continue;
      }
      out += Kpm150h::Ean13Prefix() + code.toLatin1() + Kpm150h::Ean13End();
      continue;
    }
    out += line.toUtf8() + Kpm150h::LineEnd();
  }
  out += Kpm150h::Cut();
  return out;
}

bool KPM150H::StatusErrors(const QByteArray& answer, ErrstrSet* errors) {
  errors->clear();
  if (answer.size() != Kpm150h::kStatusAnswerSize ||
      static_cast<unsigned char>(answer.at(0)) != Kpm150h::kStatusLead0 ||
      static_cast<unsigned char>(answer.at(1)) != Kpm150h::kStatusLead1)
    return false;
  *errors = Kpm150h::kStatusBits.Evaluate(answer).All();
  return true;
}

QByteArray KPM150H::FontDownloadRequest(const QByteArray& font) {
  return Kpm150h::DownloadRequest(font);
}

QByteArray KPM150H::FontFile() {
  EnsureFontResource();
  QFile file(QString::fromLatin1(Kpm150h::kFontResource));
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  return file.readAll();
}

// --- line helpers ---

void KPM150H::ArmWriteTimeout(Port* port) {
  // Fixed on the port: the short reads of status answers leave it as it is.
  port->SetWriteTimeout(static_cast<unsigned int>(GetTiming().write_timeout_msec));
}

bool KPM150H::WriteAll(Port* port, const QByteArray& bytes) {
  return port->Write(bytes);
}

bool KPM150H::ReadExact(Port* port, int size, QByteArray* answer) {
  QByteArray data(size, '\0');
  int got = size;
  const bool ok = port->Read(reinterpret_cast<unsigned char*>(data.data()), &got,
                             static_cast<unsigned int>(GetTiming().read_timeout_msec));
  data.truncate(qMax(0, got));
  if (answer) *answer = data;
  return ok;
}

void KPM150H::Drain(Port* port, int capacity) {
  const Timing t = GetTiming();
  QByteArray data(capacity, '\0');
  int total = 0;
  int wait = t.read_timeout_msec;
  while (total < capacity) {
    int size = capacity - total;
    if (!port->ReadChunk(reinterpret_cast<unsigned char*>(data.data()) + total, &size,
                         static_cast<unsigned int>(wait)))
      break;
    total += size;
    wait = t.answer_gap_msec;  // the rest of an answer follows without a pause
  }
}

bool KPM150H::ReadAck(Port* port) {
  QByteArray answer;
  return ReadExact(port, 1, &answer) && answer.at(0) == Kpm150h::kAck;
}

// --- the loop's steps ---

bool KPM150H::SetupTTFFont(Port* port) {
  port->FlushIn();
  if (!WriteAll(port, Kpm150h::SelectFont())) return false;
  QByteArray answer;
  if (!ReadExact(port, 1, &answer)) return false;
  if (answer.at(0) != Kpm150h::kAck) {
    debug() << "ttf font not installed, try to install";
    WriteAll(port, Kpm150h::Reset());
    if (!Pause(GetTiming().reset_pause_msec)) return false;
    if (font_request.isEmpty()) {
      const QByteArray font = FontFile();
      if (font.isEmpty()) {
        critical() << "font resource missing:" << Kpm150h::kFontResource;
        return false;
      }
      font_request = FontDownloadRequest(font);
    }
    const QByteArray& request = font_request;
    bool written = true;
    for (int at = 0; written && at < request.size(); at += Kpm150h::kDownloadPieceSize) {
      if (stop) return false;
      written = WriteAll(port, request.mid(at, Kpm150h::kDownloadPieceSize));
    }
    if (written) Drain(port, Kpm150h::kDownloadAnswerCapacity);
    port->FlushIn();
    if (!WriteAll(port, Kpm150h::SelectFont()) || !ReadAck(port)) {
      debug() << "failed to choose font tessel.ttf";
      return false;
    }
  }
  port->FlushIn();
  WriteAll(port, Kpm150h::AfterFontSelection());
  ReadExact(port, 1, nullptr);
  if (!font_ready.exchange(true)) UpdateState();  // readiness is part of the published state
  return true;
}

bool KPM150H::Print(Port* port, DirectPrintTask& task) {
  QStringList warnings;
  const QByteArray bytes = JobBytes(task.content, &warnings);
  for (const QString& w : warnings) warning() << w;
  if (!WriteAll(port, bytes)) {
    critical() << "Printer failed on write op";
    return false;
  }
  return true;
}

bool KPM150H::UpdateState(Port* port) {
  port->FlushIn();  // a late answer to the last query must not count for this one
  QByteArray answer;
  ErrstrSet errors;
  if (!WriteAll(port, Kpm150h::StatusQuery()) || !ReadExact(port, Kpm150h::kStatusAnswerSize, &answer) ||
      !StatusErrors(answer, &errors)) {
    status_answered = false;
    SetError(QStringLiteral("error_connect"), Error::DEVICE_ERROR_TMP, false);
    return false;
  }
  status_answered = true;
  SetError(errors, Error::DEVICE_ERROR_TMP, false);
  return true;
}

bool KPM150H::CanPrintNow() {
  return status_answered && IsReady();
}

bool KPM150H::Probe(Port* port, PortSettings& settings) {
  if (!port || !port->Open(settings)) return false;
  port->FlushIn();
  QByteArray answer;
  ErrstrSet errors;
  const bool ok = WriteAll(port, Kpm150h::StatusQuery()) &&
                  ReadExact(port, Kpm150h::kStatusAnswerSize, &answer) && StatusErrors(answer, &errors);
  port->Close();
  return ok;
}

void KPM150H::StartUp(Port* port) {
  ArmWriteTimeout(port);
  WriteAll(port, Kpm150h::Reset());
  Pause(GetTiming().reset_pause_msec);
  if (!stop) {
    WriteAll(port, Kpm150h::StatusQuery());
    ReadExact(port, Kpm150h::kStatusAnswerSize, nullptr);
    port->FlushIn();
    WriteAll(port, Kpm150h::StartupQuery());
    Drain(port, Kpm150h::kStartupAnswerCapacity);
  }
  // Until the font is there nothing prints; the status still tells the operator why.
  while (!stop && !port->LineFailed() && !SetupTTFFont(port)) {
    UpdateState(port);
    if (!Pause(GetTiming().font_retry_msec)) break;
  }
}

bool KPM150H::Run(Port* port, PortSettings settings, QVariantMap /*params*/) {
  if (!port || !port->Open(settings)) return false;
  StartUp(port);

  QElapsedTimer clock;
  clock.start();
  qint64 next_status_msec = 0;
  while (!stop) {
    const Timing t = GetTiming();
    if (clock.elapsed() >= next_status_msec) {
      next_status_msec = clock.elapsed() + t.status_interval_msec;
      UpdateState(port);
    }
    if (port->LineFailed()) {
      // Unplugged or reset: wait for the same port, set the printer up again (it may have lost
      // the font with its power), then the queued jobs go on.
      font_ready = false;
      status_answered = false;
      if (!Reconnect(port, settings)) break;
      StartUp(port);
      next_status_msec = 0;
      continue;
    }
    DirectPrintTask task;
    while (!stop && CanPrintNow() && !port->LineFailed() && TakeJob(&task)) {
      // Nothing of it reached a line that has gone: it prints once the printer is back.
      if (Print(port, task))
        ReportJobOutcome(task, JOB_PRINTED);
      else if (port->LineFailed() && port->GetLastWritten() == 0)
        PutBackJob(task);
      else
        ReportJobOutcome(task, JOB_FAILED);
    }
    if (stop) break;
    const qint64 until_status = qMax<qint64>(0, next_status_msec - clock.elapsed());
    // Held jobs wait for the next status; a new job wakes the loop at once.
    if (WaitForJob(qMin<qint64>(t.idle_wait_msec, until_status), CanPrintNow()) == WAKE_STOP) break;
  }
  port->Close();
  return true;
}
