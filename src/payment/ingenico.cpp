#include "payment/ingenico.h"

#include <QTextCodec>

#include <chrono>
#include <utility>

#include "hardcore/port.h"
#include "payment/ingenicorelay.h"

using IngenicoProtocol::Command;

namespace {

QString FromCp1251(const QByteArray& bytes) {
  static QTextCodec* codec = QTextCodec::codecForName("Windows-1251");
  return codec ? codec->toUnicode(bytes) : QString::fromLatin1(bytes);
}

}  // namespace

// One exchange: the command table and what each row does, over the frame link and the socket
// table of this exchange.
class Ingenico::Exchange {
 public:
  Exchange(Ingenico* owner, Port* port)
      : device(owner),
        link(
            port, owner->timing.frame_timeout_msec, owner->timing.stop_slice_msec,
            [owner] { return owner->Stopping(); }, owner),
        relay(
            owner->timing.socket_timeout_msec, owner->timing.stop_slice_msec,
            [owner] { return owner->Stopping(); }, owner->limits.max_sockets) {}

  // Sends the request and serves the terminal until "ENDTR", silence, a failed send or stop.
  // terminal_answered: at least one frame came back.
  CmdResult Run(const QByteArray& request, bool* terminal_answered) {
    *terminal_answered = false;
    if (!link.Send(request)) return result;
    QByteArray payload;
    for (;;) {
      if (!link.Recv(payload)) {
        if (link.Stopped()) device->warning() << "exchange ended: the device is stopping";
        break;
      }
      *terminal_answered = true;
      if (payload.isEmpty()) continue;
      const Command command = Command::Parse(payload);
      const QByteArray reply = command.well_formed ? Do(command) : QByteArray("ER");
      if (!link.Send(reply)) break;
      if (command.kind == Command::OTHER && command.ends_exchange) {
        result.result = true;
        break;
      }
    }
    relay.Clear();
    return result;
  }

 private:
  typedef QByteArray (Exchange::*Handler)(const Command&);
  struct Row {
    Command::Kind kind;
    Handler handler;
  };
  static const Row kHandlers[];

  // The row's handler; a command of any other kind is answered "OK".
  QByteArray Do(const Command& c);

  // A debug line of the device, worded as debug() << ... writes it (items separated by blanks,
  // one after the last), for the lines of every relayed block: without a debug stream each.
  void Trace(const QString& text) const {
    Log::log.Flush(QtDebugMsg, text + QLatin1Char(' '), device->ModuleUid());
  }

  QByteArray OpenSocket(const Command&) {
    const int index = relay.Open();
    if (index >= 0) return "OK:" + QByteArray::number(index);
    // Once per exchange: a terminal that keeps asking would fill the log otherwise.
    if (!sockets_refused)
      device->warning() << "socket refused: the exchange has" << relay.Size() << "already";
    sockets_refused = true;
    return "ER";
  }

  QByteArray Ioctl(const Command& c) {
    if (!relay.Has(c.index)) return "ER";
    const int msec = static_cast<int>(qBound<qint64>(0, c.value, INT_MAX / 10) * 10);
    relay.SetTimeout(c.index, msec);
    device->debug() << "set timeout" << msec << "msec";
    return "OK";
  }

  QByteArray Connect(const Command& c) {
    if (!relay.Has(c.index)) return "ER";
    qDebug().noquote() << "start connection to" << QString::fromLatin1(c.host) + ":" + QString::number(c.port)
                       << "socket :" << c.index;
    if (!device->IsHostAllowed(c.host, c.port)) {
      device->warning() << "connection to" << QString::fromLatin1(c.host) << c.port
                        << "refused: not in allowed_hosts";
      return "ER";
    }
    QString error;
    if (!relay.Connect(c.index, c.host, static_cast<int>(c.port), &error)) {
      qWarning().noquote() << "connection failed" << error;
      return "ER";
    }
    qDebug() << "connection OK";
    return "OK";
  }

  QByteArray Disconnect(const Command& c) { return relay.Disconnect(c.index) ? "OK" : "ER"; }

