/*
 * Qt Test suite that drives the Webwindow browser window through a WebFixture and checks the
 * window's widgets, the log, saved files and recorded device tasks. Each test sets environment and
 * configuration values on the fixture first, then calls Begin and Start to get a window, then
 * feeds it a single page or a whole cached site. init resets the fixture before every test, and
 * cleanup clears the static admin runner and ends the fixture, so no window, setting or callback
 * carries into the next test. Data-driven tests pair a _data method with rows read back by QFETCH.
 * The demo tests load the demo web application from disk, log in, and follow a sale through the
 * page, the recording printers, the recording terminal and the cash box.
 */
#include <QtTest>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QWebElement>
#include <QWebFrame>

#include <QDirIterator>
#include <QTcpServer>

#include "core/configfile.h"
#include "core/log.h"
#include "hardcore/cashbox.h"
#include "hardcore/hididprocessordevice.h"
#include "printers/tscprinter.h"
#include "web/keyboard.h"
#include "support/logtail.h"
#include "support/webfixture.h"

namespace {

// Answers the first message box that shows up and remembers what it said.
class BoxWatcher : public QObject {
 public:
  // Polls every 20 ms for visible QMessageBox top-level widgets and accepts each one it finds. Its
  // title and text overwrite the fields, so if several boxes appear the fields hold the last one
  // seen. The timer fires only while an event loop runs, for example inside QTRY_COMPARE or the
  // message box's own loop.
  BoxWatcher() {
    connect(&timer, &QTimer::timeout, this, [this]() {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible()) continue;
        title = box->windowTitle();
        text = box->text();
        box->accept();
      }
    });
    timer.start(20);
  }
  // Both fields stay empty until a box is seen, which is why callers compare them with
  // QTRY_COMPARE rather than QCOMPARE.
  QString title;
  QString text;

 private:
  // A member rather than a heap timer, so polling stops when the watcher goes out of scope at the
  // end of the test.
  QTimer timer;
};

// Returns the first KEY element on the given keyboard page whose string equals text. A page
// missing from Descriptors yields an empty list and so nullptr. Callers call click on the result
// directly, so the key must exist on that page.
KeyboardButton* FindKey(Keyboard* keyboard, int page, const QString& text) {
  for (KeyboardElement* element : keyboard->Descriptors().value(page))
    if (element->GetType() == KeyboardElement::KEY && static_cast<KeyboardButton*>(element)->GetStr() == text)
      return static_cast<KeyboardButton*>(element);
  return nullptr;
}

}  // namespace

// Each private slot is run by QTest in declaration order, with init before it and cleanup after
// it. Every test builds its own window through the shared fixture f.
class TestWebwindow : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void windowSize_data();
  void windowSize();
  void overlayButtons_data();
  void overlayButtons();
  void scrollButtons();
  void shortcuts();
  void onScreenKeyboardTypes();
  void consoleLines();
  void longConsoleMessageCut();
  void cacheReadyLoadsStartPage();
  void downloads_data();
  void downloads();
  void downloadFileNames_data();
  void downloadFileNames();
  void pageReachesOnlyTheHub();
  void navigationStaysOnTheHub_data();
  void navigationStaysOnTheHub();
  void keyboardWedgeReader();
  void demoApplication();
  void demoSaleWithoutFiscalRegister_data();
  void demoSaleWithoutFiscalRegister();
  void demoCashReceiptOutcome_data();
  void demoCashReceiptOutcome();
  void demoLabels_data();
  void demoLabels();
  void demoCardPayment_data();
  void demoCardPayment();

 private:
  // Replaces the whole "touchscreen" map in the configuration with {"use": on}. Tests call it
  // before f.Begin, which is where the configuration takes effect.
  void SetTouchscreen(bool on) {
    QVariantMap touchscreen;
    touchscreen.insert(QStringLiteral("use"), on);
    f.config_values.insert(QStringLiteral("touchscreen"), touchscreen);
  }
  // The demo application offered as the hub's cache, then the first cashier's login on its start
  // page. True when the next page has loaded.
  bool LogInToDemo(Webwindow* window) {
    // Maps each file's path relative to the demo root to its bytes. For example, a file "sub/a.js"
    // under the root is stored under the key "sub/a.js".
    QMap<QString, QByteArray> files;
    const QDir root(QStringLiteral(OSTREL_DEMO_WEBAPP_DIR));
    QDirIterator it(root.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      // An unreadable file ends the login with false, so the caller's QVERIFY fails before
      // anything is served.
      if (!file.open(QIODevice::ReadOnly)) return false;
      files.insert(root.relativeFilePath(file.fileName()), file.readAll());
    }
    // Offering the files as the hub's cache makes the window load its start page, which holds the
    // cashier buttons clicked below.
    if (!f.ServeCache(files)) return false;
    // The spy is created before the click so that a load finishing quickly is still counted.
    QSignalSpy loaded(window, &QWebView::loadFinished);
    // The first button inside #cashiers logs in the first cashier listed.
    f.Eval(QStringLiteral("document.querySelector('#cashiers .btn').click()"));
    return loaded.wait(10000);
  }
  // Shared fixture holding the environment, the configuration values and the home directory.
  // Begin, Start and End build and tear down the window around each test.
  WebFixture f;
};

void TestWebwindow::init() {
  // Clearing env and config_values keeps settings made by the previous test, such as touchscreen
  // or common, from leaking into this one.
  f.env.clear();
  // Tests run in a fixed 800x600 window, and scrollButtons computes its button positions from that
  // width of 800.
  f.env.insert("OSTREL_WINDOW_SIZE", "800x600");
  f.config_values.clear();
  QVariantMap hub;
  // Points the hub at a local address so no test depends on a real hub.
  hub.insert(QStringLiteral("url"), QStringLiteral("127.0.0.1:9"));
  f.config_values.insert(QStringLiteral("hub"), hub);
}

void TestWebwindow::cleanup() {
  // The admin runner is static. Resetting it stops the shortcuts test's lambda, which captures
  // locals by reference, from being called after that test returns.
  Webwindow::SetAdminRunner(nullptr);
  // Ending the fixture here also covers tests that return early or fail in the middle.
  f.End();
}

