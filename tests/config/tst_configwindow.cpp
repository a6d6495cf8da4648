// Configuration mode: the window and its pages against a real device map whose ports are
// simulator pseudo-terminals in OSTREL_PORT_DIR.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

#include "config/configdevice.h"
#include "config/confighub.h"
#include "config/configprinter.h"
#include "config/configwindow.h"
#include "config/hubpresets.h"
#include "config/paramdialog.h"
#include "config/paramtable.h"
#include "core/variantfile.h"
#include "hardcore/devicemap.h"
#include "hardcore/devicetest.h"
#include "hardcore/portmap.h"
#include "payment/ingenico.h"
#include "printers/payonlineprinter.h"
#include "printers/tscprinter.h"
#include "printers/printerdevice.h"
#include "printers/printerdrivers.h"
#include "printersim.h"
#include "simulator.h"

// Lets DeviceParams be a test-data column, as in paramDialogChoice_data, and be read back with
// QFETCH.
Q_DECLARE_METATYPE(DeviceParams)

namespace {

// A test driver with the recommended line settings given by its text form.
class SettingsDevice : public TestDevice {
 public:
  // Parses the text form once with PortSettings::FromString; the page reads the result through
  // GetRecommendedSettings when the driver is chosen, and an empty first field, as nullbaud
  // registers, leaves the rate box with nothing selected.
  SettingsDevice(const QString& device_uid, const QString& id, const QString& recommended)
      : TestDevice(device_uid, DEVICE_PRINTER, id) {
    settings.FromString(recommended);
    open_port = false;
  }
  PortSettings GetRecommendedSettings() override { return settings; }
  PortSettings settings;
};

// Handles the modal dialogs that open while a test runs: each one goes to the next handler.
class ModalHandler : public QObject {
 public:
  using Handler = std::function<void(QWidget*)>;

  // Polls the active modal widget every 5 ms; the "handled" property marks a window once it has
  // been given to a handler, so a dialog still open at the next tick does not take a second one.
  // Handlers run in the order queued, so Next must be called in the order the dialogs will appear.
  ModalHandler() {
    connect(&timer, &QTimer::timeout, this, [this]() {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal->property("handled").toBool() || handlers.isEmpty()) return;
      modal->setProperty("handled", true);
      handlers.takeFirst()(modal);
    });
    timer.start(5);
  }
  void Next(Handler handler) { handlers.append(std::move(handler)); }
  // The next message box is answered with the button; its title and text are kept.
  void Answer(QMessageBox::StandardButton button) {
    // A modal that is not a message box is recorded in boxes by its class name and left open for
    // the test to notice.
    Next([this, button](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box) {
        boxes.append(QStringLiteral("not a message box: ") +
                     QString::fromLatin1(w->metaObject()->className()));
        return;
      }
      boxes.append(box->windowTitle() + QStringLiteral(" | ") + box->text());
      box->button(button)->click();
    });
  }
  // True once every queued handler has run; tests check it to prove the expected dialog did
  // appear.
  bool Done() const { return handlers.isEmpty(); }

  // One "title | text" entry per message box answered, in the order they came.
  QStringList boxes;

 private:
  // Owned by the handler, so polling stops when a handler goes out of scope, as the block-scoped
  // one in storedSectionOddities does.
  QTimer timer;
  QList<Handler> handlers;
};

template <class T>
T* Child(QWidget* parent, const char* name) {
  T* child = parent->findChild<T*>(QString::fromLatin1(name));
  if (!child) qWarning() << "no child" << name;
  return child;
}

// Builds one element of the devices section; params is added only when non-empty, so an entry from
// the page that carries no parameters compares equal to it.
QVariantMap Entry(const QString& uid, const QString& device_id, const QString& port_id,
                  const QString& settings, const QVariantMap& params = QVariantMap()) {
  QVariantMap entry{{QStringLiteral("uid"), uid},
                    {QStringLiteral("device_id"), device_id},
                    {QStringLiteral("port_id"), port_id},
                    {QStringLiteral("settings"), settings}};
  if (!params.isEmpty()) entry.insert(QStringLiteral("params"), params);
  return entry;
}

QStringList ComboTexts(QComboBox* box) {
  QStringList texts;
  for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
  return texts;
}

// Gives -1 when the driver is not listed, and setting that index clears the selection.
int ComboIndexOfData(QComboBox* box, const QString& data) {
  return box->findData(data);
}

}  // namespace

// Each slot gets a fresh home, four port simulators and, where it calls CreateMap, a device map;
// init and cleanup build and tear these down around every test.
class TestConfigWindow : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void windowPagesInMenuOrder();
  void hubPageSelection_data();
  void hubPageSelection();
  void hubPageSave_data();
  void hubPageSave();
  void emptyManualHostRefused();
  void saveWritesOnceAndOnlyChangedSections();
  void unwritableFileKeepsEdits();
  void printerPage();

  void portListFollowsAddAndRemove();
  void aliasOfUsedLineNotOffered();
  void uidsOfAddedDevices();
  void recommendedSettings_data();
  void recommendedSettings();
  void nullRecommendedFieldBlocksAddAndProbe();
  void probe_data();
  void probe();
  void unknownDriverKeptAsIs();
  void storedSectionOddities_data();
  void storedSectionOddities();
  void paramDialogs_data();
  void paramDialogs();
  void paramDialogChoice_data();
  void paramDialogChoice();
  void generatedForm();
  void savedFileStartsDevices();

 private:
  // Kept out of init because several tests store a devices section first, which the map and the
  // pages must see when built, and the hub tests need no map.
  void CreateMap();
  // Writes into the in-memory configuration only; pages read it when constructed, so these calls
  // come before the page or window is made.
  void SetStored(const QString& section, const QVariant& value) { Configfile::config->Set(section, value); }
  // The link each simulator made in the port directory, in init's order: 0 is tty0, 1 tty1, 2 tty2
  // and 3 tty10.
  QString Port(int i) const { return sims.at(i)->LinkPath(); }

  // Made new in each init, so nothing the last test wrote on disk remains.
  std::unique_ptr<TestHome> home;
  std::vector<std::unique_ptr<Simulator>> sims;
  // Reset in cleanup only after the device map built from it is destroyed.
  std::unique_ptr<PortMap> port_map;
};