  QByteArray Write(const Command& c) {
    if (!relay.Has(c.index)) return "ER";
    const int taken = relay.Write(c.index, c.data);
    Trace(QStringLiteral("write to socket ") + QString::number(c.index) + QStringLiteral(" data, size = ") +
          QString::number(taken) + QStringLiteral(" / ") + QString::number(c.data.size()));
    return "OK";
  }

  QByteArray Read(const Command& c) {
    if (!relay.Has(c.index) || c.value <= 0) return "ER";
    const QByteArray head = QByteArray::number(c.index) + ':';
    // The reply must fit one frame, whatever maximum the terminal asks for.
    const int max = static_cast<int>(qMin<qint64>(c.value, IngenicoProtocol::kMaxPayload - head.size()));
    const QByteArray data = relay.Read(c.index, max);
    Trace(QStringLiteral("read from socket ") + QString::number(c.index) + QStringLiteral(" data, size = ") +
          QString::number(data.size()) + QStringLiteral(" from ") + QString::number(c.value));
    return head + data;
  }

  QByteArray Status(const Command& c) {
    const QString text = FromCp1251(c.data);
    device->debug() << "DEBUG:" << text;
    device->EmitMessage(QStringLiteral("status"), text);
    return "OK";
  }

  QByteArray Warning(const Command& c) {
    const QString text = FromCp1251(c.data);
    device->warning() << "WARNING:" << text;
    device->EmitMessage(QStringLiteral("warning"), text);
    return "OK";
  }

  QByteArray Print(const Command& c) {
    // The cheque is bounded: what comes past the limit is dropped. Windows-1251 gives one
    // character per byte.
    const int max = device->limits.max_cheque_chars;
    const int room = max - result.cheque.size();
    if (c.data.size() + 1 <= room) {
      result.cheque += FromCp1251(c.data) + QLatin1Char('\n');
      return "OK";
    }
    if (room > 0) result.cheque += FromCp1251(c.data.left(room - 1)) + QLatin1Char('\n');
    if (!cheque_cut) device->warning() << "cheque text over" << max << "characters: the rest is dropped";
    cheque_cut = true;
    return "OK";
  }

  QByteArray StoreRc(const Command& c) {
    // A code that cannot be read is kept as "no code": only a readable 0 approves a purchase.
    bool ok = false;
    const uint code = c.data.trimmed().toUInt(&ok);
    if (!ok || code > uint(INT_MAX)) {
      device->warning() << "unreadable result code" << QString::fromLatin1(c.data.left(32));
      result.code = -1;
    } else {
      result.code = static_cast<int>(code);
    }
    // The bank approved: from this answer on the terminal may finish the charge whatever becomes
    // of the line or of this program, so the purchase is on disk before the terminal hears "OK".
    if (result.code == 0 && device->exchange_amount > 0 && device->approval_record == 0)
      device->approval_record = device->RecordApproval(device->exchange_amount, 0);
    return "OK";
  }

  Ingenico* device;
  IngenicoProtocol::FrameLink link;
  IngenicoRelay relay;
  CmdResult result;
  bool sockets_refused = false;  // the socket table was full (warned once)
  bool cheque_cut = false;       // cheque text was dropped (warned once)
};

const Ingenico::Exchange::Row Ingenico::Exchange::kHandlers[] = {
    {Command::DEVICEOPEN, &Exchange::OpenSocket}, {Command::IOCTL, &Exchange::Ioctl},
    {Command::CONNECT, &Exchange::Connect},       {Command::DISCONNECT, &Exchange::Disconnect},
    {Command::WRITE, &Exchange::Write},           {Command::READ, &Exchange::Read},
    {Command::STATUS, &Exchange::Status},         {Command::WARNING, &Exchange::Warning},
    {Command::PRINT, &Exchange::Print},           {Command::STORERC, &Exchange::StoreRc},
};

QByteArray Ingenico::Exchange::Do(const Command& c) {
  for (const Row& row : kHandlers)
    if (row.kind == c.kind) return (this->*row.handler)(c);
  return "OK";
}

// --- Ingenico ---

Ingenico::Ingenico(QString device_uid) : BankCardProcessorDevice(device_uid) {}

