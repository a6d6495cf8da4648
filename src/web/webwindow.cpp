#include "web/webwindow.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWebFrame>

#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/cashbox.h"
#include "hardcore/devicemap.h"
#include "hardcore/hididprocessordevice.h"
#include "hub/hubclient.h"
#include "web/guinetworkaccessmanager.h"
#include "web/keyboard.h"
#include "web/scriptguard.h"
#include "web/webpage.h"
#include "web/webresources.h"

const char* const Webwindow::kDefaultHost = "ostrel.local";

namespace {

const int kScrollStep = 100;
const int kButtonRightOffset = 150;
const int kButtonUpY = 60;
const int kButtonDownY = 160;
const int kKeyboardButtonY = 260;

QString ButtonStyle(const QString& png) {
  return QStringLiteral("QPushButton {border-image: url(") + png + QStringLiteral(");}");
}

// Stands in for the administration window until the application provides its own.
void RunPlaceholderAdmin(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setWindowTitle(QObject::tr("Администрирование"));
  auto* box = new QVBoxLayout(&dialog);
  box->addWidget(new QLabel(QObject::tr("Окно администрирования недоступно"), &dialog));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  box->addWidget(buttons);
  dialog.exec();
}

Webwindow::AdminRunner& AdminRunnerRef() {
  static Webwindow::AdminRunner runner = RunPlaceholderAdmin;
  return runner;
}

}  // namespace

// --- NavigationWidget ---

NavigationWidget::NavigationWidget(QWidget* parent, QString bright, QString dark)
    : QPushButton(parent), png_bright(bright), png_dark(dark) {
  setFixedSize(QPixmap(png_bright).size());
  setFocusPolicy(Qt::NoFocus);
  setStyleSheet(ButtonStyle(png_bright));
}

void NavigationWidget::ChangePixmap(bool status) {
  // Only on a change: a new style sheet repaints the button, and the window calls this on paints.
  if (status == active) return;
  active = status;
  setStyleSheet(ButtonStyle(status ? png_bright : png_dark));
  setEnabled(status);
}

// --- Webwindow ---

