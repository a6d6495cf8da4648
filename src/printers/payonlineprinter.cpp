#include "payonlineprinter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTextCodec>
#include <QThread>

#include <climits>
#include <cmath>
#include <cstring>

#include "core/config.h"
#include "printers/rejectedtaskfile.h"

namespace {

using namespace Payonline;

const QString kErrorIo = QStringLiteral("error_io");
const QString kErrorPrefix = QStringLiteral("payonline : ");

// Status answer bits and values that keep the register from printing, as temporary errors (the
// byte index counts the echo and the error code).
const StatusBits kStatusRules = {
    {4, 0x04, "Крышка корпуса поднята"},                        // flag bit 10: the cover is up
    {5, 0xFF, "Смена превысила 24 часа", MODE_SHIFT_OVER_24H},  // the shift ran past 24 hours
};
const int kStatusMinSize = 6;  // echo, error code, operator, flags (2), mode
const int kModeByte = 5;

// Sale line layout (command FF46).
const int kQuantityWidth = 6;
const int kAmountWidth = 5;
const int kNameWidth = 128;
const qint64 kQuantityScale = 1000000;
const char kOperationSale = 1;
const char kOperationRefund = 2;
const char kPaymentMethodFull = 1;
const char kSubjectProduct = 1;
const char kSubjectService = 4;

// Cashier records (command FF0C): tag, value.
const quint16 kTagCashierInn = 1203;
const quint16 kTagCashierName = 1021;
const int kCashierInnLength = 12;
const int kCashierNameMax = 64;

// Receipt text.
const int kLineChars = 40;
const char kPrintLineFlags = 0x02;
const QString kEan13Markup = QStringLiteral("||ean13:");
const QString kBar128Markup = QStringLiteral("||bar128:");
const int kEan13Digits = 12;
const int kBar128MaxChars = 10;

// Paper: millimetres a line, and the fixed part of a fiscal and a plain receipt.
const double kLineHeight = 3.13;
const double kFiscalExtraLength = 78.0;
const double kPlainExtraLength = 26.0;

// Code 128 patterns by symbol value, 11 modules each, most significant bit leftmost.
const quint16 kCode128Patterns[106] = {
    0x6CC, 0x66C, 0x666, 0x498, 0x48C, 0x44C, 0x4C8, 0x4C4, 0x464, 0x648, 0x644, 0x624, 0x59C, 0x4DC,
    0x4CE, 0x5CC, 0x4EC, 0x4E6, 0x672, 0x65C, 0x64E, 0x6E4, 0x674, 0x76E, 0x74C, 0x72C, 0x726, 0x764,
    0x734, 0x732, 0x6D8, 0x6C6, 0x636, 0x518, 0x458, 0x446, 0x588, 0x468, 0x462, 0x688, 0x628, 0x622,
    0x5B8, 0x58E, 0x46E, 0x5D8, 0x5C6, 0x476, 0x776, 0x68E, 0x62E, 0x6E8, 0x6E2, 0x6EE, 0x758, 0x746,
    0x716, 0x768, 0x762, 0x71A, 0x77A, 0x642, 0x78A, 0x530, 0x50C, 0x4B0, 0x486, 0x42C, 0x426, 0x590,
    0x584, 0x4D0, 0x4C2, 0x434, 0x432, 0x612, 0x650, 0x7BA, 0x614, 0x47A, 0x53C, 0x4BC, 0x49E, 0x5E4,
    0x4F4, 0x4F2, 0x7A4, 0x794, 0x792, 0x6DE, 0x6F6, 0x7B6, 0x578, 0x51E, 0x45E, 0x5E8, 0x5E2, 0x7A8,
    0x7A2, 0x5DE, 0x5EE, 0x75E, 0x7AE, 0x684, 0x690, 0x69C};
const int kCode128StartB = 104;
const quint16 kCode128Stop = 0x18EB;  // 1100011101011, 13 modules
const int kModulePixels = 3;

void DrawPattern(QByteArray& bitmap, int from_pixel, quint16 pattern, int modules) {
  for (int m = 0; m < modules; ++m) {
    if (!(pattern & (1u << (modules - 1 - m)))) continue;
    for (int k = 0; k < kModulePixels; ++k) {
      const int p = from_pixel + m * kModulePixels + k;
      const int byte = p / 8;
      if (byte < bitmap.size()) bitmap[byte] = static_cast<char>(bitmap.at(byte) | (0x80 >> (p % 8)));
    }
  }
}

QTextCodec* Codec(const char* name, const char* alias) {
  QTextCodec* codec = QTextCodec::codecForName(name);
  return codec ? codec : QTextCodec::codecForName(alias);
}

QByteArray Encode(QTextCodec* codec, const QString& text) {
  return codec ? codec->fromUnicode(text) : text.toLatin1();
}

int ChequeLength(int lines, double extra) {
  const double length = std::trunc(lines * kLineHeight + extra);
  return length >= INT_MAX ? INT_MAX : static_cast<int>(length);
}

QByteArray Tlv(quint16 tag, const QByteArray& value) {
  return LittleEndian(tag, 2) + LittleEndian(value.size(), 2) + value;
}

// The spool file of a device: its uid made safe for a file name.
QString JobSpoolPath(const QString& device_uid) {
  QString name = device_uid;
  for (QChar& c : name)
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('_'))
      c = QLatin1Char('_');
  return config.home_path + QStringLiteral("/pendingdirectprint-") + name + QStringLiteral(".xml");
}

}  // namespace

