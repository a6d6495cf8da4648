#include "web/jscontroller.h"

#include <QVariantList>
#include <cmath>
#include <limits>

#include "core/configfile.h"
#include "core/log.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "hardcore/idprocessordevice.h"
#include "printers/printerdevice.h"
#include "web/webwindow.h"

namespace {

// A whole number in [minimum, INT32_MAX] from a script value (numbers arrive as doubles, but a
// page may also pass decimal text). Fractions, NaN, negative and oversized values are refused.
bool ToWholeNumber(const QVariant& value, qint64 minimum, qint32* result) {
  double number = 0;
  switch (value.type()) {
    case QVariant::Double:
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
      number = value.toDouble();
      break;
    case QVariant::String: {
      bool ok = false;
      number = value.toString().trimmed().toDouble(&ok);
      if (!ok) return false;
      break;
    }
    default:
      return false;
  }
  if (!std::isfinite(number) || number != std::floor(number)) return false;
  if (number < double(minimum) || number > double(std::numeric_limits<qint32>::max())) return false;
  *result = static_cast<qint32>(number);
  return true;
}

// "fiscal_amount": pages route a non-fiscal slip to the fiscal printer with null, "" or false;
// those count as 0. Otherwise a whole number, never negative.
bool ToFiscalAmount(const QVariant& value, qint32* result) {
  if (!value.isValid() || value.userType() == QMetaType::Nullptr ||
      (value.userType() == QMetaType::VoidStar && !value.value<void*>()) ||
      (value.type() == QVariant::String && value.toString().isEmpty()) ||
      (value.type() == QVariant::Bool && !value.toBool())) {
    *result = 0;
    return true;
  }
  return ToWholeNumber(value, 0, result);
}

DirectPrintTask::FiscalMode FiscalModeFromText(const QVariant& value) {
  if (value.type() != QVariant::String) return DirectPrintTask::CASH;
  const QString mode = value.toString();
  if (mode == QLatin1String("card")) return DirectPrintTask::CARD;
  if (mode == QLatin1String("card_back")) return DirectPrintTask::CARD_BACK;
  if (mode == QLatin1String("cash_back")) return DirectPrintTask::CASH_BACK;
  return DirectPrintTask::CASH;
}

QVariantMap OptionsMap(const QVariant& options) {
  return options.type() == QVariant::Map ? options.toMap() : QVariantMap();
}

PrinterDevice* GetDeviceByOpt(const QVariant& options) {
  DeviceMap* device_map = DeviceMap::device_map;
  if (!device_map) return nullptr;
  const QVariantMap map = OptionsMap(options);
  if (map.contains(QStringLiteral("device_id")))
    return qobject_cast<PrinterDevice*>(
        device_map->GetDeviceById(map.value(QStringLiteral("device_id")).toString(), DEVICE_PRINTER));
  if (map.contains(QStringLiteral("fiscal_amount"))) return device_map->GetPrinterDevice<PrinterDevice>(true);
  return device_map->GetPrinterDevice<PrinterDevice>(false);
}

// "extra_count" of section "printer": a non-negative whole number, at most kMaxExtraCount.
unsigned int ExtraCount() {
  if (!Configfile::config) return 0;
  const QVariant value = Configfile::config->Get(QStringLiteral("printer"), QStringLiteral("extra_count"));
  if (value.isNull()) return 0;
  qint32 count = 0;
  if (!ToWholeNumber(value, 0, &count)) {
    qWarning() << "Print: ignoring invalid printer extra_count" << value;
    return 0;
  }
  if (static_cast<unsigned int>(count) > JSController::kMaxExtraCount) {
    qWarning() << "Print: printer extra_count" << count << "limited to" << JSController::kMaxExtraCount;
    return JSController::kMaxExtraCount;
  }
  return static_cast<unsigned int>(count);
}

QString OutcomeMessage(const QString& outcome) {
  if (outcome == QLatin1String("registered")) return QStringLiteral("Чек напечатан");
  if (outcome == QLatin1String("printed")) return QStringLiteral("Чек напечатан");
  if (outcome == QLatin1String("kept"))
    return QStringLiteral("Чек не напечатан и сохранён для повторной печати. Не выдавайте товар без чека.");
  return QStringLiteral("Чек не напечатан");
}

}  // namespace

JSController::JSController(Webwindow* window) : webwindow(window) {}

void JSController::Listen(PrinterDevice* printer) {
  for (int i = listened.size() - 1; i >= 0; --i) {
    if (listened.at(i) == printer) return;
    if (listened.at(i).isNull()) listened.removeAt(i);
  }
  listened.append(printer);
  // A functor, not a slot: the page reaches no extra call through this. Queued: the page hears
  // the outcome after its Print call returned, even from a printer that ends a job at once.
  connect(
      printer, &PrinterDevice::JobOutcomeSignal, this,
      [this](QString job_id, QString outcome) {
        QVariantMap map;
        map.insert(QStringLiteral("job_id"), job_id);
        map.insert(QStringLiteral("outcome"), outcome);
        map.insert(QStringLiteral("message"), OutcomeMessage(outcome));
        emit PrintOutcome(map);
      },
      Qt::QueuedConnection);
}

