#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <vector>

class BankCardProcessorDevice;
class CashBox;
class Device;
class HubClient;
class IdProcessorDevice;
class JSController;
class PageScope;

// Objects handed to page scripts. A page may call every public slot of an object it is given,
// QObject::deleteLater() included, and reach named children and dynamic properties. So the page
// never gets a workstation object itself: it gets one of these stand-ins, which carry exactly
// the calls and signals a page is meant to use, have no children, and ignore a deleteLater().
// Each one holds its target weakly: once the target is gone its calls answer false or nothing.
//
// Two layers: the stand-ins below (the controller and PageObjects) live as long as the window
// and keep what must outlast a page (a card purchase the page started, the printers listened
// to). The page itself only ever sees the forwarders of its own PageScope (at the end of this
// file), made for each page load and deleted with it.

// Common base: refuses deferred deletion (the only way a script could destroy the object). The
// owner deletes it with a plain delete.
class PageObject : public QObject {
  Q_OBJECT
 public:
  explicit PageObject(QObject* parent = nullptr) : QObject(parent) {}
  // False once the object it stands for is gone.
  virtual bool HasTarget() const { return true; }

 protected:
  bool event(QEvent* e) override;
};

// "cashbox".
class CashBoxPageObject : public PageObject {
  Q_OBJECT
 public:
  explicit CashBoxPageObject(CashBox* target);
  CashBox* Target() const;
  bool HasTarget() const override { return !target.isNull(); }

 public slots:
  bool AddAmount(QVariant amount);

 private:
  QPointer<CashBox> target;
};

// The state calls every device object offers to the page.
class DevicePageObject : public PageObject {
  Q_OBJECT
 public:
  explicit DevicePageObject(Device* target);
  Device* Target() const;
  bool HasTarget() const override { return !target.isNull(); }

 public slots:
  QVariant GetState();

 signals:
  void UpdateStateSignal();
  void Event(QVariant event, QVariant data);

 private:
  QPointer<Device> target;
};

// A device from controller.GetIdProcessorDevice(): forwards the identifier-processor calls to
// whichever driver it stands for (reader, card dispenser, keyboard-wedge reader, ...).
class IdProcessorPageObject : public DevicePageObject {
  Q_OBJECT
 public:
  explicit IdProcessorPageObject(IdProcessorDevice* target);

 public slots:
  QVariant StartRead(QVariant opt);
  QVariant StopRead(QVariant opt);
  QVariant Return(QVariant opt);
  QVariant Capture(QVariant opt);
  QVariant Dispense(QVariant opt);

 signals:
  void Read(QVariant id, QVariant opt);

 private:
  QPointer<IdProcessorDevice> device;
};

// "bankcard_processor" and controller.GetBankCardProcessorDevice(): the payment terminal.
//
// It knows whether a purchase the page started has not yet been answered to the page (the window
// holds a cache reload back meanwhile); not part of the script interface.
class BankCardProcessorPageObject : public DevicePageObject {
  Q_OBJECT
 public:
  explicit BankCardProcessorPageObject(BankCardProcessorDevice* target);

  // A purchase started by the page whose Result the page has not been given yet.
  bool IsPurchaseOpen() const { return purchase_open; }
  // Called after the page was given a Result and no purchase is open any more.
  void SetPurchaseClosedHandler(std::function<void()> handler) { closed_handler = std::move(handler); }

 public slots:
  QVariant Purchase(QVariant amount);

 signals:
  void Result(QVariantMap result);

 private:
  void Deliver(const QVariantMap& result);

  QPointer<BankCardProcessorDevice> device;
  bool purchase_open = false;
  std::function<void()> closed_handler;
};

// "hub_client": the page's queries, journals and value trees, and the cache calls.
class HubClientPageObject : public PageObject {
  Q_OBJECT
 public:
  explicit HubClientPageObject(HubClient* target);
  HubClient* Target() const;
  bool HasTarget() const override { return !target.isNull(); }

 public slots:
  QVariant RRRequest(QVariant request);
  void ApplyDownloadedCache();
  QVariant GetCachedFile(QVariant url);
  bool IsUsed();
  void AddSyncRR(QVariant v_uid);
  void AddSyncJournal(QVariant v_uid);
  void AddSyncJournalRow(QVariant journal_uid, QVariant v_row);
  void AddSyncOvTree(QVariant v_uid);
  void UpdateSyncOvTree(QVariant v_uid, QVariant v_tree);

 signals:
  void OnRRResponse(QVariant response);
  void OnCacheReady();

 private:
  QPointer<HubClient> target;
};

// The stand-ins of one window, one per target, made on first use and kept while the window
// lives (a page may keep a reference across calls; the same target always gives the same one).
class PageObjects {
 public:
  PageObjects();
  ~PageObjects();
  PageObjects(const PageObjects&) = delete;
  PageObjects& operator=(const PageObjects&) = delete;