Webwindow::Webwindow(QWidget* parent) : QWebView(parent), js_controller(this) {
  InitWebResources();
  // Before the first page: the script time limit is read once, when the script engine starts.
  ScriptGuard::Install();

  // 1. Page and network access manager.
  auto* web_page = new WebPage(this);
  setPage(web_page);
  network_access_manager = new GuiNetworkAccessManager(this, this);
  web_page->setNetworkAccessManager(network_access_manager);
  web_page->setForwardUnsupportedContent(true);
  connect(web_page, &QWebPage::unsupportedContent, this, &Webwindow::UnsupportedContent);
  web_page->SetHubUrl(StartUrl());

  // 2. Title.
  setWindowTitle(tr("Ostrel: рабочее место оператора, версия 1.41"));

  // 3. Shortcuts.
  auto* admin_shortcut = new QShortcut(QKeySequence(Qt::Key_F1), this);
  admin_shortcut->setContext(Qt::WindowShortcut);
  connect(admin_shortcut, &QShortcut::activated, this, &Webwindow::ShowAdmin);
  auto* full_screen_shortcut = new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_F), this);
  full_screen_shortcut->setContext(Qt::WindowShortcut);
  connect(full_screen_shortcut, &QShortcut::activated, this,
          static_cast<void (Webwindow::*)()>(&Webwindow::ToggleFullScreen));

  // 4. Page objects before each page's scripts run.
  connect(page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &Webwindow::RegisterObjects);

  // 5. Keyboard at the bottom edge, hidden at first.
  keyboard = new Keyboard(this);
  connect(keyboard, &Keyboard::KeyboardClicked, this, &Webwindow::PrintSymbol);
  layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  layout->addWidget(keyboard);
  layout->addStretch(0);
  keyboard->hide();
  // The keyboard types into the page: when the page goes, so does the keyboard.
  connect(page()->mainFrame(), &QWebFrame::loadStarted, keyboard, &QWidget::hide);

  // 6. Overlay buttons.
  scrl_widget_up = new NavigationWidget(this, QStringLiteral(":/images/up_full.png"),
                                        QStringLiteral(":/images/up_trnsp.png"));
  scrl_widget_down = new NavigationWidget(this, QStringLiteral(":/images/down_full.png"),
                                          QStringLiteral(":/images/down_trnsp.png"));
  keyboard_toggle = new NavigationWidget(this, QStringLiteral(":/images/keyboard.png"),
                                         QStringLiteral(":/images/keyboard.png"));
  connect(scrl_widget_up, &QPushButton::clicked, this, &Webwindow::ScrollUp);
  connect(scrl_widget_down, &QPushButton::clicked, this, &Webwindow::ScrollDown);
  connect(keyboard_toggle, &QPushButton::clicked, keyboard, &Keyboard::ToggleVisible);

  // 7. Touch screens only.
  const bool touchscreen =
      Configfile::config &&
      Configfile::config->Get(QStringLiteral("touchscreen"), QStringLiteral("use")).toBool();
  if (!touchscreen) {
    scrl_widget_up->hide();
    scrl_widget_down->hide();
    keyboard_toggle->hide();
  }

  // 8. Size: fixed when asked for, else full screen above everything.
  if (CheatActive(QStringLiteral("OSTREL_WINDOW_SIZE"))) {
    QSize size;
    if (ParseWindowSize(CheatValue(QStringLiteral("OSTREL_WINDOW_SIZE")), &size))
      setFixedSize(size);
    else
      qWarning() << "OSTREL_WINDOW_SIZE: expected <width>x<height>, got"
                 << CheatValue(QStringLiteral("OSTREL_WINDOW_SIZE"));
  } else {
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    showFullScreen();
  }

  // 9. Shortcuts of the simulated devices; the keyboard-wedge reader listens to typed text.
  if (DeviceMap::device_map) {
    DeviceMap::device_map->RegisterFakeShortcuts(this);
    const bool use_hid =
        Configfile::config &&
        Configfile::config->Get(QStringLiteral("common"), QStringLiteral("use_hid_id_reader")).toBool();
    if (use_hid)
      hid_reader = qobject_cast<HIDIdProcessorDevice*>(
          DeviceMap::device_map->GetDevice(QStringLiteral("hid_id_reader")));
    if (hid_reader) installEventFilter(this);
  }

  // 10. The first page comes with the first complete cache.
  if (HubClient::hub_client)
    connect(HubClient::hub_client, &HubClient::OnCacheReady, this, &Webwindow::OnCacheReady);

  // 11. A reload held back for a card purchase goes ahead once the page has its result.
  if (DeviceMap::device_map) {
    for (BankCardProcessorDevice* terminal : DeviceMap::device_map->GetBankCardProcessorDevices()) {
      auto* object = static_cast<BankCardProcessorPageObject*>(js_controller.GetPageObjects().For(terminal));
      object->SetPurchaseClosedHandler([this] {
        if (!reload_pending || admin_running) return;
        reload_pending = false;
        QMetaObject::invokeMethod(this, "OnCacheReady", Qt::QueuedConnection);
      });
    }
  }
}

bool Webwindow::IsPurchaseOpen() {
  if (!DeviceMap::device_map) return false;
  for (BankCardProcessorDevice* terminal : DeviceMap::device_map->GetBankCardProcessorDevices())
    if (static_cast<BankCardProcessorPageObject*>(js_controller.GetPageObjects().For(terminal))
            ->IsPurchaseOpen())
      return true;
  return false;
}

Webwindow::~Webwindow() {
  if (hid_reader) removeEventFilter(this);
  // The page goes first, while the controller its scripts hold is still alive (the view notices
  // its page's destruction and forgets it); then the page's objects, before the controller.
  delete page();
  qDeleteAll(findChildren<PageScope*>(QString(), Qt::FindDirectChildrenOnly));
  page_scope = nullptr;
}

void Webwindow::SetAdminRunner(AdminRunner runner) {
  AdminRunnerRef() = runner ? std::move(runner) : AdminRunner(RunPlaceholderAdmin);
}

bool Webwindow::ParseWindowSize(const QString& value, QSize* size) {
  const QStringList parts = value.split(QLatin1Char('x'), Qt::KeepEmptyParts);
  if (parts.size() != 2) return false;
  bool ok_width = false;
  bool ok_height = false;
  const int width = parts.at(0).toInt(&ok_width, 10);
  const int height = parts.at(1).toInt(&ok_height, 10);
  // A zero or negative size would leave the kiosk without a visible window.
  if (!ok_width || !ok_height || width <= 0 || height <= 0 || width > QWIDGETSIZE_MAX ||
      height > QWIDGETSIZE_MAX)
    return false;
  *size = QSize(width, height);
  return true;
}

