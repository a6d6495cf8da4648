/*
 * Base driver for printers that take text plus command bytes over a port; subclasses supply the
 * probe rule, control sequences, status parsing and line geometry through virtual hooks whose
 * defaults do nothing. Run opens the port and initialises the printer, then loops until stop: it
 * polls status at an interval, reconnects after a line failure, waits for queued jobs and prints
 * each one. Jobs are converted from UTF-8 to CP866, written to the shared buffer with a cut
 * sequence and sent by Flush. Timing has its own mutex, so it can change while the loop runs.
 */
#include "simpleprinterdevice.h"

#include <QElapsedTimer>

#include <cmath>
#include <climits>

namespace {

// Status answers longer than this are cut to this size.
const int kStatusAnswerCapacity = 128;

}  // namespace

SimplePrinterDevice::SimplePrinterDevice(QString device_uid)
    : PrinterDevice(device_uid), buffer(4095), iv("CP866", "UTF-8") {}

SimplePrinterDevice::~SimplePrinterDevice() = default;

void SimplePrinterDevice::SetTiming(const Timing& new_timing) {
  std::lock_guard<std::mutex> lock(timing_mutex);
  timing = new_timing;
  // A zero status interval makes the loop poll on every pass, and each timeout is at least 1 ms,
  // so e.g. a configured -5 ms timeout becomes 1 ms.
  timing.status_interval_msec = qMax(0, timing.status_interval_msec);
  timing.status_timeout_msec = qMax(1, timing.status_timeout_msec);
  timing.answer_gap_msec = qMax(1, timing.answer_gap_msec);
  timing.idle_wait_msec = qMax(1, timing.idle_wait_msec);
  timing.probe_timeout_msec = qMax(1, timing.probe_timeout_msec);
  timing.write_timeout_msec = qMax(1, timing.write_timeout_msec);
}

SimplePrinterDevice::Timing SimplePrinterDevice::GetTiming() const {
  std::lock_guard<std::mutex> lock(timing_mutex);
  return timing;
}

bool SimplePrinterDevice::Probe(Port* port, PortSettings& settings) {
  if (!port) return false;
  const SimplePrinterProbeRule rule = GetProbeRule();
  // A driver without a probe rule, which is what the default GetProbeRule gives, is never
  // accepted.
  if (rule.request.isEmpty() || rule.min_response_size <= 0) return false;
  if (!port->Open(settings)) return false;
  port->FlushIn();
  bool accepted = false;
  if (port->Write(reinterpret_cast<const unsigned char*>(rule.request.constData()), rule.request.size())) {
    QByteArray answer(rule.min_response_size, '\0');
    int size = answer.size();
    if (port->Read(reinterpret_cast<unsigned char*>(answer.data()), &size, GetTiming().probe_timeout_msec))
      accepted = CheckProbeResponse(reinterpret_cast<unsigned char*>(answer.data()));
  }
  port->Close();
  return accepted;
}

bool SimplePrinterDevice::Run(Port* port, PortSettings settings, QVariantMap /*params*/) {
  if (!port || !port->Open(settings)) return false;
  // Fixed, so that the short reads of a status answer do not shorten it: a printer that pauses
  // to print would then fail the next job half-way.
  port->SetWriteTimeout(static_cast<unsigned int>(GetTiming().write_timeout_msec));
  Init(buffer);
  Flush(port);

  QElapsedTimer clock;
  clock.start();
  qint64 next_status_msec = 0;
  while (!stop) {
    const Timing t = GetTiming();
    port->SetWriteTimeout(static_cast<unsigned int>(t.write_timeout_msec));
    if (clock.elapsed() >= next_status_msec) {
      // The next poll is scheduled from now, so a slow poll does not cause a burst of catch-up
      // polls.
      next_status_msec = clock.elapsed() + t.status_interval_msec;
      PollStatus(port);
    }
    if (port->LineFailed()) {
      // Unplugged or reset: wait for the same port to come back, set the printer up again,
      // and the queued jobs go on.
      buffer.SetRead(static_cast<int>(buffer.GetDataSize()));  // the rest of a broken job
      // A failed reconnect ends the run; the port is then closed and Run still returns true.
      if (!Reconnect(port, settings)) break;
      port->SetWriteTimeout(static_cast<unsigned int>(t.write_timeout_msec));
      Init(buffer);
      Flush(port);
      next_status_msec = 0;
      continue;
    }
    const qint64 until_status = qMax<qint64>(0, next_status_msec - clock.elapsed());
    // Waits no longer than the next status poll; e.g. a 500 ms idle wait with a poll due in 120 ms
    // waits 120 ms.
    WaitForJob(qMin<qint64>(t.idle_wait_msec, until_status));
    DirectPrintTask task;
    while (TakeJob(&task)) PrintTaskNow(port, task);
  }
  port->Close();
  return true;
}