Ingenico::~Ingenico() {
  // The loop uses this object's members to its end: never go away under it.
  StopAndJoin();
}

QString Ingenico::GetName() {
  return QStringLiteral("Ingenico");
}

QString Ingenico::GetId() {
  return QStringLiteral("ingenico");
}

PortSettings Ingenico::GetRecommendedSettings() {
  return PortSettings(PortSettings::BAUDRATE_115200, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                      PortSettings::STOPBIT_ENABLE);
}

bool Ingenico::IsReady() {
  {
    // Ready means a purchase would be taken: not while the line is still being reopened.
    std::lock_guard<std::mutex> lock(request_mutex);
    if (line_away) return false;
  }
  return running && !HasError(Error::DEVICE_ERROR_LATCHED);
}

bool Ingenico::IsBusy() const {
  std::lock_guard<std::mutex> lock(request_mutex);
  return busy;
}

bool Ingenico::StartPurchase(int value) {
  std::lock_guard<std::mutex> lock(request_mutex);
  if (busy) return false;
  if (value <= 0) {
    warning() << "purchase refused, amount" << value;
    return false;
  }
  if (line_away) {
    // Not kept for later: the customer would find a payment started long after asking.
    warning() << "purchase refused, the terminal's line is away";
    return false;
  }
  amount = value;
  debug() << "purchase request, amount" << value;
  WakeLoop();
  return true;
}

void Ingenico::StartReconciliation() {
  std::lock_guard<std::mutex> lock(request_mutex);
  if (!need_reconciliation) reconciliation_failure_told = false;
  need_reconciliation = true;
}

void Ingenico::AdminMenu() {
  std::lock_guard<std::mutex> lock(request_mutex);
  need_admin_menu = true;
}

void Ingenico::CashierMenu() {
  std::lock_guard<std::mutex> lock(request_mutex);
  need_cashier_menu = true;
}

const DeviceParams& Ingenico::ParamTable() {
  static const DeviceParams table{
      DeviceParam::HostList("allowed_hosts",
                            QT_TRANSLATE_NOOP("DeviceParams",
                                              "Адреса банка, к которым терминал может подключаться "
                                              "(хост:порт через запятую)")),
  };
  return table;
}

bool Ingenico::IsHostAllowed(const QByteArray& host, qint64 port) const {
  if (allowed_hosts.isEmpty()) return true;
  return allowed_hosts.contains(QString::fromLatin1(host).trimmed().toLower() + QLatin1Char(':') +
                                QString::number(port));
}

Ingenico::CmdResult Ingenico::ProcessCmd(Port* port, const QByteArray& request) {
  {
    std::lock_guard<std::mutex> lock(request_mutex);
    busy = true;
  }
  bool answered = false;
  CmdResult result;
  {
    Exchange exchange(this, port);
    result = exchange.Run(request, &answered);
  }
  if (running) {
    if (answered)
      UnsetTerminalSilent();
    else if (!stop)
      SetError(QString::fromLatin1(kErrorConnect));
  }
  {
    std::lock_guard<std::mutex> lock(request_mutex);
    busy = false;
  }
  return result;
}

void Ingenico::EmitMessage(const QString& kind, const QString& text) {
  QVariantMap data;
  data.insert(QStringLiteral("text"), text);
  emit Event(kind, data);
}

void Ingenico::UnsetTerminalSilent() {
  if (HasError(QString::fromLatin1(kErrorConnect))) ClearError();
}

bool Ingenico::ProcessPayment(Port* port, int value) {
  exchange_amount = value;
  approval_record = 0;
  const CmdResult r = ProcessCmd(port, IngenicoProtocol::PurchaseRequest(value));
  const qint64 record = approval_record;
  exchange_amount = 0;
  approval_record = 0;
  const bool approved = r.result && r.code == 0;
  // The terminal approved, then the exchange broke off before its end: the page hears "not
  // approved", but the card may be charged, so the result and the record say it is uncertain.
  const bool uncertain = !r.result && r.code == 0;
  debug() << "purchase" << value
          << (approved    ? "approved"
              : uncertain ? "uncertain"
                          : "not approved")
          << "code" << r.code;
  SetResult(value, approved, r.cheque, r.code, uncertain, record);
  return approved;
}