void TestWebwindow::windowSize_data() {
  // The "absent" row uses a null QByteArray, so the variable is not set at all. The "empty" row
  // uses QByteArray(""), which is not null, so the variable is set to an empty string.
  QTest::addColumn<QByteArray>("value");  // null: the override is absent
  QTest::addColumn<QSize>("fixed");       // empty: no fixed size
  QTest::addColumn<bool>("full_screen");
  // Only a lowercase x between two positive numbers that fit gives a fixed size. Leaving the
  // variable unset gives full screen. Every malformed row gives a normal, resizable window that is
  // neither fixed nor full screen.
  QTest::newRow("1024x768") << QByteArray("1024x768") << QSize(1024, 768) << false;
  QTest::newRow("absent") << QByteArray() << QSize() << true;
  QTest::newRow("capital X") << QByteArray("1024X768") << QSize() << false;
  QTest::newRow("three parts") << QByteArray("1024x768x2") << QSize() << false;
  QTest::newRow("only x") << QByteArray("x") << QSize() << false;
  QTest::newRow("empty") << QByteArray("") << QSize() << false;
  QTest::newRow("letters") << QByteArray("widexhigh") << QSize() << false;
  QTest::newRow("negative") << QByteArray("-1024x768") << QSize() << false;
  QTest::newRow("zero") << QByteArray("0x768") << QSize() << false;
  QTest::newRow("overflow") << QByteArray("99999999999x768") << QSize() << false;
}

void TestWebwindow::windowSize() {
  QFETCH(QByteArray, value);
  QFETCH(QSize, fixed);
  QFETCH(bool, full_screen);
  // init always sets 800x600, so it is removed first and put back only for rows whose value is not
  // null.
  f.env.remove("OSTREL_WINDOW_SIZE");
  if (!value.isNull()) f.env.insert("OSTREL_WINDOW_SIZE", value);
  f.Begin();
  Webwindow* window = f.Start();
  QCOMPARE(window->isFullScreen(), full_screen);
  // Staying on top is expected exactly when the window is full screen.
  QCOMPARE(bool(window->windowFlags() & Qt::WindowStaysOnTopHint), full_screen);
  // QSize() is invalid, so rows without a fixed size take the else branch.
  if (fixed.isValid()) {
    QCOMPARE(window->minimumSize(), fixed);
    QCOMPARE(window->maximumSize(), fixed);
  } else {
    // An unconstrained window keeps Qt's largest widget size as its maximum.
    QCOMPARE(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  }
  // The title is checked on every row, whatever the size setting.
  QCOMPARE(window->windowTitle(), QString::fromUtf8("Ostrel: рабочее место оператора, версия 1.41"));
}

void TestWebwindow::overlayButtons_data() {
  QTest::addColumn<QVariant>("use");
  QTest::addColumn<bool>("shown");
  // The "absent" row leaves the touchscreen key out of the configuration altogether, and it must
  // behave like "off".
  QTest::newRow("absent") << QVariant() << false;
  QTest::newRow("off") << QVariant(false) << false;
  QTest::newRow("on") << QVariant(true) << true;
}

void TestWebwindow::overlayButtons() {
  QFETCH(QVariant, use);
  QFETCH(bool, shown);
  // Only a valid variant writes the setting, which keeps the absent case distinct from false.
  if (use.isValid()) SetTouchscreen(use.toBool());
  f.Begin();
  Webwindow* window = f.Start();
  window->show();
  QVERIFY(f.ServePage(QStringLiteral("<p>short</p>")));
  for (NavigationWidget* button :
       {window->GetScrollUpWidget(), window->GetScrollDownWidget(), window->GetKeyboardToggle()}) {
    QCOMPARE(button->isVisible(), shown);
    // NoFocus keeps a tap on an overlay button from taking keyboard focus away from the page's
    // input field.
    QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    QCOMPARE(button->size(), QSize(96, 96));
  }
  // The on-screen keyboard stays hidden until its toggle is pressed, even when the buttons are
  // shown.
  QVERIFY(window->GetKeyboard()->isHidden());
}

void TestWebwindow::scrollButtons() {
  SetTouchscreen(true);
  f.Begin();
  Webwindow* window = f.Start();
  window->show();
  QVERIFY(f.ServePage(QStringLiteral("<p>short</p>")));
  // The scroll buttons are recalculated explicitly after each page load before their state is
  // read.
  window->SetScrollAppearance();
  NavigationWidget* up = window->GetScrollUpWidget();
  NavigationWidget* down = window->GetScrollDownWidget();
  // The three buttons share x = 800 - 150 = 650 and are stacked 100 px apart, at y 60, 160 and
  // 260.
  QCOMPARE(up->pos(), QPoint(800 - 150, 60));
  QCOMPARE(down->pos(), QPoint(800 - 150, 160));
  QCOMPARE(window->GetKeyboardToggle()->pos(), QPoint(800 - 150, 260));
  // A page that fits: nothing to scroll either way.
  QVERIFY(!up->IsActive());
  QVERIFY(!down->IsActive());
  QVERIFY(!up->isEnabled());
  // An inactive button shows the transparent arrow image.
  QVERIFY(up->styleSheet().contains(QLatin1String(":/images/up_trnsp.png")));

  // A 1000 px tall block is taller than the 600 px window, so the page can now scroll down.
  QVERIFY(f.ServePage(QStringLiteral("<div style='height: 1000px'>long</div>")));
  window->SetScrollAppearance();
  QVERIFY(!up->IsActive());
  QVERIFY(down->IsActive());
  QVERIFY(down->styleSheet().contains(QLatin1String(":/images/down_full.png")));

  QTest::mouseClick(down, Qt::LeftButton);
  // One click scrolls 100 px, which also makes the up button active.
  QCOMPARE(window->page()->mainFrame()->scrollPosition().y(), 100);
  QVERIFY(up->IsActive());
  // Twenty steps of 100 px would be 2000 px, more than the page can scroll, so the view ends at
  // the bottom and the down button turns inactive.
  for (int i = 0; i < 20; ++i) window->ScrollDown();
  QVERIFY(!down->IsActive());
  QVERIFY(up->IsActive());
  // Twenty steps up likewise reach the top at 0.
  for (int i = 0; i < 20; ++i) window->ScrollUp();
  QCOMPARE(window->page()->mainFrame()->scrollPosition().y(), 0);
  QVERIFY(!up->IsActive());
  QVERIFY(down->IsActive());
}

void TestWebwindow::shortcuts() {
  SetTouchscreen(false);
  f.Begin();
  Webwindow* window = f.Start();
  window->show();
  // Key clicks are delivered only to an active window, so the test waits until the window really
  // is active.
  QApplication::setActiveWindow(window);
  QVERIFY(QTest::qWaitForWindowActive(window));
  int admin_runs = 0;
  // The lambda captures locals by reference. It checks that the window passes itself as the parent
  // and counts the calls.
  Webwindow::SetAdminRunner([&](QWidget* parent) {
    QCOMPARE(parent, static_cast<QWidget*>(window));
    ++admin_runs;
  });
  QTest::keyClick(window, Qt::Key_F1);
  QCOMPARE(admin_runs, 1);

  QVERIFY(!window->isFullScreen());
  // Ctrl+F toggles full screen. QTRY_VERIFY is needed because the state changes asynchronously.
  QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
  QTRY_VERIFY(window->isFullScreen());
  QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);
  // The window is activated again before the second Ctrl+F, because the flags changed on entering
  // full screen.
  QApplication::setActiveWindow(window);
  QVERIFY(QTest::qWaitForWindowActive(window));
  QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
  QTRY_VERIFY(!window->isFullScreen());
  QVERIFY(!(window->windowFlags() & Qt::WindowStaysOnTopHint));

  window->ToggleFullScreen(true);
  QVERIFY(window->isFullScreen());
  // Passing true asks for full screen outright instead of toggling, so a second call leaves the
  // window full screen.
  window->ToggleFullScreen(true);  // forced: stays full screen
  QVERIFY(window->isFullScreen());
  window->ToggleFullScreen(false);
  QVERIFY(!window->isFullScreen());
}