const DeviceParams& PayonlinePrinter::ParamTable() {
  static const DeviceParams table =
      DeviceParams{
          DeviceParam::UInt("taxmode", 0, 0, 0xFFFFFFFFu, QT_TRANSLATE_NOOP("DeviceParams", "Налог"))
              .Choices({QT_TRANSLATE_NOOP("DeviceParams", "Без НДС"),
                        QT_TRANSLATE_NOOP("DeviceParams", "НДС 0%"),
                        QT_TRANSLATE_NOOP("DeviceParams", "НДС 10%"),
                        QT_TRANSLATE_NOOP("DeviceParams", "НДС 18%/20%")}),
          DeviceParam::Bool("nonfiscal", false, QT_TRANSLATE_NOOP("DeviceParams", "нефискальный режим")),
          DeviceParam::UInt("password", 9371, 0, 0xFFFFFFFFu,
                            QT_TRANSLATE_NOOP("DeviceParams", "Пароль оператора"))
              .Secret(),
      }
          .OwnDialog("fiscal_register");
  return table;
}

PayonlinePrinter::Params PayonlinePrinter::ReadParams(const QVariantMap& params,
                                                      QList<DeviceParams::Problem>* problems) {
  const ParamValues values = ParamTable().Read(params, problems);
  Params record;
  record.taxmode = values.UInt(QStringLiteral("taxmode"));
  record.nonfiscal = values.Bool(QStringLiteral("nonfiscal"));
  record.password = values.UInt(QStringLiteral("password"));
  return record;
}

PayonlinePrinter::PayonlinePrinter(QString device_uid)
    : PrinterDevice(device_uid),
      cp1251_codec(Codec("CP1251", "windows-1251")),
      cp866_codec(Codec("CP866", "IBM866")),
      link(this),
      spool(JobSpoolPath(device_uid)) {
  link.SetPassword(ReadParams(QVariantMap()).password);  // a probe speaks with the factory password
  connect(this, &PayonlinePrinter::JobSpoolChanged, this, &PayonlinePrinter::StoreJobSpool,
          Qt::QueuedConnection);
  TakeLeftOverJobs();
}

PayonlinePrinter::~PayonlinePrinter() {
  // The loop hands its last jobs to the stores as it ends: it has ended before they are written.
  StopAndJoin();
  // Jobs finished while the device wound down: their queued stores would die with the object. The
  // rejected file first: a job leaves the spool only once that file holds it. Only a list that
  // changed is written: the device map's unstarted probe object shares the file and must not write
  // its stale copy over the running device's jobs.
  if (QThread::currentThread() == QObject::thread()) {
    bool rejected_changed = false;
    {
      std::lock_guard<std::mutex> lock(reject_print_task_mutex);
      rejected_changed = is_rejected_print_task_changed;
    }
    if (rejected_changed) StoreRejectedPrintTasks();
    StoreJobSpool();
  }
}