void TestConfigWindow::init() {
  // Read by the window for its size; windowPagesInMenuOrder checks that the window takes exactly
  // this.
  qputenv("OSTREL_WINDOW_SIZE", "1149x633");
  CheatFactory::Create();
  home.reset(new TestHome);
  const QString dir = home->PortDir() + QStringLiteral("/");
  // tty0: a receipt printer that answers its probe; tty1: silent; tty2, tty10: nothing attached.
  sims.emplace_back(CreatePrinterSimulator(QStringLiteral("vkp80"), QStringList()));
  // The order of emplacement fixes the indexes Port(i) returns, which the tests use instead of
  // names.
  sims.emplace_back(new Simulator);
  sims.back()->SetSilent(true);
  sims.emplace_back(new Simulator);
  sims.emplace_back(new Simulator);
  const QStringList names = {QStringLiteral("tty0"), QStringLiteral("tty1"), QStringLiteral("tty2"),
                             QStringLiteral("tty10")};
  // A failed start fails init, and with it the test function, before anything runs on a missing
  // port.
  for (size_t i = 0; i < sims.size(); ++i) QVERIFY(sims[i]->Start(dir + names.at(int(i))));
}

void TestConfigWindow::CreateMap() {
  port_map.reset(new PortMap);
  // The scan must come before DeviceMap::Create, which builds the map from the ports found here.
  port_map->Scan();
  DeviceTable table;
  RegisterPrinterDrivers(&table);
  // Registered after the printer drivers with a test device whose recommended settings are the
  // ones recommendedSettings expects for tsc.
  table.Register(QStringLiteral("tsc"), [](const QString& uid) {
    return new SettingsDevice(uid, QStringLiteral("tsc"), QStringLiteral("9600:none:8:0"));
  });
  // A driver whose recommended rate field is empty, used by nullRecommendedFieldBlocksAddAndProbe.
  table.Register(QStringLiteral("nullbaud"), [](const QString& uid) {
    return new SettingsDevice(uid, QStringLiteral("nullbaud"), QStringLiteral(":none:8:1"));
  });
  // The terminal's parameter table, which its parameter form is drawn from; a stand-in for the
  // driver itself, kept out of the driver list.
  table.Register(
      QStringLiteral("ingenico"),
      [](const QString& uid) {
        return new SettingsDevice(uid, QStringLiteral("ingenico"), QStringLiteral("115200:none:8:1"));
      },
      Ingenico::ParamTable(), false);
  // Sets the global DeviceMap::device_map the pages use; cleanup destroys it before the port map
  // it was built from.
  DeviceMap::Create(*port_map, table);
}

void TestConfigWindow::cleanup() {
  // Teardown runs against set-up: the map before the port map it came from, and the simulators
  // only after both.
  DeviceMap::Destroy();
  port_map.reset();
  for (auto& sim : sims) sim->Stop();
  sims.clear();
  home.reset();
  CheatFactory::Destroy();
  // Unset so the window size does not carry over to whatever runs in this process next.
  qunsetenv("OSTREL_WINDOW_SIZE");
}

void TestConfigWindow::windowPagesInMenuOrder() {
  CreateMap();
  ConfigWindow window;
  // Menu rows and stacked pages share indexes, which the setCurrentRow checks below rely on.
  auto* menu = Child<QListWidget>(&window, "setup_menu");
  QStringList titles;
  for (int i = 0; i < menu->count(); ++i) titles << menu->item(i)->text();
  QCOMPARE(titles, QStringList() << QString::fromUtf8("Хаб / Lumora") << QString::fromUtf8("Оборудование")
                                 << QString::fromUtf8("Принтер"));
  QCOMPARE(window.windowTitle(),
           QString::fromUtf8("Ostrel: рабочее место оператора, конфигурация, версия 1.41"));
  QCOMPARE(window.size(), QSize(1149, 633));
  auto* stack = Child<QStackedWidget>(&window, "tab_setup");
  menu->setCurrentRow(2);
  QVERIFY(qobject_cast<ConfigPrinter*>(stack->currentWidget()));
  menu->setCurrentRow(1);
  QVERIFY(qobject_cast<ConfigDevice*>(stack->currentWidget()));
}

void TestConfigWindow::hubPageSelection_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<int>("index");
  QTest::addColumn<QString>("host");
  // Only an exact preset address selects the preset row; the same host with another port falls to
  // the manual row with the whole address in the host field.
  const QString local = HubPresets().first().Url();
  QTest::newRow("preset") << local << int(ConfigHub::ROW_FIRST_PRESET) << QString();
  QTest::newRow("preset host, other port")
      << QStringLiteral("127.0.0.1:6000") << int(ConfigHub::ROW_MANUAL) << QStringLiteral("127.0.0.1:6000");
  QTest::newRow("other host") << QStringLiteral("hub.example.org:5500") << int(ConfigHub::ROW_MANUAL)
                              << QStringLiteral("hub.example.org:5500");
  QTest::newRow("empty") << QString() << int(ConfigHub::ROW_NONE) << QString();
}

void TestConfigWindow::hubPageSelection() {
  QFETCH(QString, url);
  QFETCH(int, index);
  QFETCH(QString, host);
  SetStored(QStringLiteral("hub"), QVariantMap{{QStringLiteral("url"), url}});
  ConfigHub page;
  // Shown because isVisible is false for every child of a hidden page, whatever the selection.
  page.show();
  QCOMPARE(Child<QComboBox>(&page, "combobox_server")->currentIndex(), index);
  QCOMPARE(Child<QLineEdit>(&page, "lineedit_host")->text(), host);
  QCOMPARE(Child<QGroupBox>(&page, "group_manual")->isVisible(), index == ConfigHub::ROW_MANUAL);
  // The manual group follows the selection.
  Child<QComboBox>(&page, "combobox_server")->setCurrentIndex(ConfigHub::ROW_MANUAL);
  QVERIFY(Child<QGroupBox>(&page, "group_manual")->isVisible());
  Child<QComboBox>(&page, "combobox_server")->setCurrentIndex(ConfigHub::ROW_NONE);
  QVERIFY(!Child<QGroupBox>(&page, "group_manual")->isVisible());
}

void TestConfigWindow::hubPageSave_data() {
  QTest::addColumn<QString>("stored");
  QTest::addColumn<int>("index");      // -1: leave the selection as loaded
  QTest::addColumn<QString>("typed");  // null: leave the host field as loaded
  QTest::addColumn<QString>("expected");
  const QString local = HubPresets().first().Url();
  QTest::newRow("unchanged preset") << local << -1 << QString() << local;
  QTest::newRow("not used") << local << int(ConfigHub::ROW_NONE) << QString() << QString();
  QTest::newRow("manual host") << QString() << int(ConfigHub::ROW_MANUAL) << QStringLiteral("10.1.2.3")
                               << QStringLiteral("10.1.2.3:5500");
  // Saved without touching the page, a stored address keeps its port.
  QTest::newRow("manual keeps its port")
      << QStringLiteral("host:6000") << -1 << QString() << QStringLiteral("host:6000");
  QTest::newRow("manual without a port gets the usual one")
      << QStringLiteral("10.1.2.3") << -1 << QString() << QStringLiteral("10.1.2.3:5500");
  QTest::newRow("manual with a port typed")
      << QString() << int(ConfigHub::ROW_MANUAL) << QStringLiteral(" hub.example.org:7000 ")
      << QStringLiteral("hub.example.org:7000");
  QTest::newRow("preset chosen") << QStringLiteral("10.1.2.3:5500") << int(ConfigHub::ROW_FIRST_PRESET)
                                 << QString() << local;
}