void TestWebwindow::onScreenKeyboardTypes() {
  SetTouchscreen(true);
  f.Begin();
  Webwindow* window = f.Start();
  window->show();
  // The field is focused both by autofocus and by the onload handler, so it is focused however the
  // page loads.
  QVERIFY(f.ServePage(
      QStringLiteral("<input id='field' autofocus>"),
      QStringLiteral("window.onload = function() { document.getElementById('field').focus(); };")));
  // Focus goes to the widget first and then to the field, so the keyboard's key events land in the
  // input.
  window->setFocus();
  f.Eval(QStringLiteral("document.getElementById('field').focus()"));
  Keyboard* keyboard = window->GetKeyboard();
  QTest::mouseClick(window->GetKeyboardToggle(), Qt::LeftButton);
  QVERIFY(keyboard->isVisible());
  // QRect::bottom is inclusive, so a keyboard docked to the window's lower edge has its bottom at
  // height - 1.
  QCOMPARE(keyboard->geometry().bottom(), window->height() - 1);

  // Page 0 holds the Latin letters, page 1 the Cyrillic letters and page 2 the space, digits and
  // symbols used here. Caps stays on after it is pressed, so the result is q, W, Й, space, 7, @ =
  // "qWЙ 7@".
  FindKey(keyboard, 0, QStringLiteral("q"))->click();
  keyboard->CapsControl(0)->click();
  FindKey(keyboard, 0, QStringLiteral("w"))->click();
  FindKey(keyboard, 1, QString::fromUtf8("й"))->click();
  FindKey(keyboard, 2, QStringLiteral(" "))->click();
  FindKey(keyboard, 2, QStringLiteral("7"))->click();
  FindKey(keyboard, 2, QStringLiteral("@"))->click();
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('field').value")).toString(),
           QString::fromUtf8("qWЙ 7@"));
  // The arrow key on page 0 deletes the character before the cursor, dropping the trailing "@".
  FindKey(keyboard, 0, QString::fromUtf8("←"))->click();
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('field').value")).toString(),
           QString::fromUtf8("qWЙ 7"));

  QTest::mouseClick(window->GetKeyboardToggle(), Qt::LeftButton);
  QVERIFY(keyboard->isHidden());

  // The page it types into goes away: the keyboard goes with it.
  QTest::mouseClick(window->GetKeyboardToggle(), Qt::LeftButton);
  QVERIFY(keyboard->isVisible());
  // Loading a new page with no script removes the field being typed into, and the keyboard hides
  // with it.
  QVERIFY(f.ServePage(QStringLiteral("<p>next page</p>"), QString()));
  QVERIFY(keyboard->isHidden());
}

void TestWebwindow::consoleLines() {
  f.Begin();
  f.Start();
  // The mark limits the check below to messages logged after this point.
  const unsigned long long from = WebFixture::LogMark();
  // In C++ the "\\n" becomes "\n" inside the JavaScript string, so a real line break is logged.
  // The call on the script's second line throws a ReferenceError.
  QVERIFY(f.ServePage(QString(), QStringLiteral("console.log('line\\nbreak');\nundefined_function();")));
  QStringList lines;
  // Only critical messages since the mark are read, from any source, because the null QString
  // places no filter on the source.
  for (const Log::LogMessage& m : Log::log.GetLogMessageList(from, QString(), QtCriticalMsg)) lines << m.text;
  const QString joined = lines.join(QString());
  QVERIFY2(joined.contains(QLatin1String("CRITICAL : [")), qPrintable(joined));
  // A script error names its source and line.
  QVERIFY2(joined.contains(QLatin1String("\"JS: ReferenceError: Can't find variable: undefined_function: "
                                         "http://ostrel.local/login.html: 2\"")),
           qPrintable(joined));
  // A line break of the page stays inside one log line.
  QVERIFY2(joined.contains(QLatin1String("\"JS: line\\nbreak: ")), qPrintable(joined));
  // Exactly two log entries mention "JS: ": the console message and the script error.
  QCOMPARE(lines.filter(QStringLiteral("JS: ")).size(), 2);
}

// A page's console message of megabytes leaves one short line in the log.
void TestWebwindow::longConsoleMessageCut() {
  f.Begin();
  f.Start();
  // LogTail collects the log lines written from here on.
  LogTail log;
  // new Array(n + 1).join('x') yields n characters, here 5 * 1024 * 1024 = 5242880, the number
  // reported in the cut marker.
  QVERIFY(f.ServePage(QString(), QStringLiteral("console.log(new Array(5 * 1024 * 1024 + 1).join('x'));")));
  QStringList lines = log.Texts().filter(QStringLiteral("JS: xxx"));
  QCOMPARE(lines.size(), 1);
  // On failure the length of the line is printed.
  QVERIFY2(lines.first().size() < 5000, qPrintable(QString::number(lines.first().size())));
  QVERIFY(lines.first().contains(QStringLiteral("[cut, 5242880 characters]")));
}