void PayonlinePrinter::TakeLeftOverJobs() {
  DirectPrintTaskList left;
  QString error;
  if (!RejectedTaskFile::Read(spool.Path(), &left, &error))
    critical() << "the file of unfinished fiscal jobs cannot be read:" << error;
  if (left.isEmpty()) return;
  // Whether the register took them before the stop is unknown: kept for the operator, who checks
  // the register's journal before reprinting, rather than printed again on its own.
  for (DirectPrintTask task : left) {
    critical()
        << "a fiscal job of" << task.fiscal_amount
        << "was left unfinished by the last run (a crash or a power cut); kept with the rejected jobs, "
           "check the register before reprinting";
    task.possibly_registered = true;
    RejectPrintTask(task);
  }
  // Into the rejected store first, then out of the spool: a cut in between keeps them twice, never
  // loses them.
  if (StoreRejectedPrintTasks()) QFile::remove(spool.Path());
}

bool PayonlinePrinter::SetSpoolBarrier(std::function<void()> barrier) {
  spool_barrier = std::move(barrier);
  return true;
}

void PayonlinePrinter::StoreJobSpool() {
  if (spool_barrier) spool_barrier();
  if (!spool.Store()) critical() << "the file of unfinished fiscal jobs cannot be written:" << spool.Path();
}

void PayonlinePrinter::Finished(const DirectPrintTask& task) {
  if (task.spool_id && spool.Finish(task.spool_id)) emit JobSpoolChanged();
}

void PayonlinePrinter::Reject(const DirectPrintTask& task) {
  // The job stays in the spool: RejectedTasksStored takes it out once the rejected file holds it,
  // so it is in one file or the other (for a moment both) at every instant.
  RejectPrintTask(task);
}

void PayonlinePrinter::RejectedTasksStored(const QList<quint64>& spool_ids) {
  bool changed = false;
  for (const quint64 id : spool_ids) changed = spool.Finish(id) || changed;
  if (changed) StoreJobSpool();
}

PortSettings PayonlinePrinter::GetRecommendedSettings() {
  return PortSettings(PortSettings::BAUDRATE_115200, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                      PortSettings::STOPBIT_ENABLE);
}

bool PayonlinePrinter::IsReady() {
  return !HasError(Error::DEVICE_ERROR_LATCHED);
}

void PayonlinePrinter::SetTiming(const Timing& t) {
  std::lock_guard<std::mutex> lock(timing_mutex);
  timing = t;
  timing.status_interval_msec = qMax(0, timing.status_interval_msec);
  timing.idle_wait_msec = qMax(1, timing.idle_wait_msec);
  timing.resume_retry_msec = qMax(0, timing.resume_retry_msec);
  timing.shift_open_pause_msec = qMax(0, timing.shift_open_pause_msec);
}

PayonlinePrinter::Timing PayonlinePrinter::GetTiming() const {
  std::lock_guard<std::mutex> lock(timing_mutex);
  return timing;
}

void PayonlinePrinter::AddDirectPrintTask(const DirectPrintTask& task) {
  DirectPrintTask copy = task;
  // A receipt without sale lines is registered as one line over its whole amount.
  if (copy.IsFiscal() && copy.lines.isEmpty()) {
    DirectPrintTaskLine line;
    line.name = QStringLiteral("-");
    line.count = 1;
    line.price = copy.fiscal_amount;
    copy.lines.append(line);
  }
  if (copy.IsFiscal()) copy.spool_id = spool.Take(copy);
  QueueJob(copy);
  // A receipt is on disk before the sale goes on (a crash or a power cut before the register has
  // it cannot lose it); the register starts on it meanwhile.
  if (copy.spool_id) StoreJobSpool();
}

void PayonlinePrinter::PrintXReport() {
  PostRequest([this] { need_xreport_print = true; });
}

void PayonlinePrinter::PrintZReport() {
  PostRequest([this] { need_zreport_print = true; });
}

// --- link ---

bool PayonlinePrinter::Enq(Port* port) {
  link.SetTiming(GetTiming().link);
  const PayonlineLink::Result result = link.Enq(port);
  if (result == PayonlineLink::RESULT_IO_ERROR) SetError(kErrorIo, Error::DEVICE_ERROR_TMP, false);
  return result == PayonlineLink::RESULT_OK;
}