  // Null for a null target.
  QObject* For(CashBox* cashbox);
  QObject* For(HubClient* hub_client);
  QObject* For(IdProcessorDevice* device);
  QObject* For(BankCardProcessorDevice* device);

 private:
  template <typename Facade, typename Target>
  QObject* Find(Target* target);

  std::vector<std::unique_ptr<PageObject>> objects;
};

// --- One page's objects ---
//
// A page's scripts connect their functions to the signals of the objects they are given, and
// each such connection holds the page's whole script context (its global object and everything
// reachable from it) until the script disconnects it or the signal's sender is deleted. Pages
// rarely disconnect anything. So every page load gets forwarders of its own, with exactly the
// calls and signals of the stand-ins they forward to, and they are deleted when the page goes:
// with them go the connections its scripts made and the script context they held.

// Base of a page's forwarders: the window-lived stand-in it forwards to, held weakly.
class PageForwarder : public PageObject {
  Q_OBJECT
 public:
  PageForwarder(QObject* source, PageScope* scope);
  QObject* Source() const { return source.data(); }
  bool HasTarget() const override { return !source.isNull(); }
  // Stops forwarding: the source's signals no longer reach the page, calls answer nothing.
  void Release();

 protected:
  template <typename T>
  T* SourceAs() const {
    return static_cast<T*>(source.data());
  }
  PageScope* Scope() const { return scope; }

 private:
  QPointer<QObject> source;
  PageScope* scope;
};

// "controller".
class ControllerForwarder : public PageForwarder {
  Q_OBJECT
 public:
  ControllerForwarder(JSController* controller, PageScope* scope);

 public slots:
  QVariant Print(QVariant content, QVariant options);
  QVariant Print(QVariant content);
  QVariant PrinterStatus(QVariant options);
  QVariant PrinterStatus();
  QVariant Admin();
  QObject* GetIdProcessorDevice(QVariantMap options);
  QObject* GetBankCardProcessorDevice(QVariantMap options);

 signals:
  void PrintOutcome(QVariantMap outcome);
};

// "cashbox".
class CashBoxForwarder : public PageForwarder {
  Q_OBJECT
 public:
  CashBoxForwarder(CashBoxPageObject* cashbox, PageScope* scope);

 public slots:
  bool AddAmount(QVariant amount);
};

class DeviceForwarder : public PageForwarder {
  Q_OBJECT
 public:
  DeviceForwarder(DevicePageObject* device, PageScope* scope);

 public slots:
  QVariant GetState();

 signals:
  void UpdateStateSignal();
  void Event(QVariant event, QVariant data);
};

class IdProcessorForwarder : public DeviceForwarder {
  Q_OBJECT
 public:
  IdProcessorForwarder(IdProcessorPageObject* device, PageScope* scope);

 public slots:
  QVariant StartRead(QVariant opt);
  QVariant StopRead(QVariant opt);
  QVariant Return(QVariant opt);
  QVariant Capture(QVariant opt);
  QVariant Dispense(QVariant opt);

 signals:
  void Read(QVariant id, QVariant opt);
};

class BankCardProcessorForwarder : public DeviceForwarder {
  Q_OBJECT
 public:
  BankCardProcessorForwarder(BankCardProcessorPageObject* device, PageScope* scope);

 public slots:
  QVariant Purchase(QVariant amount);

 signals:
  void Result(QVariantMap result);
};

// "hub_client".
class HubClientForwarder : public PageForwarder {
  Q_OBJECT
 public:
  HubClientForwarder(HubClientPageObject* hub_client, PageScope* scope);

 public slots:
  QVariant RRRequest(QVariant request);
  void ApplyDownloadedCache();
  QVariant GetCachedFile(QVariant url);
  bool IsUsed();
  void AddSyncRR(QVariant v_uid);
  void AddSyncJournal(QVariant v_uid);
  void AddSyncJournalRow(QVariant journal_uid, QVariant v_row);
  void AddSyncOvTree(QVariant v_uid);
  void UpdateSyncOvTree(QVariant v_uid, QVariant v_tree);

 signals:
  void OnRRResponse(QVariant response);
  void OnCacheReady();
};

// The forwarders of one page load; it owns them (as its children). The window makes one each
// time the page's window object is cleared, releases the one before and deletes it once control
// is back in the event loop (a script of the old page may still be on the stack).
class PageScope : public QObject {
  Q_OBJECT
 public:
  PageScope(JSController* controller, QObject* parent = nullptr);
  ~PageScope() override;

  // The page's forwarder of the controller or of one of its stand-ins (PageObjects): the same
  // source always gives the same forwarder. Null for null, for an object of another kind and once
  // the scope was released.
  QObject* Wrap(QObject* source);
  QObject* Controller();
  // Every forwarder stops forwarding; the page's scripts get nothing more through them.
  void Release();
  bool IsReleased() const { return released; }
  // The forwarders made so far.
  QList<QObject*> Objects() const;

 private:
  QPointer<JSController> controller;
  std::vector<PageForwarder*> forwarders;
  bool released = false;
};