QUrl Webwindow::StartUrl() {
  if (CheatActive(QStringLiteral("OSTREL_SESSION_URL")))
    return QUrl(CheatValue(QStringLiteral("OSTREL_SESSION_URL")));
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QString::fromLatin1(kDefaultHost));
  url.setPath(QStringLiteral("/login.html"));
  return url;
}

void Webwindow::ScrollUp() {
  page()->mainFrame()->scroll(0, -kScrollStep);
  SetScrollAppearance();
}

void Webwindow::ScrollDown() {
  page()->mainFrame()->scroll(0, kScrollStep);
  SetScrollAppearance();
}

void Webwindow::ToggleKeyboard() {
  keyboard->ToggleVisible();
}

void Webwindow::PrintSymbol(int key, QString text) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text, false, 1);
  QApplication::sendEvent(this, &press);
}

void Webwindow::OnCacheReady() {
  // Held back while the administration window is open, and while a card purchase the page started
  // has not been answered to it: a reload then would leave the money taken and no receipt.
  if (admin_running || IsPurchaseOpen()) {
    reload_pending = true;
    return;
  }
  if (HubClient::hub_client) HubClient::hub_client->ApplyDownloadedCache();
  load(StartUrl());
}

void Webwindow::ToggleFullScreen(bool force) {
  if (!isFullScreen() || force) {
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    showFullScreen();
  } else {
    setWindowFlags(windowFlags() & ~Qt::WindowStaysOnTopHint);
    showNormal();
  }
}

void Webwindow::ToggleFullScreen() {
  if (isFullScreen()) {
    setWindowFlags(windowFlags() & ~Qt::WindowStaysOnTopHint);
    showNormal();
  } else {
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    showFullScreen();
  }
}

void Webwindow::ShowAdmin() {
  RunAdmin();
}

void Webwindow::RunAdmin() {
  if (admin_running) return;
  admin_running = true;
  const AdminRunner runner = AdminRunnerRef();
  runner(this);
  admin_running = false;
  if (reload_pending) {
    reload_pending = false;
    // Out of the caller's stack: the caller may be a script of the page being replaced.
    QMetaObject::invokeMethod(this, "OnCacheReady", Qt::QueuedConnection);
  }
}

void Webwindow::RetirePageScope() {
  if (!page_scope) return;
  page_scope->Release();
  page_scope->deleteLater();
  page_scope = nullptr;
}

void Webwindow::RegisterObjects() {
  // A new script context: the page before it is gone, and so are its objects, with every
  // connection its scripts made to their signals.
  RetirePageScope();
  QWebFrame* frame = page()->mainFrame();
  // Only a page that came from the hub talks to the devices and the hub.
  if (!static_cast<WebPage*>(page())->IsHubUrl(frame->url())) {
    if (!frame->url().isEmpty()) qWarning() << "no page objects for a page not of the hub:" << frame->url();
    return;
  }
  // The page gets objects of its own that carry only its calls, cannot be deleted by a script and
  // go with the page; they forward to the window's stand-ins.
  page_scope = new PageScope(&js_controller, this);
  PageObjects& objects = js_controller.GetPageObjects();
  frame->addToJavaScriptWindowObject(QStringLiteral("controller"), page_scope->Controller());
  if (DeviceMap::device_map) {
    if (CashBox* cashbox = DeviceMap::device_map->GetCashBox())
      frame->addToJavaScriptWindowObject(QStringLiteral("cashbox"), page_scope->Wrap(objects.For(cashbox)));
    if (BankCardProcessorDevice* processor = DeviceMap::device_map->GetBankCardProcessor())
      frame->addToJavaScriptWindowObject(QStringLiteral("bankcard_processor"),
                                         page_scope->Wrap(objects.For(processor)));
  }
  if (HubClient::hub_client)
    frame->addToJavaScriptWindowObject(QStringLiteral("hub_client"),
                                       page_scope->Wrap(objects.For(HubClient::hub_client)));
}

QString Webwindow::DownloadDir() {
  return QDir(config.home_path).filePath(QStringLiteral("downloads"));
}