bool PayonlinePrinter::SendRecv(Port* port, uint16_t cmd, unsigned char* payload, int& payload_size,
                                bool ignore_response_error) {
  QByteArray answer;
  const bool ok = Send(port, cmd, QByteArray(reinterpret_cast<const char*>(payload), qMax(0, payload_size)),
                       ignore_response_error, &answer);
  payload_size = answer.size();  // at most 255: the length byte of the frame
  std::memcpy(payload, answer.constData(), static_cast<size_t>(answer.size()));
  return ok;
}

bool PayonlinePrinter::SendRecvCmd(Port* port, unsigned char cmd, bool ignore_response_error) {
  return Send(port, cmd, QByteArray(), ignore_response_error);
}

bool PayonlinePrinter::Send(Port* port, uint16_t cmd, const QByteArray& data, bool ignore_response_error,
                            QByteArray* answer) {
  QByteArray received;
  const PayonlineLink::Result result = link.Exchange(port, cmd, data, &received);
  if (answer) *answer = received;
  if (result == PayonlineLink::RESULT_IO_ERROR) {
    SetError(kErrorIo, Error::DEVICE_ERROR_TMP, false);
    return false;
  }
  if (result != PayonlineLink::RESULT_OK) return false;
  const int code = PayonlineLink::ErrorCode(cmd, received);
  if (code == kErrorNone || code == kErrorNotInSubmode || ignore_response_error) return true;
  const PayOnlineErrorCode* error = GetErrorByCode(code);
  SetError(kErrorPrefix + QString::fromUtf8(error->error_hr),
           error->latched ? Error::DEVICE_ERROR_LATCHED : Error::DEVICE_ERROR_TMP, false);
  return false;
}

const StatusBits& PayonlinePrinter::StatusTable() {
  return kStatusRules;
}

const PayOnlineErrorCode* PayonlinePrinter::GetErrorByCode(int code) {
  warning() << "Code: " << code;
  int size = 0;
  const PayOnlineErrorCode* table = PayonlineErrorTable(&size);
  for (int i = 0; i < size - 1; ++i)
    if (table[i].code == code) return &table[i];
  return &table[size - 1];
}

bool PayonlinePrinter::GetStatus(Port* port) {
  QByteArray answer;
  if (!Send(port, CMD_STATUS, QByteArray(), false, &answer)) return false;
  if (answer.size() < kStatusMinSize) {
    warning() << "status answer too short, size = " << answer.size();
    SetError(kErrorIo, Error::DEVICE_ERROR_TMP, false);
    return false;
  }
  StatusBits::Apply(this, kStatusRules.Evaluate(answer));
  return true;
}

bool PayonlinePrinter::GetTableValue(int, int, int, char*, int&) {
  return true;
}

bool PayonlinePrinter::SetTableValue(int, int, int, char*, int) {
  return true;
}

bool PayonlinePrinter::Probe(Port* port, PortSettings& settings) {
  if (!port || !port->Open(settings)) return false;
  link.SetTiming(GetTiming().link);
  const bool found = SendRecvCmd(port, CMD_STATUS, true);
  port->Close();
  return found;
}

// --- run loop ---

void PayonlinePrinter::ResumeAtStart(Port* port) {
  // Finishes a printout an earlier run (or a line that went away) left half done, then cancels
  // a receipt left open. A line that fails meanwhile is the loop's to reopen.
  // A receipt of this run's may be open too (the line went mid-receipt): the cancel settles it.
  cancel_pending = true;
  for (const quint16 cmd : {CMD_CONTINUE_PRINT, CMD_CANCEL_RECEIPT}) {
    while (!stop && !port->LineFailed()) {
      QByteArray answer;
      if (Send(port, cmd, QByteArray(), true, &answer)) {
        // A busy register leaves the receipt unsettled: the loop asks again before the next job.
        if (cmd == CMD_CANCEL_RECEIPT) SettleByCancelAnswer(PayonlineLink::ErrorCode(cmd, answer));
        break;
      }
      if (!Pause(GetTiming().resume_retry_msec)) return;
    }
  }
}