QVariant JSController::Print(QVariant content, QVariant options) {
  if (content.type() != QVariant::String || options.type() != QVariant::Map) return false;
  const QString text = content.toString();
  if (text.size() > kMaxContentLength) {
    qWarning() << "Print: receipt text too long," << text.size() << "characters";
    return false;
  }
  const QVariantMap map = options.toMap();

  DirectPrintTask task;
  task.content = text;
  if (map.contains(QStringLiteral("fiscal_amount")) &&
      !ToFiscalAmount(map.value(QStringLiteral("fiscal_amount")), &task.fiscal_amount)) {
    qWarning() << "Print: invalid fiscal_amount" << map.value(QStringLiteral("fiscal_amount"));
    return false;
  }
  task.fiscal_mode = FiscalModeFromText(map.value(QStringLiteral("fiscal_mode")));
  task.particial_cut = map.value(QStringLiteral("particial_cut")).toBool();
  task.cashier_inn = map.value(QStringLiteral("cashier_inn")).toString();
  task.cashier_name = map.value(QStringLiteral("cashier_name")).toString();
  if (map.contains(QStringLiteral("subject"))) task.subject = map.value(QStringLiteral("subject")).toString();
  if (map.contains(QStringLiteral("job_id"))) {
    const QVariant job_id = map.value(QStringLiteral("job_id"));
    if (job_id.type() != QVariant::String || job_id.toString().isEmpty() ||
        job_id.toString().size() > kMaxJobIdLength) {
      qWarning() << "Print: invalid job_id";
      return false;
    }
    task.job_id = job_id.toString();
  }
  // The card purchase this receipt is paid with ("purchase_id" of the terminal's Result), when the
  // page names it; anything but a positive whole number counts as not named.
  qint32 card_purchase = 0;
  if (ToWholeNumber(map.value(QStringLiteral("card_purchase")), 1, &card_purchase))
    task.card_purchase_id = card_purchase;

  if (map.contains(QStringLiteral("lines"))) {
    const QVariant lines = map.value(QStringLiteral("lines"));
    if (lines.type() != QVariant::List) {
      qWarning() << "Print: invalid line params";
      return false;
    }
    for (const QVariant& item : lines.toList()) {
      const QVariantMap line_map = item.type() == QVariant::Map ? item.toMap() : QVariantMap();
      DirectPrintTaskLine line;
      line.name = line_map.value(QStringLiteral("name")).toString();
      if (line_map.isEmpty() || line.name.isEmpty() || line.name.size() > kMaxContentLength ||
          !ToWholeNumber(line_map.value(QStringLiteral("price")), 1, &line.price) ||
          !ToWholeNumber(line_map.value(QStringLiteral("count")), 1, &line.count)) {
        qWarning() << "Print: invalid line params";
        return false;
      }
      task.lines.append(line);
    }
  }

  PrinterDevice* printer = GetDeviceByOpt(options);
  if (!printer) return false;

  // Print() wraps header and footer around the content in place: each copy starts from the
  // task as built here, so every copy carries them exactly once.
  const DirectPrintTask built = task;
  if (!task.job_id.isEmpty()) Listen(printer);
  printer->Print(task);
  const unsigned int copies = ExtraCount();
  for (unsigned int i = 0; i < copies; ++i) {
    DirectPrintTask copy = built;
    copy.fiscal_amount = 0;
    copy.job_id.clear();
    printer->Print(copy);
  }
  return true;
}

QVariant JSController::Print(QVariant content) {
  return Print(content, QVariant());
}

QVariant JSController::PrinterStatus(QVariant options) {
  QVariantMap status;
  PrinterDevice* printer = GetDeviceByOpt(options);
  if (!printer) {
    QVariantMap error;
    error.insert(QStringLiteral("latched"), true);
    error.insert(QStringLiteral("errstr"), tr("Не сконфигурирован"));
    status.insert(QStringLiteral("ready"), false);
    status.insert(QStringLiteral("errors"), QVariantList() << error);
    return status;
  }
  // The driver knows which of its errors stop printing (paper near its end does not).
  const Device::ErrorSet error_set = printer->GetErrorSet();
  if (printer->IsReady()) {
    status.insert(QStringLiteral("ready"), true);
    status.insert(QStringLiteral("errors"), QString(QLatin1String("")));
    return status;
  }
  QVariantList errors;
  for (const Device::Error& error : error_set) {
    QVariantMap item;
    item.insert(QStringLiteral("latched"), error.type == Device::Error::DEVICE_ERROR_LATCHED);
    item.insert(QStringLiteral("errstr"), error.errstr);
    errors.append(item);
  }
  status.insert(QStringLiteral("ready"), false);
  status.insert(QStringLiteral("errors"), errors);
  return status;
}

QVariant JSController::PrinterStatus() {
  return PrinterStatus(QVariant());
}

QVariant JSController::Admin() {
  if (webwindow) webwindow->RunAdmin();
  return QVariant();
}

QObject* JSController::GetIdProcessorDevice(QVariantMap options) {
  if (!DeviceMap::device_map) return nullptr;
  // "device_id" picks a reader by its driver id (a workstation may have a card dispenser and a
  // card reader); without it, the first identifier processor.
  const QString wanted = options.value(QStringLiteral("device_id")).toString();
  for (IdProcessorDevice* device : DeviceMap::device_map->GetIdProcessorDevices())
    if (wanted.isEmpty() || device->GetId() == wanted) return page_objects.For(device);
  return nullptr;
}

QObject* JSController::GetBankCardProcessorDevice(QVariantMap) {
  if (!DeviceMap::device_map) return nullptr;
  const QList<BankCardProcessorDevice*> devices = DeviceMap::device_map->GetBankCardProcessorDevices();
  return devices.isEmpty() ? nullptr : page_objects.For(devices.first());
}