void Ingenico::ProcessMenu(Port* port) {
  bool admin = false;
  {
    std::lock_guard<std::mutex> lock(request_mutex);
    if (!need_admin_menu && !need_cashier_menu) return;
    admin = need_admin_menu;
  }
  ProcessCmd(port, admin ? IngenicoProtocol::AdminMenuRequest() : IngenicoProtocol::CashierMenuRequest());
  std::lock_guard<std::mutex> lock(request_mutex);
  need_admin_menu = false;
  need_cashier_menu = false;
}

bool Ingenico::Probe(Port* port, PortSettings& settings) {
  if (!port || !port->Open(settings)) return false;
  const CmdResult r = ProcessCmd(port, IngenicoProtocol::PurchaseRequest(0));
  port->Close();
  return r.result;
}

bool Ingenico::Run(Port* port, PortSettings settings, QVariantMap params) {
  const QString key = QStringLiteral("allowed_hosts");
  const QVariant allowed = params.value(key);
  // The device map starts the terminal only with a list its table takes; a caller that starts it
  // directly with items that do not read gets the items that do.
  QList<DeviceParams::Problem> problems;
  allowed_hosts = ParamTable().Read(params, &problems).List(key);
  for (const DeviceParams::Problem& problem : qAsConst(problems))
    warning() << "parameter" << problem.key << "partly refused (" << problem.why << ")";
  if (!allowed_hosts.isEmpty())
    debug() << "bank hosts limited to" << allowed;
  else if (allowed.isValid())
    warning() << "no host:port in \"allowed_hosts\"" << allowed << ": the terminal may connect to any host";
  else
    warning() << "no \"allowed_hosts\" set: the terminal may connect to any host";
  if (!port || !port->Open(settings)) {
    SetError(QString::fromLatin1(kErrorConnect));
    return false;
  }
  running = true;
  UpdateState();
  while (!stop) {
    if (!port->LineFailed()) WaitForRequest(timing.pass_interval_msec, [this] { return amount != 0; });
    const int pending = WithRequests([this] { return std::exchange(amount, 0); });
    if (stop) break;
    if (!port->CheckLine()) {
      // Unplugged or reset: a purchase asked for meanwhile fails now; the same port is opened
      // again, and purchases are taken once it is back.
      {
        std::lock_guard<std::mutex> lock(request_mutex);
        line_away = true;
      }
      if (pending > 0) {
        warning() << "purchase" << pending << "not started: the terminal's line is away";
        SetResult(pending, false, QString());
      }
      const bool back = Reconnect(port, settings);
      std::lock_guard<std::mutex> lock(request_mutex);
      line_away = false;
      if (!back) break;
      continue;
    }
    if (pending > 0) ProcessPayment(port, pending);
    if (stop) break;

    bool reconcile = false;
    {
      std::lock_guard<std::mutex> lock(request_mutex);
      reconcile = need_reconciliation;
    }
    if (reconcile) {
      // A reconciliation stays asked for until one completes. Its outcome and slip go to the
      // operator: every completed one, and the first failed attempt of a request.
      const CmdResult r = ProcessCmd(port, IngenicoProtocol::ReconciliationRequest());
      bool tell = r.result;
      {
        std::lock_guard<std::mutex> lock(request_mutex);
        if (r.result) {
          need_reconciliation = false;
          reconciliation_failure_told = false;
        } else if (!reconciliation_failure_told) {
          reconciliation_failure_told = tell = true;
        }
      }
      if (tell) {
        debug() << "reconciliation" << (r.result ? "completed, code" : "failed, code") << r.code;
        emit ServiceResult({{QStringLiteral("operation"), QStringLiteral("reconciliation")},
                            {QStringLiteral("result"), r.result},
                            {QStringLiteral("code"), r.code},
                            {QStringLiteral("cheque"), r.cheque}});
      }
    }
    if (stop) break;
    ProcessMenu(port);
  }
  running = false;
  port->Close();
  UpdateState();
  return true;
}