void TestWebwindow::cacheReadyLoadsStartPage() {
  f.Begin();
  Webwindow* window = f.Start();
  // Before the cache is served the window has loaded nothing, so its URL is empty.
  QVERIFY(window->url().isEmpty());  // nothing before the cache is ready
  QMap<QString, QByteArray> files;
  files.insert(QStringLiteral("login.html"), "<p id='p'>login</p>");
  files.insert(QStringLiteral("sale.html"), "<p id='p'>sale</p>");
  QVERIFY(f.ServeCache(files));
  // A ready cache makes the window open login.html on the local host without being told to.
  QCOMPARE(window->url(), QUrl(QStringLiteral("http://ostrel.local/login.html")));

  QSignalSpy loaded(window, &QWebView::loadFinished);
  window->load(QUrl(QStringLiteral("http://ostrel.local/sale.html")));
  QVERIFY(loaded.wait(10000));
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('p').textContent")).toString(),
           QStringLiteral("sale"));
  // A changed cache brings the start page back, wherever the user was.
  files.insert(QStringLiteral("login.html"), "<p id='p'>login, new</p>");
  QVERIFY(f.ServeCache(files));
  QCOMPARE(window->url().path(), QStringLiteral("/login.html"));
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('p').textContent")).toString(),
           QStringLiteral("login, new"));

  // The session override names the start page.
  f.End();
  f.env.insert("OSTREL_SESSION_URL", "http://hub.example/sale.html");
  f.Begin();
  window = f.Start();
  QVERIFY(f.ServeCache(files));
  // The override URL is kept as given, and the body shown is that of the cached sale.html.
  QCOMPARE(window->url(), QUrl(QStringLiteral("http://hub.example/sale.html")));
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('p').textContent")).toString(),
           QStringLiteral("sale"));
}

void TestWebwindow::downloads_data() {
  QTest::addColumn<QString>("path");      // what the page offers
  QTest::addColumn<QString>("existing");  // a file already in the downloads folder, or a blocker
  QTest::addColumn<QString>("saved_as");  // empty: not saved
  QTest::newRow("new file") << "export.zip"
                            << ""
                            << "export.zip";
  // A taken name gets " (1)" before its extension, so "export.zip" is saved as "export (1).zip".
  QTest::newRow("name taken") << "export.zip"
                              << "export.zip"
                              << "export (1).zip";
  // A name shared with a settings file in home is still saved inside the downloads folder.
  QTest::newRow("settings file name") << "config.dat"
                                      << ""
                                      << "config.dat";
  QTest::newRow("folder unusable") << "export.zip"
                                   << "<file>"
                                   << "";
}

// A page's download goes to the downloads folder without a dialog, never over a file that is
// there, and never anywhere else (the configuration files included).
void TestWebwindow::downloads() {
  QFETCH(QString, path);
  QFETCH(QString, existing);
  QFETCH(QString, saved_as);
  f.Begin();
  f.Start();
  const QString dir = Webwindow::DownloadDir();
  // The downloads folder is "downloads" under the fixture's home directory.
  QCOMPARE(dir, f.home->FilePath(QStringLiteral("downloads")));
  if (existing == QLatin1String("<file>")) {
    // Opening the QFile for writing creates the plain file, so the folder cannot be created at
    // that path.
    QFile blocker(dir);  // a plain file where the folder should be
    QVERIFY(blocker.open(QIODevice::WriteOnly));
  } else if (!existing.isEmpty()) {
    // The folder is made only when an existing file has to be placed in it. Otherwise creating it
    // is left to the window.
    QVERIFY(QDir().mkpath(dir));
    QFile old(QDir(dir).filePath(existing));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
  }

  QMap<QString, QByteArray> files;
  files.insert(QStringLiteral("login.html"), "<p>login</p>");
  // A four-byte marker followed by 5000 'z' bytes. The same marker is looked for in config.dat at
  // the end.
  const QByteArray archive = QByteArray("PK\x03\x04", 4) + QByteArray(5000, 'z');
  files.insert(path, archive);
  QVERIFY(f.ServeCache(files));

  // Created before the navigation so its timer is already running when the result box appears, and
  // it accepts the box instead of waiting for a user.
  BoxWatcher watcher;
  f.Eval(QStringLiteral("window.location.href = '/%1'").arg(path));
  // On failure the message names the path the file would have had under its offered name.
  const QString target = QDir(dir).filePath(saved_as.isEmpty() ? path : saved_as);
  if (saved_as.isEmpty()) {
    QTRY_COMPARE(watcher.title, QString::fromUtf8("Ошибка"));
    QCOMPARE(watcher.text, QString::fromUtf8("Ошибка записи в файл экспорта: ") + target);
  } else {
    QTRY_COMPARE(watcher.title, QString::fromUtf8("Сохранено"));
    QCOMPARE(watcher.text, QString::fromUtf8("Файл экспорта сохранен: ") + target);
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), archive);
    // The saved file must not be readable by the group or by others.
    QCOMPARE(saved.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
  }
  // An existing file keeps its "old" contents: the download never overwrites it.
  if (!existing.isEmpty() && existing != QLatin1String("<file>")) {
    QFile old(QDir(dir).filePath(existing));
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("old"));
  }
  // The settings file of the same name is not touched.
  QFile config_file(f.home->FilePath(QStringLiteral("config.dat")));
  // If config.dat exists in home, it must not have received the download's marker.
  if (config_file.open(QIODevice::ReadOnly)) QVERIFY(!config_file.readAll().contains("PK\x03\x04"));
}

void TestWebwindow::downloadFileNames_data() {
  QTest::addColumn<QString>("suggested");
  QTest::addColumn<QString>("name");
  QTest::newRow("plain") << "report 2024.csv"
                         << "report 2024.csv";
  // Directory parts are dropped, whether relative or absolute, so only the last component is kept.
  QTest::newRow("parent directory") << "../config.dat"
                                    << "config.dat";
  QTest::newRow("absolute") << "/home/kiosk/.ostrel/config.dat"
                            << "config.dat";
  // Backslashes count as separators too, so "..\\..\\storage.dat" keeps only "storage.dat".
  QTest::newRow("backslashes") << "..\\..\\storage.dat"
                               << "storage.dat";
  // A leading dot is removed, so the file cannot become hidden.
  QTest::newRow("hidden") << ".bashrc"
                          << "bashrc";
  // Each of : * ? and " becomes an underscore: "a:b*c?\"d\".txt" gives a, _, b, _, c, _, _, d, _
  // and then ".txt".
  QTest::newRow("odd characters") << "a:b*c?\"d\".txt"
                                  << "a_b_c__d_.txt";
  QTest::newRow("control characters") << QString::fromUtf8("отчёт\n.txt") << QString::fromUtf8("отчёт_.txt");
  // A name with nothing usable left falls back to "download": an empty name, "..", and one ending
  // in a slash.
  QTest::newRow("empty") << ""
                         << "download";
  QTest::newRow("only dots") << ".."
                             << "download";
  QTest::newRow("directory") << "exports/"
                             << "download";
}