void SimplePrinterDevice::PrintTaskNow(Port* port, const DirectPrintTask& task) {
  // The length is counted before sending, so a job that then fails to send is counted too.
  RegisterChequeLength(ChequeLength(task.content));
  // Characters that CP866 lacks are transliterated by the converter, so the text goes out whole.
  buffer.Write(iv.Convert(task.content.toUtf8()));
  if (task.particial_cut)
    PrintParticialCut(buffer);
  else
    PrintCut(buffer);
  // The outcome reflects only whether every buffered byte was written to the port, not what the
  // printer did with them.
  ReportJobOutcome(task, Flush(port) ? JOB_PRINTED : JOB_FAILED);
}

void SimplePrinterDevice::PollStatus(Port* port) {
  const Timing t = GetTiming();
  port->FlushIn();  // a late answer to the last request must not count for this one
  RequestStatus(buffer);
  Flush(port);
  unsigned char data[kStatusAnswerCapacity];
  int size = kStatusAnswerCapacity;
  if (!port->ReadChunk(data, &size, t.status_timeout_msec)) {
    SetError(QStringLiteral("error_connect"), Error::DEVICE_ERROR_TMP, false);
    return;
  }
  // An answer may arrive in pieces: take what follows without a pause.
  int total = size;
  // Further pieces are read with the short answer gap as timeout until a read times out or the
  // array is full.
  while (total < kStatusAnswerCapacity) {
    int more = kStatusAnswerCapacity - total;
    if (!port->ReadChunk(data + total, &more, t.answer_gap_msec)) break;
    total += more;
  }
  ProcessStatus(reinterpret_cast<const char*>(data), total);
}

bool SimplePrinterDevice::Flush(Port* port) {
  while (!buffer.IsEmpty()) {
    const int size = static_cast<int>(buffer.GetDataSize());
    if (!port->Write(reinterpret_cast<const unsigned char*>(buffer.GetReadPos()), size)) {
      critical() << "Printer failed on write op";
      // What the printer took is printed; the rest goes out with the next write.
      buffer.SetRead(qBound(0, port->GetLastWritten(), size));
      return false;
    }
    buffer.SetRead(size);
  }
  return true;
}

int SimplePrinterDevice::ChequeLength(const QString& content) {
  // A text with n newlines has n+1 lines; e.g. 20 lines at 3.75 mm plus a 10 mm wrap give 85 mm,
  // truncated toward zero.
  const double lines = content.count(QLatin1Char('\n')) + 1;
  const double length = std::trunc(LineHeight() * lines + WrapHeight());
  // Clamped before the cast, because converting a double outside int's range is undefined.
  if (length >= INT_MAX) return INT_MAX;
  if (length <= INT_MIN) return INT_MIN;
  return static_cast<int>(length);
}

void SimplePrinterDevice::SetStatusErrors(const ErrstrSet& errors) {
  SetError(errors, Error::DEVICE_ERROR_TMP, false);
}

void SimplePrinterDevice::Append(Buffer& b, std::initializer_list<int> bytes) {
  QByteArray data;
  data.reserve(static_cast<int>(bytes.size()));
  for (int byte : bytes) data.append(static_cast<char>(byte));
  b.Write(data);
}

SimplePrinterProbeRule SimplePrinterDevice::GetProbeRule() {
  return SimplePrinterProbeRule();
}
bool SimplePrinterDevice::CheckProbeResponse(unsigned char*) {
  return false;
}
void SimplePrinterDevice::Init(Buffer&) {}
void SimplePrinterDevice::PrintCut(Buffer&) {}
void SimplePrinterDevice::PrintParticialCut(Buffer& b) {
  // Without a cut command, the default partial cut prints a dashed separator between receipts.
  b.Write(QByteArray("\n----------------------\n\n"));
}
void SimplePrinterDevice::PrintDoubleWidth(Buffer&, bool) {}
void SimplePrinterDevice::PrintDoubleHeight(Buffer&, bool) {}
void SimplePrinterDevice::PrintHightlight(Buffer&, bool) {}
void SimplePrinterDevice::PrintUnderline(Buffer&, bool) {}
void SimplePrinterDevice::PrintRightTurn(Buffer&, bool) {}
void SimplePrinterDevice::PrintLeft(Buffer&) {}
void SimplePrinterDevice::PrintCenter(Buffer&) {}
void SimplePrinterDevice::PrintRight(Buffer&) {}
void SimplePrinterDevice::PrintInvert(Buffer&) {}
void SimplePrinterDevice::PrintNormal(Buffer&) {}
void SimplePrinterDevice::PrintBr(Buffer&) {}
void SimplePrinterDevice::RequestStatus(Buffer&) {}
void SimplePrinterDevice::ProcessStatus(const char*, int) {
  // The default treats any answer as a healthy printer and clears the errors.
  ClearError();
}
double SimplePrinterDevice::LineHeight() {
  return 0.0;
}
double SimplePrinterDevice::WrapHeight() {
  return 0.0;
}