PayonlinePrinter::CancelAnswer PayonlinePrinter::ClassifyCancelAnswer(int code) {
  if (code == kErrorNone || code == kErrorNotInSubmode) return CANCEL_DONE;
  if (code == kErrorReceiptClosed || code == kErrorNotInMode) return CANCEL_NONE_OPEN;
  return CANCEL_UNKNOWN;
}

void PayonlinePrinter::CountReceipt(const DirectPrintTask& task) {
  RegisterChequeLength(ChequeLength(task.content.count(QLatin1Char('\n')) + 1, kFiscalExtraLength));
}

bool PayonlinePrinter::SettleOpenReceipt(Port* port) {
  if (!cancel_pending) return true;
  QByteArray answer;
  int code = Send(port, CMD_CANCEL_RECEIPT, QByteArray(), true, &answer)
                 ? PayonlineLink::ErrorCode(CMD_CANCEL_RECEIPT, answer)
                 : -1;
  if (code == kErrorAwaitingContinue) {
    // The register takes nothing before the continue command: resume, then ask again.
    QByteArray resumed;
    if (Send(port, CMD_CONTINUE_PRINT, QByteArray(), true, &resumed) &&
        Send(port, CMD_CANCEL_RECEIPT, QByteArray(), true, &answer))
      code = PayonlineLink::ErrorCode(CMD_CANCEL_RECEIPT, answer);
  }
  return SettleByCancelAnswer(code);
}

bool PayonlinePrinter::SettleByCancelAnswer(int code) {
  switch (ClassifyCancelAnswer(code)) {
    case CANCEL_UNKNOWN:
      if (code >= 0) {
        // The operator sees why nothing is registered (paper, printing, ...).
        const PayOnlineErrorCode* error = GetErrorByCode(code);
        SetError(kErrorPrefix + QString::fromUtf8(error->error_hr),
                 error->latched ? Error::DEVICE_ERROR_LATCHED : Error::DEVICE_ERROR_TMP, false);
      }
      warning() << "the register did not settle the open receipt (cancel answer" << code
                << "); nothing is registered until it does";
      return false;
    case CANCEL_DONE:
      cancel_pending = false;
      if (close_in_doubt) {
        // 72 may also mean that no receipt was open: then the close went through.
        warning()
            << "the receipt whose closing answer was lost was still open: cancelled, kept for reprinting";
        ResolveDoubtfulClose(false, code != kErrorNone);
      } else {
        warning() << "open receipt cancelled";
      }
      return true;
    case CANCEL_NONE_OPEN:
      cancel_pending = false;
      if (close_in_doubt) {
        warning() << "the receipt was closed, only the answer to its closing was lost";
        ResolveDoubtfulClose(true, false);
      }
      return true;
  }
  return false;
}

void PayonlinePrinter::ResolveDoubtfulClose(bool registered, bool possibly_registered) {
  DirectPrintTask task = doubtful_task;
  close_in_doubt = false;
  doubtful_task = DirectPrintTask();
  if (registered) {
    CountReceipt(task);
    Finished(task);
    ReportJobOutcome(task, JOB_REGISTERED);
    return;
  }
  task.possibly_registered = possibly_registered;
  Reject(task);
}