void TestWebwindow::downloadFileNames() {
  QFETCH(QString, suggested);
  QFETCH(QString, name);
  // A static function, so no window or fixture is needed.
  QCOMPARE(Webwindow::DownloadFileName(suggested), name);
}

// The page's scripts reach the hub client and nothing else: a WebSocket of the page, of an empty
// frame and of a worker never connects to a listener on this machine.
void TestWebwindow::pageReachesOnlyTheHub() {
  QTcpServer listener;
  // Port 0 is chosen by the system, and the test reads it back with serverPort.
  QVERIFY(listener.listen(QHostAddress::LocalHost));
  int connections = 0;
  connect(&listener, &QTcpServer::newConnection, [&]() { ++connections; });
  const QString target = QStringLiteral("ws://127.0.0.1:%1/").arg(listener.serverPort());
  f.Begin();
  f.Start();
  // QString::arg replaces every %1, so all four WebSocket attempts aim at the same listener. Only
  // the page, the frame and the worker report a result. The data frame only tries to connect, and
  // the listener's connection count is what checks it.
  const QString script = QStringLiteral(R"(
    var results = [];
    function attempt(where, make) {
      try { var s = make(); results.push(where + ': made');
            s.onopen = function() { results.push(where + ': open'); }; }
      catch (e) { results.push(where + ': refused'); }
    }
    window.onload = function() {
      attempt('page', function() { return new WebSocket('%1'); });
      var frame = document.createElement('iframe');
      document.body.appendChild(frame);
      attempt('frame', function() { return new frame.contentWindow.WebSocket('%1'); });
      var source = "try { new WebSocket('%1'); postMessage('worker: made'); }" +
                   " catch (e) { postMessage('worker: refused'); }";
      var worker = new Worker(URL.createObjectURL(new Blob([source])));
      worker.onmessage = function(e) { results.push(e.data); };
      var data = document.createElement('iframe');
      data.src = "data:text/html,<script>new WebSocket('%1')</scr" + "ipt>";
      document.body.appendChild(data);
    };
  )")
                             .arg(target);
  QVERIFY(f.ServePage(QStringLiteral("<p>page</p>"), script));
  // Three results are expected, one each from the page, the frame and the worker. The worker's
  // answer arrives asynchronously, hence QTRY_COMPARE.
  QTRY_COMPARE(f.Eval(QStringLiteral("results.length")).toInt(), 3);
  // Sorting makes the comparison independent of the order in which the answers arrived.
  QCOMPARE(f.Eval(QStringLiteral("results.sort().join(', ')")).toString(),
           QStringLiteral("frame: refused, page: refused, worker: refused"));
  // The short wait lets any connection that was opened anyway arrive before the count is checked.
  QTest::qWait(300);  // time for a connection that was made anyway to arrive
  QCOMPARE(connections, 0);
  QVERIFY(!listener.hasPendingConnections());
  // The page's own requests still reach the hub client.
  f.Eval(
      QStringLiteral("var x = new XMLHttpRequest(); x.onload = function() { answer = x.responseText; };"
                     "x.open('GET', '/login.html'); x.send();"));
  // answer is a global set by the onload handler, so the loop waits until it is a string holding
  // the page's text.
  QTRY_VERIFY(f.Eval(QStringLiteral("typeof answer == 'string' && answer.indexOf('page') >= 0")).toBool());
}

void TestWebwindow::navigationStaysOnTheHub_data() {
  QTest::addColumn<QString>("url");
  // The expected refusal line. An empty value means the navigation is allowed and followed.
  QTest::addColumn<QString>("refusal");  // the log line that says so; empty: followed
  const QString ours = QStringLiteral("page navigation refused, not a page of the hub:");
  QTest::newRow("the hub's page") << "/sale.html" << QString();
  QTest::newRow("data")
      << "data:text/html,<p id=p>data</p><script>document.title = typeof controller</script>" << ours;
  QTest::newRow("other host") << "http://shop-server.example/sale.html" << ours;
  QTest::newRow("other scheme") << "https://ostrel.local/sale.html" << ours;
  QTest::newRow("other port") << "http://ostrel.local:8080/sale.html" << ours;
  QTest::newRow("blank") << "about:blank" << ours;
  // WebKit refuses this one itself, before it asks.
  QTest::newRow("local file") << "file:///etc/hostname"
                              << "Not allowed to load local resource";
}

// Only the hub's pages are shown, and only they get the page objects: any other navigation of
// the page is refused.
void TestWebwindow::navigationStaysOnTheHub() {
  QFETCH(QString, url);
  QFETCH(QString, refusal);
  f.Begin();
  Webwindow* window = f.Start();
  QMap<QString, QByteArray> files;
  files.insert(QStringLiteral("login.html"), "<p id='p'>login</p>");
  files.insert(QStringLiteral("sale.html"), "<p id='p'>sale</p>");
  QVERIFY(f.ServeCache(files));
  // Started before the navigation so the refusal line is captured.
  LogTail log;
  QSignalSpy loaded(window, &QWebView::loadFinished);
  f.Eval(QStringLiteral("window.location.href = '%1'").arg(url));
  // The allowed case: sale.html loads and gets all three page objects, controller, hub_client and
  // cashbox.
  if (refusal.isEmpty()) {
    QVERIFY(loaded.wait(10000));
    QCOMPARE(window->url(), QUrl(QStringLiteral("http://ostrel.local/sale.html")));
    QCOMPARE(f.Eval(QStringLiteral("typeof controller + ' ' + typeof hub_client + ' ' + typeof cashbox"))
                 .toString(),
             QStringLiteral("object object object"));
    return;
  }
  QTRY_VERIFY(log.Contains(refusal));
  // A short wait lets any load that slipped through finish before the URL and content are checked.
  QTest::qWait(100);
  QCOMPARE(window->url(), QUrl(QStringLiteral("http://ostrel.local/login.html")));
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('p').textContent")).toString(),
           QStringLiteral("login"));
  // A frame of the page is held to the same rule (an empty frame is allowed: it is the page's).
  const int refused = log.Texts().filter(refusal).size();
  f.Eval(
      QStringLiteral("var f = document.createElement('iframe'); f.src = '%1'; document.body.appendChild(f);")
          .arg(url));
  // An about:blank frame is allowed and logs nothing. Every other URL must add exactly one more
  // refusal line.
  if (url != QLatin1String("about:blank")) QTRY_COMPARE(log.Texts().filter(refusal).size(), refused + 1);
  QTest::qWait(100);
  const QString frame_url = f.Eval(QStringLiteral("frames[0].location.href")).toString();
  // Apart from about:blank, the frame must not have ended up at the requested URL.
  QVERIFY2(url == QLatin1String("about:blank") || frame_url != url, qPrintable(frame_url));
}