void TestConfigWindow::hubPageSave() {
  QFETCH(QString, stored);
  QFETCH(int, index);
  QFETCH(QString, typed);
  QFETCH(QString, expected);
  // The two other keys must come through Save untouched, showing that it rewrites only the url.
  SetStored(QStringLiteral("hub"), QVariantMap{{QStringLiteral("url"), stored},
                                               {QStringLiteral("tls_insecure"), true},
                                               {QStringLiteral("device_uid"), QStringLiteral("kiosk-7")}});
  ConfigHub page;
  // Index -1 and a null string leave the loaded state, so those rows test Save on the page exactly
  // as loaded.
  if (index >= 0) Child<QComboBox>(&page, "combobox_server")->setCurrentIndex(index);
  if (!typed.isNull()) Child<QLineEdit>(&page, "lineedit_host")->setText(typed);
  // An empty Check result means the page has nothing to refuse.
  QCOMPARE(page.Check(), QString());
  page.Save();
  const QVariantMap hub = Configfile::config->Get(QStringLiteral("hub")).toMap();
  QCOMPARE(hub.value(QStringLiteral("url")).toString(), expected);
  QCOMPARE(hub.value(QStringLiteral("tls_insecure")), QVariant(true));
  QCOMPARE(hub.value(QStringLiteral("device_uid")), QVariant(QStringLiteral("kiosk-7")));
}

void TestConfigWindow::emptyManualHostRefused() {
  CreateMap();
  SetStored(QStringLiteral("hub"), QVariantMap{{QStringLiteral("url"), QStringLiteral("10.0.0.1:5500")}});
  const QVariantMap before = Configfile::config->GetAll();
  ConfigWindow window;
  // Only spaces: the stored manual address put the page on the manual row, so the host field
  // counts, and once trimmed it is empty.
  Child<QLineEdit>(&window, "lineedit_host")->setText(QStringLiteral("   "));
  ModalHandler modal;
  modal.Answer(QMessageBox::Ok);
  QVERIFY(!window.Save());
  QVERIFY(modal.Done());
  QCOMPARE(modal.boxes.size(), 1);
  QVERIFY2(modal.boxes.first().contains(QString::fromUtf8("не указан адрес")),
           qPrintable(modal.boxes.first()));
  // The whole configuration equals what it was and no file exists, so no section was saved before
  // the refusal.
  QCOMPARE(Configfile::config->GetAll(), before);
  QVERIFY(!QFile::exists(Configfile::config->Path()));
}

void TestConfigWindow::saveWritesOnceAndOnlyChangedSections() {
  const QVariantList devices{
      Entry(QStringLiteral("vkp80:0"), QStringLiteral("vkp80"), Port(0), QStringLiteral("19200:none:8:1"))};
  SetStored(QStringLiteral("devices"), devices);
  SetStored(QStringLiteral("hardware_debug"), false);
  // logo is not touched by any control the test uses and must survive both saves.
  SetStored(QStringLiteral("printer"), QVariantMap{{QStringLiteral("paper_length"), 80.0},
                                                   {QStringLiteral("extra_count"), 1},
                                                   {QStringLiteral("logo"), QStringLiteral("keep")}});
  CreateMap();
  ConfigWindow window;
  // Made after the window, so only Save's signals are counted; each one carries the changed
  // section's name as its first argument.
  QSignalSpy changed(Configfile::config, &Configfile::ConfigChanged);
  ModalHandler modal;
  modal.Answer(QMessageBox::Ok);
  QVERIFY(window.Save());
  QCOMPARE(modal.boxes, QStringList() << QString::fromUtf8("Сохранение настроек | Настройки сохранены!"));
  QStringList parts;
  for (const QList<QVariant>& args : changed) parts << args.at(0).toString();
  // Nothing was edited: only the hub section, absent before, is new.
  QCOMPARE(parts, QStringList() << QStringLiteral("hub"));
  QVariantMap written;
  QCOMPARE(VariantFile::Load(Configfile::config->Path(), &written), VariantFile::LoadResult::Ok);
  // The file matches the in-memory configuration as a whole, and the stored devices entry comes
  // back unchanged.
  QCOMPARE(written, Configfile::config->GetAll());
  QCOMPARE(written.value(QStringLiteral("devices")).toList(), devices);
  QCOMPARE(written.value(QStringLiteral("printer")).toMap().value(QStringLiteral("logo")).toString(),
           QStringLiteral("keep"));

  // Every page changed: they are saved in menu order.
  changed.clear();
  // Every page gets an edit: the preset row, the debug box, a vkp80 added and a new extra count.
  Child<QComboBox>(&window, "combobox_server")->setCurrentIndex(ConfigHub::ROW_FIRST_PRESET);
  Child<QCheckBox>(&window, "checkbox_hardware_debug")->setChecked(true);
  auto* drivers = Child<QComboBox>(&window, "combobox_device");
  drivers->setCurrentIndex(ComboIndexOfData(drivers, QStringLiteral("vkp80")));
  Child<QPushButton>(&window, "button_devicemap_add")->click();
  Child<QSpinBox>(&window, "spinbox_extra_count")->setValue(3);
  modal.Answer(QMessageBox::Ok);
  window.show();
  QVERIFY(QTest::qWaitForWindowActive(&window));
  // The window was shown and made active so this key press reaches its save shortcut; QTRY then
  // waits for the box the timer answers.
  QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier);
  QTRY_VERIFY(modal.Done());
  parts.clear();
  for (const QList<QVariant>& args : changed) parts << args.at(0).toString();
  // The device page's two sections fall between the hub and the printer, in the menu's page order.
  QCOMPARE(parts, QStringList() << QStringLiteral("hub") << QStringLiteral("devices")
                                << QStringLiteral("hardware_debug") << QStringLiteral("printer"));
  QCOMPARE(VariantFile::Load(Configfile::config->Path(), &written), VariantFile::LoadResult::Ok);
  // The stored vkp80 and the one just added.
  QCOMPARE(written.value(QStringLiteral("devices")).toList().size(), 2);
  QCOMPARE(written.value(QStringLiteral("printer")).toMap().value(QStringLiteral("extra_count")).toInt(), 3);
}