bool PayonlinePrinter::Run(Port* port, PortSettings settings, QVariantMap params) {
  // The device map starts the register only with parameters its table takes; a refused one
  // (a caller that starts it directly) reads as its default.
  QList<DeviceParams::Problem> problems;
  const Params record = ReadParams(params, &problems);
  for (const DeviceParams::Problem& problem : qAsConst(problems))
    warning() << "invalid parameter" << problem.key << "(" << problem.why << "), the default is used";
  taxmode = static_cast<int>(record.taxmode);
  nonfiscal = record.nonfiscal;
  link.SetPassword(record.password);
  debug() << "tax mode: " << taxmode;
  if (nonfiscal) warning() << "Run in nonfiscal mode!";

  if (!port || !port->Open(settings)) return false;
  link.SetTiming(GetTiming().link);
  link.SetStopFlag(&stop);
  ResumeAtStart(port);
  link.SetStopFlag(nullptr);

  QElapsedTimer clock;
  clock.start();
  qint64 next_status_msec = 0;
  while (!stop) {
    const Timing t = GetTiming();
    link.SetTiming(t.link);
    if (clock.elapsed() >= next_status_msec) {
      // A register that has gone silent must not hold up a stop for the whole ENQ round.
      link.SetStopFlag(&stop);
      is_ready = GetStatus(port);
      // A receipt left open (or a close in doubt) is settled as soon as the register answers.
      if (is_ready && cancel_pending) SettleOpenReceipt(port);
      link.SetStopFlag(nullptr);
      next_status_msec = clock.elapsed() + t.status_interval_msec;
    }
    if (port->LineFailed()) {
      // Unplugged or reset: wait for the same port, then start as at the beginning (B0, 88; the
      // 88 also settles a receipt the line cut off), and the queued jobs go on.
      is_ready = false;
      if (!Reconnect(port, settings)) break;
      link.SetStopFlag(&stop);
      ResumeAtStart(port);
      link.SetStopFlag(nullptr);
      next_status_msec = 0;
      continue;
    }
    const qint64 until_status = qMax<qint64>(0, next_status_msec - clock.elapsed());
    WaitForJob(qMin<qint64>(t.idle_wait_msec, until_status), true,
               [this] { return need_xreport_print || need_zreport_print; });
    DirectPrintTask task;
    while (!stop && !port->LineFailed() && TakeJob(&task)) {
      const bool fiscal = IsFiscalJob(task);
      if (!is_ready) {
        Reject(task);
      } else if (Print(port, task)) {
        Finished(task);
        ReportJobOutcome(task, fiscal ? JOB_REGISTERED : JOB_PRINTED);
      } else if (job_held) {
        continue;  // the doubt over its close owns it: counted or kept once a cancel settles it
      } else if (fiscal) {
        Reject(task);
      } else {
        Finished(task);
        ReportJobOutcome(task, JOB_FAILED);
      }
    }
    if (port->LineFailed()) continue;  // reports wait for the line
    // Requests are taken before printing: one made while a report prints is served next pass.
    bool x_report = false;
    bool z_report = false;
    WithRequests([&] {
      x_report = need_xreport_print;
      z_report = need_zreport_print;
      need_xreport_print = false;
      need_zreport_print = false;
    });
    if (x_report) DoPrintXReport(port);
    if (z_report) DoPrintZReport(port);
  }
  if (close_in_doubt) {
    // Stopped before the register said whether it took the close. Kept, so that the sale is not
    // lost, and marked: whoever reprints it checks the register's journal first.
    critical() << "a receipt whose closing answer was lost may have been registered; kept with the "
                  "rejected jobs, check the register before reprinting";
    ResolveDoubtfulClose(false, true);
  }
  // Fiscal jobs that were not printed by the stop are kept for reprinting, not lost with the loop.
  for (const DirectPrintTask& task : TakeAllJobs()) {
    if (IsFiscalJob(task)) {
      Reject(task);
    } else {
      Finished(task);
      ReportJobOutcome(task, JOB_FAILED);
    }
  }
  port->Close();
  return true;
}

bool PayonlinePrinter::DoPrintXReport(Port* port) {
  debug() << "print X-report";
  return SendRecvCmd(port, CMD_X_REPORT, false);
}

bool PayonlinePrinter::DoPrintZReport(Port* port) {
  debug() << "print Z-report";
  return SendRecvCmd(port, CMD_Z_REPORT, false);
}

// --- receipts ---

QByteArray PayonlinePrinter::SaleLineData(const DirectPrintTaskLine& line,
                                          const DirectPrintTask& task) const {
  const qint64 quantity = qint64(line.count) * kQuantityScale;
  const qint64 total = qint64(line.count) * line.price;
  if (!FitsSigned(quantity, kQuantityWidth) || !FitsSigned(line.price, kAmountWidth) ||
      !FitsSigned(total, kAmountWidth))
    return QByteArray();
  const bool refund =
      task.fiscal_mode == DirectPrintTask::CASH_BACK || task.fiscal_mode == DirectPrintTask::CARD_BACK;
  const char tax = taxmode >= 0 && taxmode <= 3 ? static_cast<char>(taxmode + 1) : 0;
  QByteArray d;
  d.reserve(154);
  d.append(refund ? kOperationRefund : kOperationSale);
  d.append(LittleEndian(quantity, kQuantityWidth));
  d.append(LittleEndian(line.price, kAmountWidth));
  d.append(LittleEndian(total, kAmountWidth));
  d.append(kAmountWidth, '\xFF');  // tax amount: the register computes it
  d.append(tax);
  d.append('\0');  // department
  d.append(kPaymentMethodFull);
  d.append(task.subject == QLatin1String("service") ? kSubjectService : kSubjectProduct);
  QByteArray name = Encode(cp1251_codec, line.name).left(kNameWidth);
  name.append(kNameWidth - name.size(), '\0');
  d.append(name);
  return d;
}