void TestWebwindow::keyboardWedgeReader() {
  QVariantMap common;
  // This setting creates the device named "hid_id_reader" that is looked up below.
  common.insert(QStringLiteral("use_hid_id_reader"), true);
  f.config_values.insert(QStringLiteral("common"), common);
  f.Begin();
  Webwindow* window = f.Start();
  window->show();
  QApplication::setActiveWindow(window);
  QVERIFY(QTest::qWaitForWindowActive(window));
  QVERIFY(f.ServePage(QStringLiteral("<input id='field'>")));
  f.Eval(QStringLiteral("document.getElementById('field').focus()"));
  auto* reader =
      qobject_cast<HIDIdProcessorDevice*>(DeviceMap::device_map->GetDevice(QStringLiteral("hid_id_reader")));
  QVERIFY(reader);
  // The spy records each code the reader reports through Read.
  QSignalSpy read(reader, &IdProcessorDevice::Read);

  // The on-screen keyboard is not the reader.
  FindKey(window->GetKeyboard(), 0, QStringLiteral("a"))->click();
  QTest::keyClicks(window, QStringLiteral("0451"));
  // Return ends the code, so exactly one read of "0451" is reported.
  QTest::keyClick(window, Qt::Key_Return);
  QCOMPARE(read.count(), 1);
  QCOMPARE(read.at(0).at(0).toString(), QStringLiteral("0451"));
  // The page saw the typing as well.
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('field').value")).toString(),
           QStringLiteral("a0451"));
}

void TestWebwindow::demoApplication() {
  QVariantMap common;
  common.insert(QStringLiteral("use_hid_id_reader"), true);
  f.config_values.insert(QStringLiteral("common"), common);
  f.Begin();
  // The third argument true adds this printer as the register. The receipt-only case in
  // demoSaleWithoutFiscalRegister uses false.
  RecordingPrinter* printer = f.AddPrinter(QStringLiteral("f1"), QStringLiteral("payonline"), true);
  auto* terminal = new RecordingTerminal;
  DeviceMap::device_map->AddDevice(terminal);
  Webwindow* window = f.Start();
  window->show();
  // The mark is taken before login so that every script error from the demo pages is caught at the
  // end.
  const unsigned long long from = WebFixture::LogMark();
  QVERIFY(LogInToDemo(window));  // as the first cashier
  QCOMPARE(window->url().path(), QStringLiteral("/sale.html"));
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('cashier').textContent")).toString(),
           QString::fromUtf8("Кассир: Анна"));

  // Two cappuccinos and a croissant from the cached catalog, paid in cash.
  f.Eval(QStringLiteral(
      "var b = document.querySelectorAll('.products .btn'); b[1].click(); b[1].click(); b[5].click();"));
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('total').textContent")).toString(),
           QStringLiteral("510.00"));
  f.Eval(QStringLiteral("document.getElementById('pay-cash').click()"));
  // The print task exists as soon as the click is handled, while the message appears only after
  // the receipt is registered, hence QTRY_COMPARE.
  QCOMPARE(printer->tasks.size(), 1);
  // "Printed" only once the register says it registered the receipt.
  QTRY_COMPARE(
      f.Eval(QStringLiteral("document.getElementById('message').textContent")).toString(),
      QString::fromUtf8("Оплачено наличными 510.00 ₽. Чек напечатан."));
  DirectPrintTask task = printer->tasks.takeFirst();
  // Amounts are in hundredths: 510.00 becomes 51000. The line list has two entries because the two
  // cappuccinos share one line with count 2.
  QCOMPARE(task.fiscal_amount, 51000);
  QCOMPARE(task.fiscal_mode, DirectPrintTask::CASH);
  QCOMPARE(task.cashier_name, QString::fromUtf8("Анна"));
  QCOMPARE(task.lines.size(), 2);
  QCOMPARE(task.lines.at(0).name, QString::fromUtf8("Капучино"));
  QCOMPARE(task.lines.at(0).price, 18000);
  QCOMPARE(task.lines.at(0).count, 2);
  QVERIFY2(task.content.contains(QString::fromUtf8("Оплата: наличные")), qPrintable(task.content));
  unsigned int total = 0;
  // GetTotal fills total through its reference. The cash payment puts 51000 in the cash box.
  DeviceMap::device_map->GetCashBox()->GetTotal(total, false);
  QCOMPARE(total, 51000u);

  // A card payment: the terminal approves, the receipt carries its slip and no cash is counted.
  f.Eval(QStringLiteral("document.querySelectorAll('.products .btn')[0].click()"));
  f.Eval(QStringLiteral("document.getElementById('pay-card').click()"));
  // Product 0 costs 120.00, so the terminal is asked for 12000. Nothing is printed before it
  // answers.
  QCOMPARE(terminal->purchases, QList<int>() << 12000);
  QVERIFY(printer->tasks.isEmpty());
  terminal->SetResult(12000, true, QString::fromUtf8("ОДОБРЕНО"));
  QTRY_COMPARE(printer->tasks.size(), 1);
  task = printer->tasks.takeFirst();
  QCOMPARE(task.fiscal_amount, 12000);
  QCOMPARE(task.fiscal_mode, DirectPrintTask::CARD);
  QVERIFY(task.content.contains(QString::fromUtf8("ОДОБРЕНО")));
  // The card sale leaves the cash total unchanged at 51000.
  DeviceMap::device_map->GetCashBox()->GetTotal(total, false);
  QCOMPARE(total, 51000u);

  // A customer card from the keyboard-wedge reader.
  QTest::keyClicks(window, QStringLiteral("7788"));
  QTest::keyClick(window, Qt::Key_Return);
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('customer').textContent")).toString(),
           QString::fromUtf8("Клиент: 7788"));

  // The pages ran without a script error.
  for (const Log::LogMessage& m : Log::log.GetLogMessageList(from, QString(), QtCriticalMsg))
    QVERIFY2(!m.text.contains(QLatin1String("JS: ")), qPrintable(m.text));
}