void TestConfigWindow::unwritableFileKeepsEdits() {
  CreateMap();
  // A configuration directory that cannot exist: its parent is a plain file.
  QFile blocker(home->Path() + QStringLiteral("/blocker"));
  // Creating the file is enough: the path set below then needs a directory where a file stands, so
  // the save cannot make it.
  QVERIFY(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString good_path = Configfile::config->Path();
  Configfile::config->SetPath(home->Path() + QStringLiteral("/blocker/config.dat"));
  ConfigWindow window;
  // An edit that must survive the failed save.
  Child<QSpinBox>(&window, "spinbox_extra_count")->setValue(2);
  ModalHandler modal;
  modal.Answer(QMessageBox::Ok);
  QVERIFY(!window.Save());
  QCOMPARE(modal.boxes.size(), 1);
  QVERIFY2(modal.boxes.first().contains(QString::fromUtf8("НЕ сохранены")), qPrintable(modal.boxes.first()));
  // The box reports the failure only, not the usual success text as well.
  QVERIFY(!modal.boxes.first().contains(QString::fromUtf8("Настройки сохранены!")));
  QVERIFY(!QFile::exists(home->Path() + QStringLiteral("/blocker/config.dat")));
  // The window stays with the edits; once the file can be written, the same save goes through.
  QCOMPARE(Child<QSpinBox>(&window, "spinbox_extra_count")->value(), 2);
  Configfile::config->SetPath(good_path);
  modal.Answer(QMessageBox::Ok);
  // The same window, with its edit still held, now writes through.
  QVERIFY(window.Save());
  QVariantMap written;
  QCOMPARE(VariantFile::Load(good_path, &written), VariantFile::LoadResult::Ok);
  QCOMPARE(written.value(QStringLiteral("printer")).toMap().value(QStringLiteral("extra_count")).toInt(), 2);
}

void TestConfigWindow::printerPage() {
  SetStored(QStringLiteral("printer"), QVariantMap{{QStringLiteral("paper_length"), 120.0},
                                                   {QStringLiteral("extra_count"), 4},
                                                   {QStringLiteral("template_cheque"), QStringLiteral("x")}});
  ConfigPrinter page;
  auto* length = Child<QDoubleSpinBox>(&page, "spinbox_paper_length");
  QCOMPARE(length->value(), 120.0);
  // Whole numbers are shown, yet the value is stored as a double; extra_count stays an int and the
  // unknown template_cheque key is carried through.
  QCOMPARE(length->decimals(), 0);
  QCOMPARE(Child<QSpinBox>(&page, "spinbox_extra_count")->value(), 4);
  length->setValue(250);
  page.Save();
  const QVariantMap printer = Configfile::config->Get(QStringLiteral("printer")).toMap();
  QCOMPARE(printer.value(QStringLiteral("paper_length")).userType(), int(QMetaType::Double));
  QCOMPARE(printer.value(QStringLiteral("paper_length")).toDouble(), 250.0);
  QCOMPARE(printer.value(QStringLiteral("extra_count")).userType(), int(QMetaType::Int));
  QCOMPARE(printer.value(QStringLiteral("template_cheque")).toString(), QStringLiteral("x"));
}

void TestConfigWindow::portListFollowsAddAndRemove() {
  CreateMap();
  ConfigDevice page;
  auto* ports = Child<QComboBox>(&page, "combobox_port");
  // Plain string order: tty10 before tty2.
  QCOMPARE(ComboTexts(ports), QStringList() << Port(0) << Port(1) << Port(3) << Port(2));
  // Index 2 in the sorted list is Port(3), tty10, which the added entry must take.
  ports->setCurrentIndex(2);
  Child<QComboBox>(&page, "combobox_device")
      ->setCurrentIndex(
          ComboIndexOfData(Child<QComboBox>(&page, "combobox_device"), QStringLiteral("vkp80")));
  // The driver's recommended line settings, in words.
  QCOMPARE(Child<QComboBox>(&page, "combobox_parity")->currentText(), QStringLiteral("нет"));
  QCOMPARE(Child<QComboBox>(&page, "combobox_bits")->currentText(), QStringLiteral("8 бит"));
  QCOMPARE(Child<QComboBox>(&page, "combobox_stopbit")->currentText(), QStringLiteral("2 стоп-бита"));
  Child<QPushButton>(&page, "button_devicemap_add")->click();
  QCOMPARE(page.GetDeviceList().size(), 1);
  QCOMPARE(page.GetDeviceList().first().toMap().value(QStringLiteral("port_id")).toString(), Port(3));
  // Its port leaves the list while the entry exists and returns at its sorted place once the entry
  // is removed.
  QCOMPARE(ComboTexts(ports), QStringList() << Port(0) << Port(1) << Port(2));
  auto* table = Child<QTableWidget>(&page, "tablewidget_devices");
  QCOMPARE(table->rowCount(), 1);
  QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Идентификатор"));
  QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Порт и настройки"));
  QCOMPARE(table->item(0, 0)->text(), QStringLiteral("vkp80:0"));
  // Settings and type as an operator says them.
  QCOMPARE(table->item(0, 1)->text(),
           Port(3) + QStringLiteral(" (19200 бод, чётность: нет, 8 бит, 2 стоп-бита)"));
  QCOMPARE(table->item(0, 2)->text(), QStringLiteral("Принтер"));
  QCOMPARE(table->item(0, 3)->text(), QStringLiteral("Custom VKP80II"));
  // The uid cell is read-only; uids come from the page.
  QVERIFY(!(table->item(0, 0)->flags() & Qt::ItemIsEditable));

  // Nothing selected: nothing removed.
  table->clearSelection();
  Child<QPushButton>(&page, "button_devicemap_remove")->click();
  QCOMPARE(page.GetDeviceList().size(), 1);
  table->selectRow(0);
  Child<QPushButton>(&page, "button_devicemap_remove")->click();
  QVERIFY(page.GetDeviceList().isEmpty());
  QCOMPARE(ComboTexts(ports), QStringList() << Port(0) << Port(1) << Port(3) << Port(2));
}

void TestConfigWindow::aliasOfUsedLineNotOffered() {
  // A second name for tty0's line (as /dev/serial/by-id names are for /dev/ttyUSB0).
  const QString alias = home->Path() + QStringLiteral("/ports/by-id-printer");
  // Port(0) is a link, and its target is the pseudo-terminal itself, so the alias names the same
  // line by another path; CreateMap comes after, so the scan sees the alias.
  QVERIFY(QFile::link(QFileInfo(Port(0)).symLinkTarget(), alias));
  SetStored(QStringLiteral("devices"), QVariantList{Entry(QStringLiteral("vkp80:0"), QStringLiteral("vkp80"),
                                                          Port(0), QStringLiteral("19200:none:8:1"))});
  CreateMap();
  ConfigDevice page;
  const QStringList offered = ComboTexts(Child<QComboBox>(&page, "combobox_port"));
  // The stored entry uses Port(0); the alias must be recognised as that same line and withheld
  // too, while the unrelated Port(1) stays offered.
  QVERIFY2(!offered.contains(alias), qPrintable(offered.join(' ')));
  QVERIFY(!offered.contains(Port(0)));
  QVERIFY(offered.contains(Port(1)));
}

void TestConfigWindow::uidsOfAddedDevices() {
  SetStored(QStringLiteral("devices"),
            QVariantList{Entry(QStringLiteral("tsc:0"), QStringLiteral("tsc"), QStringLiteral("/nowhere"),
                               QStringLiteral("9600:none:8:0"))});
  CreateMap();
  ConfigDevice page;
  auto* devices = Child<QComboBox>(&page, "combobox_device");
  auto* table = Child<QTableWidget>(&page, "tablewidget_devices");
  // Adds a tsc on the current port and returns the uid the page gave it, read from the last entry
  // in the list.
  auto add_tsc = [&]() {
    devices->setCurrentIndex(ComboIndexOfData(devices, QStringLiteral("tsc")));
    Child<QPushButton>(&page, "button_devicemap_add")->click();
    return page.GetDeviceList().last().toMap().value(QStringLiteral("uid")).toString();
  };
  // The stored tsc:0 stays taken, also once it is removed from the page.
  table->selectRow(0);
  Child<QPushButton>(&page, "button_devicemap_remove")->click();
  // Trace: tsc:0 is still in the stored section, so the lowest free number is 1, then 2; removing
  // row 0, tsc:1, frees 1 again.
  QCOMPARE(add_tsc(), QStringLiteral("tsc:1"));
  QCOMPARE(add_tsc(), QStringLiteral("tsc:2"));
  table->selectRow(0);
  Child<QPushButton>(&page, "button_devicemap_remove")->click();
  QCOMPARE(add_tsc(), QStringLiteral("tsc:1"));

  // After a save the section holds tsc:2 and tsc:1; tsc:0 is free again.
  page.Save();
  // Row 0 is now tsc:2; with it gone and tsc:0 no longer stored, 0 is the lowest free number.
  table->selectRow(0);
  Child<QPushButton>(&page, "button_devicemap_remove")->click();
  QCOMPARE(add_tsc(), QStringLiteral("tsc:0"));
}

void TestConfigWindow::recommendedSettings_data() {
  QTest::addColumn<QString>("device_id");
  QTest::addColumn<QString>("settings");
  QTest::newRow("vkp80") << QStringLiteral("vkp80") << QStringLiteral("19200:none:8:1");
  QTest::newRow("tup900") << QStringLiteral("tup900") << QStringLiteral("19200:none:8:1");
  QTest::newRow("tsc, two stop bits") << QStringLiteral("tsc") << QStringLiteral("9600:none:8:0");
}

void TestConfigWindow::recommendedSettings() {
  QFETCH(QString, device_id);
  QFETCH(QString, settings);
  CreateMap();
  ConfigDevice page;
  auto* devices = Child<QComboBox>(&page, "combobox_device");
  // Another driver first, so that the choice really changes the line settings.
  devices->setCurrentIndex(ComboIndexOfData(
      devices, device_id == QLatin1String("tsc") ? QStringLiteral("vkp80") : QStringLiteral("tsc")));
  devices->setCurrentIndex(ComboIndexOfData(devices, device_id));
  Child<QPushButton>(&page, "button_devicemap_add")->click();
  QCOMPARE(page.GetDeviceList().size(), 1);
  const QVariantMap entry = page.GetDeviceList().first().toMap();
  QCOMPARE(entry.value(QStringLiteral("settings")).toString(), settings);
  QCOMPARE(entry.value(QStringLiteral("device_id")).toString(), device_id);
  // A freshly added entry has no params key at all.
  QVERIFY(!entry.contains(QStringLiteral("params")));
}

void TestConfigWindow::nullRecommendedFieldBlocksAddAndProbe() {
  CreateMap();
  ConfigDevice page;
  auto* devices = Child<QComboBox>(&page, "combobox_device");
  devices->setCurrentIndex(ComboIndexOfData(devices, QStringLiteral("nullbaud")));
  // The empty recommended rate leaves the rate box unselected, at index -1.
  QCOMPARE(Child<QComboBox>(&page, "combobox_baudrate")->currentIndex(), -1);
  Child<QPushButton>(&page, "button_devicemap_add")->click();
  Child<QPushButton>(&page, "button_single_scan")->click();
  // Neither add nor probe does anything without a rate: the probe button stays enabled and no
  // probe is running.
  QVERIFY(page.GetDeviceList().isEmpty());
  QVERIFY(Child<QPushButton>(&page, "button_single_scan")->isEnabled());
  QVERIFY(!DeviceMap::device_map->IsSingleProbeRunning());
  // Once the operator picks a rate, it adds.
  Child<QComboBox>(&page, "combobox_baudrate")->setCurrentIndex(1);
  Child<QPushButton>(&page, "button_devicemap_add")->click();
  QCOMPARE(page.GetDeviceList().size(), 1);
  // Rate index 1 gives 9600, with the other fields from the recommended settings.
  QCOMPARE(page.GetDeviceList().first().toMap().value(QStringLiteral("settings")).toString(),
           QStringLiteral("9600:none:8:1"));
}

void TestConfigWindow::probe_data() {
  QTest::addColumn<int>("port");
  QTest::addColumn<int>("answer");
  QTest::addColumn<QString>("box");
  QTest::addColumn<bool>("added");
  // Port 0 answers as a vkp80, so the box asks whether to add it; the silent port 1 gets only Ok
  // on a not-found box.
  QTest::newRow("found, add") << 0 << int(QMessageBox::Yes)
                              << QString::fromUtf8("Устройство обнаружено. Добавить?") << true;
  QTest::newRow("found, no") << 0 << int(QMessageBox::No)
                             << QString::fromUtf8("Устройство обнаружено. Добавить?") << false;
  QTest::newRow("silent") << 1 << int(QMessageBox::Ok) << QString::fromUtf8("Устройство НЕ обнаружено.")
                          << false;
}

void TestConfigWindow::probe() {
  QFETCH(int, port);
  QFETCH(int, answer);
  QFETCH(QString, box);
  QFETCH(bool, added);
  CreateMap();
  ConfigDevice page;
  auto* ports = Child<QComboBox>(&page, "combobox_port");
  // findText on the link path selects this row's simulator line.
  ports->setCurrentIndex(ports->findText(Port(port)));
  auto* devices = Child<QComboBox>(&page, "combobox_device");
  devices->setCurrentIndex(ComboIndexOfData(devices, QStringLiteral("vkp80")));
  auto* scan = Child<QPushButton>(&page, "button_single_scan");
  ModalHandler modal;
  // Queued before the click, since the result box appears later, when the probe ends.
  modal.Answer(QMessageBox::StandardButton(answer));
  scan->click();
  // The scan button is disabled at once while the probe runs, and enabled again after the box.
  QVERIFY(!scan->isEnabled());
  // Up to 15 s for the probe against the simulator to end and its box to be answered.
  QTRY_VERIFY_WITH_TIMEOUT(modal.Done(), 15000);
  QCOMPARE(modal.boxes, QStringList() << QString::fromUtf8("Результат сканирования | ") + box);
  QVERIFY(scan->isEnabled());
  if (!added) {
    QVERIFY(page.GetDeviceList().isEmpty());
    return;
  }
  QCOMPARE(page.GetDeviceList().size(), 1);
  // The added entry has just the four keys, with the driver's recommended settings and the first
  // vkp80 uid.
  QCOMPARE(page.GetDeviceList().first().toMap(), Entry(QStringLiteral("vkp80:0"), QStringLiteral("vkp80"),
                                                       Port(port), QStringLiteral("19200:none:8:1")));
}

void TestConfigWindow::unknownDriverKeptAsIs() {
  const QVariantList stored{Entry(QStringLiteral("foo:0"), QStringLiteral("foo"), Port(2),
                                  QStringLiteral("9600:even:7:0"), QVariantMap{{QStringLiteral("x"), 1}})};
  SetStored(QStringLiteral("devices"), stored);
  CreateMap();
  ConfigDevice page;
  auto* table = Child<QTableWidget>(&page, "tablewidget_devices");
  // A driver missing from the device table is shown by its id under an unknown-driver type.
  QCOMPARE(table->item(0, 2)->text(), QStringLiteral("неизвестный драйвер"));
  QCOMPARE(table->item(0, 3)->text(), QStringLiteral("foo"));
  // Its port is taken all the same.
  QVERIFY(!ComboTexts(Child<QComboBox>(&page, "combobox_port")).contains(Port(2)));
  QSignalSpy changed(Configfile::config, &Configfile::ConfigChanged);
  // Saving the unchanged page keeps the entry as stored, params included, and emits no devices
  // change.
  page.Save();
  QCOMPARE(Configfile::config->Get(QStringLiteral("devices")).toList(), stored);
  // ConfigChanged may fire for other sections, but never for devices.
  for (const QList<QVariant>& args : changed) QVERIFY(args.at(0).toString() != QLatin1String("devices"));
}

void TestConfigWindow::storedSectionOddities_data() {
  QTest::addColumn<QVariant>("devices");
  QTest::addColumn<int>("rows");
  // A section that is not a list shows no rows; in a list every element gets a row, even one that
  // is not a map or has wrong types or missing keys.
  QTest::newRow("not a list") << QVariant(QStringLiteral("vkp80 on tty0")) << 0;
  QTest::newRow("a map") << QVariant(QVariantMap{{QStringLiteral("uid"), QStringLiteral("vkp80:0")}}) << 0;
  QTest::newRow("element not a map") << QVariant(QVariantList{QStringLiteral("junk"), 42}) << 2;
  QTest::newRow("wrong types") << QVariant(QVariantList{
                                      QVariantMap{{QStringLiteral("uid"), 7},
                                                  {QStringLiteral("device_id"), QVariantList{1}},
                                                  {QStringLiteral("settings"), QStringLiteral("fast:::")}}})
                               << 1;
  QTest::newRow("missing keys") << QVariant(QVariantList{
                                       QVariantMap{{QStringLiteral("uid"), QStringLiteral("x:0")}}})
                                << 1;
}

void TestConfigWindow::storedSectionOddities() {
  QFETCH(QVariant, devices);
  QFETCH(int, rows);
  SetStored(QStringLiteral("devices"), devices);
  CreateMap();
  ConfigWindow window;
  // The device page inside the full window, found by type.
  auto* page = window.findChild<ConfigDevice*>();
  QVERIFY(page);
  QCOMPARE(Child<QTableWidget>(page, "tablewidget_devices")->rowCount(), rows);
  // Parameters of an element that is not an entry: nothing opens, nothing changes.
  if (rows > 0) {
    Child<QTableWidget>(page, "tablewidget_devices")->selectRow(0);
    ModalHandler modal;
    // If a dialog does open, it is rejected at once.
    modal.Next([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    Child<QPushButton>(page, "button_param")->click();
  }
  ModalHandler modal;
  modal.Answer(QMessageBox::Ok);
  // The save goes through whatever shape the section had.
  QVERIFY(window.Save());
  QVariantMap written;
  QCOMPARE(VariantFile::Load(Configfile::config->Path(), &written), VariantFile::LoadResult::Ok);
  // The saved file holds the section exactly as it was stored.
  QCOMPARE(written.value(QStringLiteral("devices")), devices);
}

void TestConfigWindow::paramDialogs_data() {
  QTest::addColumn<QString>("device_id");
  QTest::addColumn<bool>("accept");
  QTest::addColumn<QVariantMap>("expected");  // the params afterwards
  // Unsigned values and keys of several drivers: each dialog finds a key it edits, and the keys it
  // does not know must survive.
  const QVariantMap before{{QStringLiteral("taxmode"), 1u},
                           {QStringLiteral("size_w"), 58u},
                           {QStringLiteral("allowed_hosts"), QStringLiteral("10.0.0.1:443")},
                           {QStringLiteral("keys"), QVariantList{1, 2}}};
  QTest::newRow("payonline cancelled") << QStringLiteral("payonline") << false << before;
  QVariantMap payonline = before;
  // The payonline dialog's result: taxmode from combo index 3, nonfiscal checked and the typed
  // password stored as an unsigned number.
  payonline.insert(QStringLiteral("taxmode"), 3);
  payonline.insert(QStringLiteral("nonfiscal"), true);
  payonline.insert(QStringLiteral("password"), 1234u);
  QTest::newRow("payonline") << QStringLiteral("payonline") << true << payonline;
  QTest::newRow("tsc cancelled") << QStringLiteral("tsc") << false << before;
  QVariantMap tsc = before;
  tsc.insert(QStringLiteral("size_w"), 60);
  tsc.insert(QStringLiteral("size_h"), 40);
  tsc.insert(QStringLiteral("offset_w"), 20);
  // The label dialog writes all four size and offset keys, with offset_h left at 0.
  tsc.insert(QStringLiteral("offset_h"), 0);
  QTest::newRow("tsc") << QStringLiteral("tsc") << true << tsc;
  QVariantMap other = before;
  other.insert(QStringLiteral("allowed_hosts"), QStringLiteral("10.0.0.1:443,10.0.0.2:443"));
  QTest::newRow("other driver, key/value table") << QStringLiteral("vkp80") << true << other;
  // Both get the generated key/value table; only the terminal's, registered with
  // Ingenico::ParamTable(), describes allowed_hosts beside it.
  QTest::newRow("terminal, key/value table") << QStringLiteral("ingenico") << true << other;
}

void TestConfigWindow::paramDialogs() {
  QFETCH(QString, device_id);
  QFETCH(bool, accept);
  QFETCH(QVariantMap, expected);
  const QVariantMap before{{QStringLiteral("taxmode"), 1u},
                           {QStringLiteral("size_w"), 58u},
                           {QStringLiteral("allowed_hosts"), QStringLiteral("10.0.0.1:443")},
                           {QStringLiteral("keys"), QVariantList{1, 2}}};
  SetStored(QStringLiteral("devices"), QVariantList{Entry(QStringLiteral("d:0"), device_id, Port(0),
                                                          QStringLiteral("9600:none:8:1"), before)});
  CreateMap();
  ConfigDevice page;
  Child<QTableWidget>(&page, "tablewidget_devices")->selectRow(0);
  ModalHandler modal;
  QString dialog_class;
  // Runs while the dialog opened by button_param is modal: it records the class, edits by driver
  // and closes the dialog with the row's answer.
  modal.Next([&](QWidget* w) {
    dialog_class = QString::fromLatin1(w->metaObject()->className());
    auto* dialog = qobject_cast<QDialog*>(w);
    if (device_id == QLatin1String("payonline")) {
      Child<QComboBox>(w, "combobox_taxmode")->setCurrentIndex(3);
      Child<QCheckBox>(w, "checkbox_nonfiscal")->setChecked(true);
      auto* password = Child<QLineEdit>(w, "lineedit_password");
      QCOMPARE(password->text(), QStringLiteral("9371"));  // the factory password until one is set
      password->setText(QStringLiteral("1234"));
    } else if (device_id == QLatin1String("tsc")) {
      QCOMPARE(Child<QSpinBox>(w, "spinbox_size_w")->value(), 58);
      Child<QSpinBox>(w, "spinbox_size_w")->setValue(60);
      Child<QSpinBox>(w, "spinbox_size_h")->setValue(40);
      Child<QSpinBox>(w, "spinbox_offset_w")->setValue(20);
    } else {
      auto* table = Child<QTableWidget>(w, "tablewidget_params");
      // The key is found by its text in column 0; its value is in column 1 and its description in
      // column 2.
      for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 0)->text() == QLatin1String("allowed_hosts")) {
          // The operator reads what a key of this driver means beside it.
          QCOMPARE(table->item(row, 2)->text().startsWith(QStringLiteral("Адреса банка")),
                   device_id == QLatin1String("ingenico"));
          table->item(row, 1)->setText(QStringLiteral("10.0.0.1:443,10.0.0.2:443"));
        }
    }
    if (accept)
      dialog->accept();
    else
      dialog->reject();
  });
  // Returns once the handler has closed the modal dialog, so the entry can be read right after.
  Child<QPushButton>(&page, "button_param")->click();
  QVERIFY(modal.Done());
  // payonline and tsc have dialogs of their own; every other driver gets ParamTable.
  const QString expected_class = device_id == QLatin1String("payonline") ? QStringLiteral("ParamPayOnline")
                                 : device_id == QLatin1String("tsc")     ? QStringLiteral("ParamTSC")
                                                                         : QStringLiteral("ParamTable");
  QCOMPARE(dialog_class, expected_class);
  // A cancelled dialog leaves params as before; an accepted one writes its edits into the page's
  // entry.
  QCOMPARE(page.GetDeviceList().first().toMap().value(QStringLiteral("params")).toMap(), expected);
}

void TestConfigWindow::paramDialogChoice_data() {
  QTest::addColumn<DeviceParams>("params");
  QTest::addColumn<QString>("dialog_class");
  QTest::newRow("fiscal register") << PayonlinePrinter::ParamTable() << "ParamPayOnline";
  QTest::newRow("label printer") << TSCPrinter::ParamTable() << "ParamTSC";
  QTest::newRow("terminal: no dialog of its own") << Ingenico::ParamTable() << "ParamTable";
  QTest::newRow("no parameters") << DeviceParams() << "ParamTable";
  // A table that names a dialog which does not fit it gets the form drawn from it.
  QTest::newRow("named dialog without its keys")
      << DeviceParams{DeviceParam::UInt("taxmode", 0, 0, 3, "tax")}.OwnDialog("fiscal_register")
      << "ParamTable";
  QTest::newRow("unknown dialog") << DeviceParams{DeviceParam::Bool("x", false, "x")}.OwnDialog("nosuch")
                                  << "ParamTable";
}

void TestConfigWindow::paramDialogChoice() {
  QFETCH(DeviceParams, params);
  QFETCH(QString, dialog_class);
  QVariantMap entry = Entry(QStringLiteral("d:0"), QStringLiteral("d"), Port(0), QString());
  // No parent, so the unique_ptr owns the dialog; the entry is passed in for the dialog to read
  // and, on OK, write.
  std::unique_ptr<ParamDialog> dialog(ConfigDevice::CreateParamDialog(params, nullptr, entry));
  QCOMPARE(QString::fromLatin1(dialog->metaObject()->className()), dialog_class);
}

void TestConfigWindow::generatedForm() {
  // A driver without a dialog of its own: one row per parameter of its table, with a typed
  // editor, the stored value or the default, and the label; OK checks the values.
  const DeviceParams params{
      DeviceParam::Bool("beep", true, "Звук"),
      DeviceParam::UInt("mode", 1, 0, 5, "Режим").Choices({"нет", "один"}),
      DeviceParam::UInt("width", 80, 57, 112, "Ширина"),
      DeviceParam::UInt("serial", 7, 0, 0xFFFFFFFFu, "Номер"),
      DeviceParam::Hex("key", 6, QByteArray(6, '\x01'), "Ключ").Secret(),
      DeviceParam::HostList("hosts", "Адреса"),
  };
  // width lies within 57 to 112, mode 4 is past the two choice names, and other is not in the
  // table.
  const QVariantMap stored{{"width", 100u}, {"mode", 4}, {"other", "x"}};
  QVariantMap entry = Entry(QStringLiteral("d:0"), QStringLiteral("d"), Port(0), QString(), stored);
  std::unique_ptr<ParamDialog> dialog(ConfigDevice::CreateParamDialog(params, nullptr, entry));
  auto* form = qobject_cast<ParamTable*>(dialog.get());
  QVERIFY(form);
  auto* table = Child<QTableWidget>(form, "tablewidget_params");
  // Seven rows: the six table parameters in table order, then the stored key the table does not
  // know, with an empty label.
  QCOMPARE(table->rowCount(), 7);
  const QStringList keys = {"beep", "mode", "width", "serial", "key", "hosts", "other"};
  const QStringList labels = {"Звук", "Режим", "Ширина", "Номер", "Ключ", "Адреса", ""};
  for (int row = 0; row < keys.size(); ++row) {
    QCOMPARE(table->item(row, 0)->text(), keys.at(row));
    const QString about = table->item(row, 2)->text();
    // Every labelled row's description begins with its label; the unknown key has none.
    QVERIFY2(labels.at(row).isEmpty() ? about.isEmpty() : about.startsWith(labels.at(row)),
             qPrintable(keys.at(row) + ": " + about));
  }
  // The width row also shows its default, 80.
  QVERIFY(table->item(2, 2)->text().contains(QStringLiteral("по умолчанию: 80")));
  auto* beep = qobject_cast<QCheckBox*>(table->cellWidget(0, 1));
  auto* mode = qobject_cast<QComboBox*>(table->cellWidget(1, 1));
  auto* width = qobject_cast<QSpinBox*>(table->cellWidget(2, 1));
  QVERIFY(beep && mode && width);
  QVERIFY(beep->isChecked());                                     // the default
  QCOMPARE(ComboTexts(mode), (QStringList{"нет", "один", "4"}));  // a good value past the names stays
  // The current item carries the stored value 4 as its data.
  QCOMPARE(mode->currentData().toUInt(), 4u);
  QCOMPARE(width->minimum(), 57);
  QCOMPARE(width->maximum(), 112);
  QCOMPARE(width->value(), 100);
  QCOMPARE(table->item(3, 1)->text(), QStringLiteral("7"));  // past a number box: text, checked on OK
  QCOMPARE(table->item(4, 1)->text(), QString());            // a secret's default is not shown
  QCOMPARE(table->item(5, 1)->text(), QString());
  QCOMPARE(table->item(6, 1)->text(), QStringLiteral("x"));

  // Untouched, OK writes back what the entry held (absent keys stay absent).
  form->show();
  form->accept();
  // Defaults are not written: beep, serial, key and hosts stay absent.
  QCOMPARE(entry.value(QStringLiteral("params")).toMap(), stored);

  // A refused value keeps the dialog open and names the parameter.
  std::unique_ptr<ParamDialog> again(ConfigDevice::CreateParamDialog(params, nullptr, entry));
  table = Child<QTableWidget>(again.get(), "tablewidget_params");
  // An address without a port, which the host list refuses.
  table->item(5, 1)->setText(QStringLiteral("bank.example"));
  again->show();
  {
    ModalHandler modal;
    modal.Answer(QMessageBox::Ok);
    // accept runs the check, which shows the box the handler answers.
    again->accept();
    QVERIFY(modal.Done());
    QCOMPARE(modal.boxes.size(), 1);
    QVERIFY2(modal.boxes.first().contains(QStringLiteral("hosts — Адреса: ")),
             qPrintable(modal.boxes.first()));
  }
  // Refused, the dialog neither accepts nor changes the entry.
  QVERIFY(again->result() != QDialog::Accepted);
  QCOMPARE(entry.value(QStringLiteral("params")).toMap(), stored);

  // With the host given a port, every value is valid and OK goes through.
  table->item(5, 1)->setText(QStringLiteral("bank.example:443"));
  table->item(4, 1)->setText(QStringLiteral("A0A1A2A3A4A5"));
  // 4294967295 is the table's upper bound, 0xFFFFFFFF, so it passes the check.
  table->item(3, 1)->setText(QStringLiteral("4294967295"));
  qobject_cast<QCheckBox*>(table->cellWidget(0, 1))->setChecked(false);
  qobject_cast<QComboBox*>(table->cellWidget(1, 1))->setCurrentIndex(1);
  qobject_cast<QSpinBox*>(table->cellWidget(2, 1))->setValue(60);
  again->accept();
  QCOMPARE(again->result(), int(QDialog::Accepted));
  const QVariantMap written = entry.value(QStringLiteral("params")).toMap();
  // Edited values come back typed by their parameter kind: a bool, unsigned numbers, the hex and
  // host texts, and the unknown key kept.
  QCOMPARE(written, (QVariantMap{{"beep", false},
                                 {"mode", 1u},
                                 {"width", 60u},
                                 {"serial", 4294967295u},
                                 {"key", "A0A1A2A3A4A5"},
                                 {"hosts", "bank.example:443"},
                                 {"other", "x"}}));
  // What the form writes is what the table takes.
  QVERIFY(params.Check(written).isEmpty());
  // Written as unsigned, as the UInt parameter expects.
  QCOMPARE(written.value(QStringLiteral("width")).userType(), int(QMetaType::UInt));
}

void TestConfigWindow::savedFileStartsDevices() {
  CreateMap();
  {
    ConfigWindow window;
    auto* ports = Child<QComboBox>(&window, "combobox_port");
    ports->setCurrentIndex(ports->findText(Port(0)));
    auto* devices = Child<QComboBox>(&window, "combobox_device");
    devices->setCurrentIndex(ComboIndexOfData(devices, QStringLiteral("vkp80")));
    Child<QPushButton>(&window, "button_devicemap_add")->click();
    ModalHandler modal;
    modal.Answer(QMessageBox::Ok);
    // The window is destroyed at the end of this block, before the map it used is destroyed.
    QVERIFY(window.Save());
  }
  // Torn down so the map is rebuilt below from the reloaded file.
  DeviceMap::Destroy();
  port_map.reset();

  // Normal mode on the written file: the printer starts on its port and initialises it.
  Configfile::Destroy();
  Configfile::Create();
  // A fresh configuration object reads the file the window wrote.
  Configfile::config->SetPath(home->Path() + QStringLiteral("/config.dat"));
  QVERIFY(Configfile::config->Load());
  CreateMap();
  // Start brings up the devices of the loaded section.
  DeviceMap::device_map->Start();
  // vkp80:0 is the uid the page gave the first vkp80.
  Device* printer = DeviceMap::device_map->GetDevice(QStringLiteral("vkp80:0"));
  QVERIFY(printer);
  QCOMPARE(printer->GetId(), QStringLiteral("vkp80"));
  // The printer prints on the port the page chose.
  auto* receipt_printer = qobject_cast<PrinterDevice*>(printer);
  QVERIFY(receipt_printer);
  DirectPrintTask task;
  task.content = QStringLiteral("configured");
  receipt_printer->AddDirectPrintTask(task);
  // The bytes reaching the tty0 simulator prove the printer opened the port chosen on the page.
  QVERIFY(sims.at(0)->WaitForSequence(QByteArray("configured"), 10000));
}

QTEST_MAIN(TestConfigWindow)
#include "tst_configwindow.moc"
