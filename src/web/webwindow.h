#pragma once

#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QWebView>
#include <functional>

#include "web/jscontroller.h"

class GuiNetworkAccessManager;
class HIDIdProcessorDevice;
class Keyboard;
class QNetworkReply;
class QVBoxLayout;

// An overlay button of the web window: an image button that never takes the keyboard focus.
class NavigationWidget : public QPushButton {
  Q_OBJECT
 public:
  NavigationWidget(QWidget* parent, QString png_bright, QString png_dark);
  // Active look (bright image, enabled) or inactive look (dark image, disabled).
  void ChangePixmap(bool status);
  bool IsActive() const { return active; }

 private:
  QString png_bright;
  QString png_dark;
  bool active = true;
};

// The workstation's whole user interface in normal mode: a full-screen web view showing the
// hub's web application, with the page objects, the on-screen keyboard and the overlay buttons.
//
// Before constructing it: Configfile, Storage, DeviceMap (started) and HubClient should exist;
// each one that is missing is skipped (its page object and its connections are left out).
class Webwindow : public QWebView {
  Q_OBJECT
 public:
  // Runs the administration window modally with the given parent.
  typedef std::function<void(QWidget* parent)> AdminRunner;

  // The start page's host when OSTREL_SESSION_URL is not set: the hub client serves by path.
  static const char* const kDefaultHost;

  explicit Webwindow(QWidget* parent = nullptr);
  ~Webwindow() override;

  // The administration window is provided by the application (a placeholder until then).
  static void SetAdminRunner(AdminRunner runner);
  // Where the page's downloads go: "downloads" in the configuration directory. A download never
  // replaces a file there; no dialog lets anyone pick another place.
  static QString DownloadDir();
  // The name a download is saved under: the last part of the name the page suggests (or of its
  // URL), without directories, leading dots or characters a file name should not have.
  static QString DownloadFileName(const QString& suggested);
  // Runs the administration window; a cache reload that arrives meanwhile waits for it to close.
  void RunAdmin();
  // A card purchase the page started has not been answered to it yet (a cache reload waits).
  bool IsPurchaseOpen();

  static QUrl StartUrl();
  // Splits "<width>x<height>"; false (size untouched) unless both are positive decimal numbers.
  static bool ParseWindowSize(const QString& value, QSize* size);

  JSController* GetController() { return &js_controller; }
  // The objects of the page shown now (null before the first page of the hub).
  PageScope* GetPageScope() const { return page_scope; }
  Keyboard* GetKeyboard() const { return keyboard; }
  GuiNetworkAccessManager* GetNetworkAccessManager() const { return network_access_manager; }
  NavigationWidget* GetScrollUpWidget() const { return scrl_widget_up; }
  NavigationWidget* GetScrollDownWidget() const { return scrl_widget_down; }
  NavigationWidget* GetKeyboardToggle() const { return keyboard_toggle; }

 public slots:
  void ScrollUp();
  void ScrollDown();
  void ToggleKeyboard();
  void PrintSymbol(int key, QString text);
  void OnCacheReady();
  void ToggleFullScreen(bool force);
  void ToggleFullScreen();
  void ShowAdmin();
  void RegisterObjects();
  void UnsupportedContent(QNetworkReply* reply);
  void SetScrollAppearance();

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void SaveDownload(QNetworkReply* reply);
  // The page's objects are released now and deleted once control is back in the event loop.
  void RetirePageScope();

  JSController js_controller;
  Keyboard* keyboard = nullptr;
  QVBoxLayout* layout = nullptr;
  NavigationWidget* scrl_widget_up = nullptr;
  NavigationWidget* scrl_widget_down = nullptr;
  NavigationWidget* keyboard_toggle = nullptr;
  GuiNetworkAccessManager* network_access_manager = nullptr;
  PageScope* page_scope = nullptr;  // a child of the window

  QPointer<HIDIdProcessorDevice> hid_reader;
  bool admin_running = false;
  bool reload_pending = false;
};