QByteArray PayonlinePrinter::CloseReceiptData(const DirectPrintTask& task) const {
  const bool cash =
      task.fiscal_mode == DirectPrintTask::CASH || task.fiscal_mode == DirectPrintTask::CASH_BACK;
  const bool card =
      task.fiscal_mode == DirectPrintTask::CARD || task.fiscal_mode == DirectPrintTask::CARD_BACK;
  QByteArray d;
  d.reserve(66);
  d.append(LittleEndian(cash ? task.fiscal_amount : 0, kAmountWidth));
  d.append(LittleEndian(card ? task.fiscal_amount : 0, kAmountWidth));
  d.append(LittleEndian(0, kAmountWidth));  // payment type 3
  d.append(LittleEndian(0, kAmountWidth));  // payment type 4
  d.append(2, '\0');                        // discount
  d.append(taxmode >= 0 && taxmode < 4 ? static_cast<char>(taxmode + 1) : '\0');
  d.append(3, '\0');  // taxes 2 to 4
  d.append('-');
  d.append(39, '\0');
  return d;
}

QByteArray PayonlinePrinter::Code128Bitmap(const QByteArray& code_text) {
  QByteArray code = code_text;
  const int zero = code.indexOf('\0');
  if (zero >= 0) code.truncate(zero);
  const int n = code.size();
  QByteArray bitmap(qMax(1, 3 * ((11 * n + 39) / 8) + 3), '\0');
  const int symbol_pixels = 11 * kModulePixels;
  DrawPattern(bitmap, 12, kCode128Patterns[kCode128StartB], 11);
  int check = kCode128StartB;
  for (int i = 1; i <= n; ++i) {
    const unsigned char byte = static_cast<unsigned char>(code.at(i - 1));
    const int value = byte >= 32 && byte <= 126 ? byte - 32 : 0;
    check += i * value;
    DrawPattern(bitmap, 45 + symbol_pixels * (i - 1), kCode128Patterns[value], 11);
  }
  DrawPattern(bitmap, 45 + symbol_pixels * n, kCode128Patterns[check % 103], 11);
  DrawPattern(bitmap, 45 + symbol_pixels * (n + 1), kCode128Stop, 13);
  return bitmap;
}

bool PayonlinePrinter::PrintTextLine(Port* port, const QString& line) {
  if (line.startsWith(kEan13Markup)) {
    const QString digits = line.mid(kEan13Markup.size(), kEan13Digits);
    if (digits.size() < kEan13Digits) return true;
    bool ok = false;
    qulonglong number = digits.toULongLong(&ok);
    if (!ok) number = 0;
    return Send(port, CMD_EAN13, LittleEndian(static_cast<qint64>(number), 5));
  }
  if (line.startsWith(kBar128Markup)) {
    const QString code = line.mid(kBar128Markup.size());
    if (code.size() > kBar128MaxChars) return true;
    QByteArray data;
    data.append('\x80').append('\0').append('\x02');  // the line repeated 128 times, then the bitmap
    data.append(Code128Bitmap(code.toUtf8()));
    return Send(port, CMD_GRAPHIC_LINE, data);
  }
  int from = 0;
  do {
    QByteArray data(1, kPrintLineFlags);
    data.append(Encode(cp1251_codec, line.mid(from, kLineChars)));
    if (!Send(port, CMD_PRINT_LINE, data)) return false;
    from += kLineChars;
  } while (from < line.size());
  return true;
}