QString Webwindow::DownloadFileName(const QString& suggested) {
  QString name = suggested.section(QRegularExpression(QStringLiteral("[/\\\\]")), -1);
  for (QChar& c : name)
    if (c.unicode() < 0x20 || c == QChar(0x7f) || QStringLiteral(":*?\"<>|").contains(c))
      c = QLatin1Char('_');
  while (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char(' '))) name.remove(0, 1);
  name = name.trimmed().left(100);
  return name.isEmpty() ? QStringLiteral("download") : name;
}

void Webwindow::UnsupportedContent(QNetworkReply* reply) {
  if (!reply) return;
  // The slot owns the reply from here on. Saved whole once complete, never a truncated file.
  if (reply->isFinished()) {
    SaveDownload(reply);
    return;
  }
  connect(reply, &QNetworkReply::finished, this, [this, reply]() { SaveDownload(reply); });
}

void Webwindow::SaveDownload(QNetworkReply* reply) {
  reply->deleteLater();
  QString suggested;
  const QString disposition = QString::fromLatin1(reply->rawHeader("Content-Disposition"));
  const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral("filename\\s*=\\s*(\"([^\"]*)\"|[^;]*)")).match(disposition);
  if (match.hasMatch())
    suggested = match.captured(2).isEmpty() ? match.captured(1).trimmed() : match.captured(2);
  if (suggested.isEmpty()) suggested = reply->url().fileName();
  const QString name = DownloadFileName(suggested);

  // Owner-only like the rest of the configuration directory; an existing file is never opened:
  // the name gets a number instead.
  const QString dir = DownloadDir();
  QDir().mkpath(dir);
  QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot > 0 ? name.left(dot) : name;
  const QString extension = dot > 0 ? name.mid(dot) : QString();
  const bool received = reply->error() == QNetworkReply::NoError;
  const QByteArray content = reply->readAll();
  QFile file;
  bool saved = false;
  for (int n = 0; received && n < 1000 && !saved; ++n) {
    file.setFileName(QDir(dir).filePath(n == 0 ? name : stem + QStringLiteral(" (%1)").arg(n) + extension));
    saved = file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    if (!saved && file.error() != QFileDevice::OpenError) break;
    if (!saved && !QFileInfo::exists(file.fileName()) && !QFileInfo(file.fileName()).isSymLink()) break;
  }
  const QString file_name = file.fileName().isEmpty() ? QDir(dir).filePath(name) : file.fileName();
  if (saved) {
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    saved = file.write(content) == content.size();
    saved = file.flush() && saved;
    file.close();
    if (!saved) file.remove();
  }
  if (saved) {
    qDebug() << "download saved:" << file_name;
    QMessageBox::information(this, tr("Сохранено"), tr("Файл экспорта сохранен: ") + file_name,
                             QMessageBox::Ok);
  } else {
    qWarning() << "download not saved:" << file_name << reply->errorString() << file.errorString();
    QMessageBox::warning(this, tr("Ошибка"), tr("Ошибка записи в файл экспорта: ") + file_name,
                         QMessageBox::Ok);
  }
}

void Webwindow::SetScrollAppearance() {
  const int x = width() - kButtonRightOffset;
  scrl_widget_up->move(x, kButtonUpY);
  scrl_widget_down->move(x, kButtonDownY);
  keyboard_toggle->move(x, kKeyboardButtonY);

  QWebFrame* frame = page()->mainFrame();
  const int position = frame->scrollPosition().y();
  const int viewport = page()->viewportSize().height();
  const int content = frame->contentsSize().height();
  scrl_widget_up->ChangePixmap(position != 0);
  scrl_widget_down->ChangePixmap(position + viewport < content);
}

bool Webwindow::event(QEvent* e) {
  const bool result = QWebView::event(e);
  switch (e->type()) {
    case QEvent::Paint:
    case QEvent::Resize:
    case QEvent::WindowActivate:
      SetScrollAppearance();
      break;
    default:
      break;
  }
  return result;
}

bool Webwindow::eventFilter(QObject* watched, QEvent* e) {
  // A keyboard-wedge reader types like a keyboard: its characters go to the reader and, as typed
  // text, to the page as well. Key events made by the on-screen keyboard are not the reader's.
  if (watched == this && e->type() == QEvent::KeyPress && e->spontaneous() && hid_reader) {
    const QString text = static_cast<QKeyEvent*>(e)->text();
    if (!text.isEmpty()) hid_reader->Input(text);
  }
  return QWebView::eventFilter(watched, e);
}