void TestWebwindow::demoSaleWithoutFiscalRegister_data() {
  QTest::addColumn<bool>("with_printer");
  QTest::addColumn<QString>("message");
  QTest::newRow("receipt printer only: a plain receipt")
      << true
      << QString::fromUtf8("Оплачено наличными 120.00 ₽. Чек напечатан.");
  QTest::newRow("no printer at all") << false
                                     << QString::fromUtf8(
                                            "Оплата наличными невозможна: принтер не найден. Деньги не "
                                            "принимайте.");
}

void TestWebwindow::demoSaleWithoutFiscalRegister() {
  QFETCH(bool, with_printer);
  QFETCH(QString, message);
  f.Begin();
  RecordingPrinter* printer =
      with_printer ? f.AddPrinter(QStringLiteral("p1"), QStringLiteral("vkp80"), false) : nullptr;
  Webwindow* window = f.Start();
  window->show();
  QVERIFY(LogInToDemo(window));

  // An espresso paid in cash.
  f.Eval(QStringLiteral("document.querySelectorAll('.products .btn')[0].click()"));
  f.Eval(QStringLiteral("document.getElementById('pay-cash').click()"));
  QTRY_COMPARE(f.Eval(QStringLiteral("document.getElementById('message').textContent")).toString(), message);
  // With no printer only the refusal message is checked.
  if (!printer) return;
  QCOMPARE(printer->tasks.size(), 1);
  const DirectPrintTask task = printer->tasks.first();
  // The receipt is plain: it carries no fiscal amount and no fiscal lines, only the product's name
  // in its text.
  QCOMPARE(task.fiscal_amount, 0);
  QVERIFY(task.lines.isEmpty());
  QVERIFY2(task.content.contains(QString::fromUtf8("Эспрессо")), qPrintable(task.content));
}

// The register takes the sale but cannot register it (it is kept for reprinting): the cashier
// is told so, never "printed", and the cash still counts; a register not ready takes no cash at all,
// and the cashier reads why in words, never a raw error word.
void TestWebwindow::demoCashReceiptOutcome_data() {
  QTest::addColumn<QString>("error");
  QTest::addColumn<QString>("reason");
  // A known error word maps to a short reason. An unknown word gives a generic reason. For a
  // device name followed by " : ", the text after the separator is shown as it stands.
  QTest::newRow("no link") << QStringLiteral("error_io") << QString::fromUtf8("нет связи");
  QTest::newRow("refused parameter") << QStringLiteral("error_params: password")
                                     << QString::fromUtf8("неверные настройки");
  QTest::newRow("a word the page does not know")
      << QStringLiteral("error_unheard_of") << QString::fromUtf8("неисправность");
  QTest::newRow("the register's own text")
      << QString::fromUtf8("payonline : Нет чековой ленты") << QString::fromUtf8("Нет чековой ленты");
}

void TestWebwindow::demoCashReceiptOutcome() {
  QFETCH(QString, error);
  QFETCH(QString, reason);
  f.Begin();
  RecordingPrinter* printer = f.AddPrinter(QStringLiteral("f1"), QStringLiteral("payonline"), true);
  Webwindow* window = f.Start();
  window->show();
  QVERIFY(LogInToDemo(window));
  // Reads the page's current message, so the checks can repeat it after each step.
  const auto shown = [this] {
    return f.Eval(QStringLiteral("document.getElementById('message').textContent")).toString();
  };
  unsigned int total = 0;

  // Not ready before the sale: no cash is taken.
  printer->SetError(error);
  f.Eval(QStringLiteral("document.querySelectorAll('.products .btn')[0].click()"));
  f.Eval(QStringLiteral("document.getElementById('pay-cash').click()"));
  QCOMPARE(shown(), QString::fromUtf8("Оплата наличными невозможна: касса не готова (") + reason +
                        QString::fromUtf8("). Деньги не принимайте."));
  QVERIFY(printer->tasks.isEmpty());
  DeviceMap::device_map->GetCashBox()->GetTotal(total, false);
  QCOMPARE(total, 0u);
  // The page's printer status also names the reason.
  QVERIFY(f.Eval(QStringLiteral("document.getElementById('printer-text').textContent"))
              .toString()
              .contains(reason));

  // Ready when asked, then the receipt is kept (the register froze meanwhile).
  printer->ClearError();
  // The register is ready when asked, but the next task is rejected, so the receipt is kept for
  // reprinting.
  printer->reject_next = true;
  f.Eval(QStringLiteral("document.getElementById('pay-cash').click()"));
  QTRY_VERIFY(shown().contains(QString::fromUtf8("сохранён для повторной печати")));
  QVERIFY(!shown().contains(QString::fromUtf8("Чек напечатан")));
  QVERIFY(shown().contains(QString::fromUtf8("Не выдавайте товар без чека")));
  QCOMPARE(printer->GetRejectedTaskCount(), 1);
  DeviceMap::device_map->GetCashBox()->GetTotal(total, false);
  // The rejected receipt still counts the cash: the 120.00 espresso gives 12000.
  QCOMPARE(total, 12000u);
}

void TestWebwindow::demoLabels_data() {
  QTest::addColumn<bool>("label_printer");
  QTest::newRow("with a TSC printer") << true;
  QTest::newRow("without one") << false;
}