bool PayonlinePrinter::PrintText(Port* port, const QString& content) {
  for (const QString& line : content.split(QLatin1Char('\n'))) {
    if (!PrintTextLine(port, line)) {
      warning() << "failed to print line";
      return false;
    }
  }
  return true;
}

bool PayonlinePrinter::PrintFiscal(Port* port, const DirectPrintTask& task) {
  // Everything that could be refused is checked before the first command goes out.
  QList<QByteArray> sales;
  for (const DirectPrintTaskLine& line : task.lines) {
    const QByteArray data = SaleLineData(line, task);
    if (data.isEmpty()) {
      warning() << "sale line does not fit the register's fields: " << line.name << " count " << line.count
                << " price " << line.price;
      return false;
    }
    sales.append(data);
  }
  if (!task.cashier_inn.isEmpty()) {
    debug() << "user cashier name: " << task.cashier_inn;
    if (task.cashier_inn.size() != kCashierInnLength) {
      warning() << "Invalid cashier INN";
      return false;
    }
  }

  QByteArray status;
  if (!Send(port, CMD_STATUS, QByteArray(), false, &status)) return false;
  if (status.size() <= kModeByte) {
    warning() << "status answer too short, size = " << status.size();
    SetError(kErrorIo, Error::DEVICE_ERROR_TMP, false);
    return false;
  }
  if (static_cast<unsigned char>(status.at(kModeByte)) == MODE_SHIFT_CLOSED) {
    if (!Send(port, CMD_OPEN_SHIFT, QByteArray())) return false;
    debug() << "session opened";
    // The register prints the opening meanwhile. A stop ends the pause: nothing of the receipt
    // has gone out, so the job is kept for reprinting.
    if (!Pause(GetTiming().shift_open_pause_msec)) return false;
  }

  Step step = STEP_NONE;
  // A step failed: its receipt may be open. answer_lost: no answer came (else the register
  // refused with an error code). Returns false: the job is kept, or held when its close is in doubt.
  auto fail = [&](bool answer_lost) {
    if (step == STEP_NONE) return false;
    cancel_pending = true;
    if (step == STEP_CLOSE && answer_lost) {
      // Whether the register took the close is asked with the cancel: its answer counts the
      // receipt or keeps the job (at once, or once the register or the line is back).
      warning() << "the answer to the closing of the receipt was lost; settled by the cancel";
      close_in_doubt = true;
      doubtful_task = task;
      job_held = true;
    }
    if (!port->LineFailed()) SettleOpenReceipt(port);
    return false;
  };

  for (const QByteArray& sale : sales) {
    step = STEP_SALE;
    if (!Send(port, CMD_SALE, sale)) {
      warning() << "failed to register sale";
      return fail(false);
    }
  }
  if (!task.cashier_inn.isEmpty() && !Send(port, CMD_TLV, Tlv(kTagCashierInn, task.cashier_inn.toLatin1()))) {
    warning() << "failed to register cashier INN";
    return fail(false);
  }
  if (!task.cashier_name.isEmpty()) {
    debug() << "use cashier name: " << task.cashier_name;
    if (!Send(port, CMD_TLV,
              Tlv(kTagCashierName, Encode(cp866_codec, task.cashier_name).left(kCashierNameMax)))) {
      warning() << "failed to register cashier NAME";
      return fail(false);
    }
    warning() << "OK register cashier NAME";
  }
  if (!PrintText(port, task.content)) return fail(false);
  step = STEP_CLOSE;
  QByteArray close_answer;
  if (!Send(port, CMD_CLOSE_RECEIPT, CloseReceiptData(task), false, &close_answer))
    return fail(close_answer.isEmpty());
  CountReceipt(task);
  return true;
}

bool PayonlinePrinter::Print(Port* port, const DirectPrintTask& task) {
  job_held = false;
  // Nothing is printed into a receipt that may still be open.
  if (!SettleOpenReceipt(port)) return false;
  if (IsFiscalJob(task)) return PrintFiscal(port, task);
  if (!PrintText(port, task.content)) return false;
  if (!task.particial_cut && !Send(port, CMD_CUT, QByteArray(1, '\x01'))) return false;
  RegisterChequeLength(ChequeLength(task.content.count(QLatin1Char('\n')) + 1, kPlainExtraLength));
  return true;
}