// The sale page offers label printing only when a TSC printer is configured: one switch above the
// catalog; while it is on, a product's button prints its label (name, price, the product's code as
// the one barcode) and adds nothing to the receipt.
void TestWebwindow::demoLabels() {
  QFETCH(bool, label_printer);
  f.Begin();
  RecordingPrinter* receipts = f.AddPrinter(QStringLiteral("f1"), QStringLiteral("payonline"), true);
  RecordingPrinter* labels =
      label_printer ? f.AddPrinter(QStringLiteral("tsc:0"), QStringLiteral("tsc"), false) : nullptr;
  Webwindow* window = f.Start();
  window->show();
  const unsigned long long from = WebFixture::LogMark();
  QVERIFY(LogInToDemo(window));
  QCOMPARE(window->url().path(), QStringLiteral("/sale.html"));

  // The mode switch counts as one button inside #label-mode. It appears only when a label printer
  // is configured.
  const int switches = f.Eval(QStringLiteral("document.querySelectorAll('#label-mode .btn').length")).toInt();
  // One action per product: no second button beside each.
  QCOMPARE(f.Eval(QStringLiteral("document.querySelectorAll('.label-action').length")).toInt(), 0);
  if (!label_printer) {
    QCOMPARE(switches, 0);
  } else {
    QCOMPARE(switches, 1);
    // Turning label mode on and pressing product 1 prints one label and adds nothing to the sale,
    // so the total stays 0.00.
    f.Eval(
        QStringLiteral("document.querySelector('#label-mode .btn').click();"
                       "document.querySelectorAll('.products .btn')[1].click()"));
    QCOMPARE(labels->tasks.size(), 1);
    const QString content = labels->tasks.at(0).content;
    // The label text holds the product's name and its price on separate lines.
    QVERIFY2(content.contains(QString::fromUtf8("\nКапучино\n180.00 руб.")), qPrintable(content));
    QVERIFY(receipts->tasks.isEmpty());
    QCOMPARE(f.Eval(QStringLiteral("document.getElementById('total').textContent")).toString(),
             QStringLiteral("0.00"));
    // What the label printer makes of it: one barcode with the product's code, name and price as text.
    QStringList warnings;
    // Converted with default parameters, the label makes one barcode and two text items, the name
    // and the price, with no warnings.
    const QByteArray tspl = TSCPrinter::LabelText(TSCPrinter::LabelParams(), content, &warnings);
    QCOMPARE(tspl.count("BARCODE "), 1);
    QCOMPARE(tspl.count("TEXT "), 2);
    QVERIFY(warnings.isEmpty());
    // codeOf gives a product without a code of its own a code derived by the page, and the content
    // carries that code in the barcode field.
    const QString code = f.Eval(QStringLiteral("OstrelLabels.codeOf({name: 'Капучино'})")).toString();
    QVERIFY(content.contains(QStringLiteral("||bar128:") + code));
    // A product's own code is used when the label can carry it.
    QCOMPARE(f.Eval(QStringLiteral("OstrelLabels.codeOf({name: 'x', code: 'AB-12'})")).toString(),
             QStringLiteral("AB-12"));
    // A code with spaces and quotes is not used as it stands: the code returned is 8 characters
    // long.
    QCOMPARE(
        f.Eval(QStringLiteral("OstrelLabels.codeOf({name: 'x', code: 'a \"long\" code'})")).toString().size(),
        8);
    // Switched off, the product joins the receipt again.
    f.Eval(
        QStringLiteral("document.querySelector('#label-mode .btn').click();"
                       "document.querySelectorAll('.products .btn')[1].click()"));
    QCOMPARE(labels->tasks.size(), 1);
    QCOMPARE(f.Eval(QStringLiteral("document.getElementById('total').textContent")).toString(),
             QStringLiteral("180.00"));
  }
  for (const Log::LogMessage& m : Log::log.GetLogMessageList(from, QString(), QtCriticalMsg))
    QVERIFY2(!m.text.contains(QLatin1String("JS: ")), qPrintable(m.text));
}

void TestWebwindow::demoCardPayment_data() {
  QTest::addColumn<bool>("register_ready");
  // 1 means approved, 0 means declined, and -1 means the register is not ready, so the terminal is
  // never asked.
  QTest::addColumn<int>("outcome");  // 1 approved, 0 declined, -1 no purchase expected
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("total_after");

  QTest::newRow("approved: fiscal receipt paid by card with the terminal's cheque")
      << true << 1
      << QString::fromUtf8("Оплачено картой 120.00 ₽. Чек напечатан.")
      << QStringLiteral("0.00");
  QTest::newRow("declined: the sale stays open")
      << true << 0
      << QString::fromUtf8(
             "Оплата картой не прошла: ОТКАЗ, код 05. Продажа не закрыта: повторите оплату или "
             "выберите другой способ.")
      << QStringLiteral("120.00");
  QTest::newRow("register not ready: no charge")
      << false << -1
      << QString::fromUtf8("Оплата картой невозможна: касса не готова (нет бумаги). Карта не списана.")
      << QStringLiteral("120.00");
}

void TestWebwindow::demoCardPayment() {
  QFETCH(bool, register_ready);
  QFETCH(int, outcome);
  QFETCH(QString, message);
  QFETCH(QString, total_after);
  f.Begin();
  RecordingPrinter* printer = f.AddPrinter(QStringLiteral("f1"), QStringLiteral("payonline"), true);
  // The paper error makes the register not ready before the card is charged.
  if (!register_ready) printer->SetError(QStringLiteral("error_paper_end"));
  auto* terminal = new RecordingTerminal;
  DeviceMap::device_map->AddDevice(terminal);
  Webwindow* window = f.Start();
  window->show();
  QVERIFY(LogInToDemo(window));

  // An espresso paid by card.
  f.Eval(QStringLiteral("document.querySelectorAll('.products .btn')[0].click()"));
  f.Eval(QStringLiteral("document.getElementById('pay-card').click()"));
  const auto shown = [this] {
    return f.Eval(QStringLiteral("document.getElementById('message').textContent")).toString();
  };
  if (outcome < 0) {
    // Not ready: the terminal receives no purchase at all.
    QVERIFY(terminal->purchases.isEmpty());
  } else {
    QCOMPARE(terminal->purchases, QList<int>() << 12000);
    // The terminal's texts show while it works.
    QVariantMap status;
    status.insert(QStringLiteral("text"), QString::fromUtf8("Введите ПИН-код"));
    emit terminal->Event(QStringLiteral("status"), status);
    QTRY_COMPARE(shown(), QString::fromUtf8("Терминал: Введите ПИН-код"));
    // The result carries the terminal's cheque text. On approval that text is printed on the
    // receipt. On decline the sale stays open at 120.00.
    terminal->SetResult(12000, outcome == 1,
                        QString::fromUtf8(outcome == 1 ? "ЧЕК\nОДОБРЕНО\n" : "ЧЕК\nОТКАЗ, код 05\n"));
  }
  QTRY_COMPARE(shown(), message);
  QCOMPARE(f.Eval(QStringLiteral("document.getElementById('total').textContent")).toString(), total_after);
  // A receipt task exists only for an approved payment.
  QCOMPARE(printer->tasks.size(), outcome == 1 ? 1 : 0);
  if (outcome == 1) {
    const DirectPrintTask task = printer->tasks.first();
    QCOMPARE(task.fiscal_amount, 12000);
    QCOMPARE(task.fiscal_mode, DirectPrintTask::CARD);
    QVERIFY2(task.content.contains(QString::fromUtf8("ЧЕК\nОДОБРЕНО")), qPrintable(task.content));
  }
}

// Creates the application object and runs every private slot of TestWebwindow.
QTEST_MAIN(TestWebwindow)
#include "tst_webwindow.moc"
