/*
 * Implements the objects that page scripts reach, in two layers. Window-lived page objects hold a
 * workstation target through a guarded pointer and relay its calls and signals; PageObjects keeps
 * one of them per target. Per-load forwarders, owned by a PageScope, do the same against those
 * page objects. A script call therefore travels forwarder → page object → target, and target
 * signals come back along chained signal-to-signal connections. Each call first checks its guarded
 * pointer, so once a link in the chain is gone the call answers false, an invalid QVariant or
 * nothing.
 */
#include "web/pageobjects.h"

#include <QDebug>
#include <QEvent>
#include <algorithm>

#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/cashbox.h"
#include "hardcore/idprocessordevice.h"
#include "hub/hubclient.h"
#include "web/jscontroller.h"

// Returning true marks the DeferredDelete event as handled, so the base class never gets to delete
// the object. Every other event still goes to QObject::event unchanged.
bool PageObject::event(QEvent* e) {
  if (e->type() == QEvent::DeferredDelete) {
    qWarning() << "Page script asked to delete" << metaObject()->className() << "- ignored";
    return true;
  }
  return QObject::event(e);
}

// --- cash box ---

CashBoxPageObject::CashBoxPageObject(CashBox* cashbox) : target(cashbox) {}

CashBox* CashBoxPageObject::Target() const {
  return target.data();
}

// Answers false once the cash box is gone; otherwise it gives the cash box's own answer.
bool CashBoxPageObject::AddAmount(QVariant amount) {
  return target && target->AddAmount(amount);
}

// --- devices ---

// Device signals come from the driver threads; the stand-in lives on the GUI thread, so they
// reach the page queued, through the GUI thread's event loop.
DevicePageObject::DevicePageObject(Device* device) : target(device) {
  // These are signal-to-signal connections: each device signal is re-emitted by this object with
  // the same arguments. Qt drops the connection by itself when either side is deleted.
  connect(device, &Device::UpdateStateSignal, this, &DevicePageObject::UpdateStateSignal);
  connect(device, &Device::Event, this, &DevicePageObject::Event);
}

Device* DevicePageObject::Target() const {
  return target.data();
}

// Unlike the other calls, a vanished device yields an invalid QVariant here rather than false.
QVariant DevicePageObject::GetState() {
  return target ? target->GetState() : QVariant();
}

// The base already relays the state signals. The second, typed guarded pointer lets the reader
// calls reach IdProcessorDevice without a cast; both pointers watch the same object.
IdProcessorPageObject::IdProcessorPageObject(IdProcessorDevice* reader)
    : DevicePageObject(reader), device(reader) {
  connect(reader, &IdProcessorDevice::Read, this, &IdProcessorPageObject::Read);
}

// Each of the five reader calls answers QVariant(false) once the reader is gone.
QVariant IdProcessorPageObject::StartRead(QVariant opt) {
  return device ? device->StartRead(opt) : QVariant(false);
}

QVariant IdProcessorPageObject::StopRead(QVariant opt) {
  return device ? device->StopRead(opt) : QVariant(false);
}

QVariant IdProcessorPageObject::Return(QVariant opt) {
  return device ? device->Return(opt) : QVariant(false);
}

QVariant IdProcessorPageObject::Capture(QVariant opt) {
  return device ? device->Capture(opt) : QVariant(false);
}

QVariant IdProcessorPageObject::Dispense(QVariant opt) {
  return device ? device->Dispense(opt) : QVariant(false);
}

BankCardProcessorPageObject::BankCardProcessorPageObject(BankCardProcessorDevice* terminal)
    : DevicePageObject(terminal), device(terminal) {
  // Queued from the terminal's thread; the page hears of the result here.
  connect(terminal, &BankCardProcessorDevice::Result, this, &BankCardProcessorPageObject::Deliver);
}

// purchase_open is set only when the terminal's answer converts to true. If the terminal answers
// QVariant(false), or is gone, started.toBool() is false and no purchase is marked open, so
// nothing waits for a result.
QVariant BankCardProcessorPageObject::Purchase(QVariant amount) {
  const QVariant started = device ? device->Purchase(amount) : QVariant(false);
  if (started.toBool()) purchase_open = true;
  return started;
}

// Result is relayed for every result, even one no page asked for. The handler runs only for the
// first result after a started purchase. The flag is cleared before the handler is called, so a
// purchase the handler itself starts stays marked open.
void BankCardProcessorPageObject::Deliver(const QVariantMap& result) {
  emit Result(result);
  // The page had its answer first; only then may the window reload it.
  if (!purchase_open) return;
  purchase_open = false;
  if (closed_handler) closed_handler();
}

// --- hub client ---

HubClientPageObject::HubClientPageObject(HubClient* hub_client) : target(hub_client) {
  connect(hub_client, &HubClient::OnRRResponse, this, &HubClientPageObject::OnRRResponse);
  connect(hub_client, &HubClient::OnCacheReady, this, &HubClientPageObject::OnCacheReady);
}

HubClient* HubClientPageObject::Target() const {
  return target.data();
}

// Answers false once the hub client is gone.
QVariant HubClientPageObject::RRRequest(QVariant request) {
  return target ? target->RRRequest(request) : QVariant(false);
}

// This call and the AddSync/UpdateSync calls below are silently dropped once the hub client is
// gone.
void HubClientPageObject::ApplyDownloadedCache() {
  if (target) target->ApplyDownloadedCache();
}

QVariant HubClientPageObject::GetCachedFile(QVariant url) {
  return target ? target->GetCachedFile(url) : QVariant(false);
}

// False when the hub client is gone, so a page cannot tell a missing client from an unused one.
bool HubClientPageObject::IsUsed() {
  return target && target->IsUsed();
}

void HubClientPageObject::AddSyncRR(QVariant v_uid) {
  if (target) target->AddSyncRR(v_uid);
}

void HubClientPageObject::AddSyncJournal(QVariant v_uid) {
  if (target) target->AddSyncJournal(v_uid);
}

void HubClientPageObject::AddSyncJournalRow(QVariant journal_uid, QVariant v_row) {
  if (target) target->AddSyncJournalRow(journal_uid, v_row);
}

void HubClientPageObject::AddSyncOvTree(QVariant v_uid) {
  if (target) target->AddSyncOvTree(v_uid);
}

void HubClientPageObject::UpdateSyncOvTree(QVariant v_uid, QVariant v_tree) {
  if (target) target->UpdateSyncOvTree(v_uid, v_tree);
}

// --- registry ---

PageObjects::PageObjects() = default;
PageObjects::~PageObjects() = default;

template <typename Facade, typename Target>
QObject* PageObjects::Find(Target* target) {
  // A null target never creates an entry.
  if (!target) return nullptr;
  // Stand-ins of targets that are gone answer nothing any more; a page that still holds one
  // sees it vanish (the script bridge keeps only a guarded pointer).
  objects.erase(
      std::remove_if(objects.begin(), objects.end(),
                     [](const std::unique_ptr<PageObject>& object) { return !object->HasTarget(); }),
      objects.end());
  // A match needs both the facade type and the same target address. Pruning first means a target
  // whose page object was dropped gets a new one. Pruned objects are destroyed by their
  // unique_ptr, and any forwarder holding one then sees a null source.
  for (const std::unique_ptr<PageObject>& object : objects) {
    auto* facade = dynamic_cast<Facade*>(object.get());
    if (facade && facade->Target() == target) return facade;
  }
  // The new object is owned by the vector and has no QObject parent.
  objects.emplace_back(new Facade(target));
  return objects.back().get();
}

// Each overload fixes the page-object type for its target type; while the target lives, repeated
// calls return the same object.
QObject* PageObjects::For(CashBox* cashbox) {
  return Find<CashBoxPageObject>(cashbox);
}

QObject* PageObjects::For(HubClient* hub_client) {
  return Find<HubClientPageObject>(hub_client);
}

QObject* PageObjects::For(IdProcessorDevice* device) {
  return Find<IdProcessorPageObject>(device);
}

QObject* PageObjects::For(BankCardProcessorDevice* device) {
  return Find<BankCardProcessorPageObject>(device);
}

// --- one page's forwarders ---

PageForwarder::PageForwarder(QObject* target, PageScope* page_scope)
    : PageObject(page_scope), source(target), scope(page_scope) {}

// Cuts every connection from the source to this forwarder, so relayed signals stop. Clearing the
// pointer makes SourceAs return null, so every later call takes its fallback answer. Connections
// that scripts made to this forwarder's own signals stay until the scope deletes it.
void PageForwarder::Release() {
  if (source) QObject::disconnect(source, nullptr, this, nullptr);
  source.clear();
}

ControllerForwarder::ControllerForwarder(JSController* controller, PageScope* page_scope)
    : PageForwarder(controller, page_scope) {
  connect(controller, &JSController::PrintOutcome, this, &ControllerForwarder::PrintOutcome);
}

// Two slots, so that a script may call with or without options; a gone or released source answers
// false.
QVariant ControllerForwarder::Print(QVariant content, QVariant options) {
  JSController* controller = SourceAs<JSController>();
  return controller ? controller->Print(content, options) : QVariant(false);
}

QVariant ControllerForwarder::Print(QVariant content) {
  JSController* controller = SourceAs<JSController>();
  return controller ? controller->Print(content) : QVariant(false);
}

QVariant ControllerForwarder::PrinterStatus(QVariant options) {
  JSController* controller = SourceAs<JSController>();
  return controller ? controller->PrinterStatus(options) : QVariant();
}

QVariant ControllerForwarder::PrinterStatus() {
  JSController* controller = SourceAs<JSController>();
  return controller ? controller->PrinterStatus() : QVariant();
}

QVariant ControllerForwarder::Admin() {
  // The administration window runs a loop of its own, in which this page may go and this object
  // with it: nothing of this object is touched after the call.
  if (JSController* controller = SourceAs<JSController>()) controller->Admin();
  return QVariant();
}

// Scope()->Wrap only accepts the controller or one of the page-object types. So the page gets a
// forwarder only when the controller's answer is such an object; for null or anything else it gets
// null. Repeated calls with the same device give the same forwarder.
QObject* ControllerForwarder::GetIdProcessorDevice(QVariantMap options) {
  JSController* controller = SourceAs<JSController>();
  return controller ? Scope()->Wrap(controller->GetIdProcessorDevice(options)) : nullptr;
}

QObject* ControllerForwarder::GetBankCardProcessorDevice(QVariantMap options) {
  JSController* controller = SourceAs<JSController>();
  return controller ? Scope()->Wrap(controller->GetBankCardProcessorDevice(options)) : nullptr;
}

CashBoxForwarder::CashBoxForwarder(CashBoxPageObject* cashbox, PageScope* page_scope)
    : PageForwarder(cashbox, page_scope) {}

// The static_cast in SourceAs holds because the constructor only takes a CashBoxPageObject.
bool CashBoxForwarder::AddAmount(QVariant amount) {
  CashBoxPageObject* cashbox = SourceAs<CashBoxPageObject>();
  return cashbox && cashbox->AddAmount(amount);
}

DeviceForwarder::DeviceForwarder(DevicePageObject* device, PageScope* page_scope)
    : PageForwarder(device, page_scope) {
  // Chained on the page object's relayed signals. Release disconnects these, so a released page
  // stops hearing device events.
  connect(device, &DevicePageObject::UpdateStateSignal, this, &DeviceForwarder::UpdateStateSignal);
  connect(device, &DevicePageObject::Event, this, &DeviceForwarder::Event);
}

QVariant DeviceForwarder::GetState() {
  DevicePageObject* device = SourceAs<DevicePageObject>();
  return device ? device->GetState() : QVariant();
}

// The base constructor already relays the state signals; only Read is added here.
IdProcessorForwarder::IdProcessorForwarder(IdProcessorPageObject* device, PageScope* page_scope)
    : DeviceForwarder(device, page_scope) {
  connect(device, &IdProcessorPageObject::Read, this, &IdProcessorForwarder::Read);
}

QVariant IdProcessorForwarder::StartRead(QVariant opt) {
  IdProcessorPageObject* device = SourceAs<IdProcessorPageObject>();
  return device ? device->StartRead(opt) : QVariant(false);
}

QVariant IdProcessorForwarder::StopRead(QVariant opt) {
  IdProcessorPageObject* device = SourceAs<IdProcessorPageObject>();
  return device ? device->StopRead(opt) : QVariant(false);
}

QVariant IdProcessorForwarder::Return(QVariant opt) {
  IdProcessorPageObject* device = SourceAs<IdProcessorPageObject>();
  return device ? device->Return(opt) : QVariant(false);
}

QVariant IdProcessorForwarder::Capture(QVariant opt) {
  IdProcessorPageObject* device = SourceAs<IdProcessorPageObject>();
  return device ? device->Capture(opt) : QVariant(false);
}

QVariant IdProcessorForwarder::Dispense(QVariant opt) {
  IdProcessorPageObject* device = SourceAs<IdProcessorPageObject>();
  return device ? device->Dispense(opt) : QVariant(false);
}

BankCardProcessorForwarder::BankCardProcessorForwarder(BankCardProcessorPageObject* device,
                                                       PageScope* page_scope)
    : DeviceForwarder(device, page_scope) {
  // The purchase's state stays with the window-lived stand-in: a purchase whose page went away
  // still holds a reload back, and its result goes to whichever page is shown when it comes.
  connect(device, &BankCardProcessorPageObject::Result, this, &BankCardProcessorForwarder::Result);
}

// The purchase goes through the page object, so purchase_open is tracked there and not in this
// per-page object.
QVariant BankCardProcessorForwarder::Purchase(QVariant amount) {
  BankCardProcessorPageObject* device = SourceAs<BankCardProcessorPageObject>();
  return device ? device->Purchase(amount) : QVariant(false);
}

HubClientForwarder::HubClientForwarder(HubClientPageObject* hub_client, PageScope* page_scope)
    : PageForwarder(hub_client, page_scope) {
  connect(hub_client, &HubClientPageObject::OnRRResponse, this, &HubClientForwarder::OnRRResponse);
  connect(hub_client, &HubClientPageObject::OnCacheReady, this, &HubClientForwarder::OnCacheReady);
}

// The hub forwarders mirror the page object's answers. Once released or once the page object is
// gone, they answer false, or nothing for the void calls.
QVariant HubClientForwarder::RRRequest(QVariant request) {
  HubClientPageObject* hub_client = SourceAs<HubClientPageObject>();
  return hub_client ? hub_client->RRRequest(request) : QVariant(false);
}

void HubClientForwarder::ApplyDownloadedCache() {
  if (HubClientPageObject* hub_client = SourceAs<HubClientPageObject>()) hub_client->ApplyDownloadedCache();
}

QVariant HubClientForwarder::GetCachedFile(QVariant url) {
  HubClientPageObject* hub_client = SourceAs<HubClientPageObject>();
  return hub_client ? hub_client->GetCachedFile(url) : QVariant(false);
}

bool HubClientForwarder::IsUsed() {
  HubClientPageObject* hub_client = SourceAs<HubClientPageObject>();
  return hub_client && hub_client->IsUsed();
}

void HubClientForwarder::AddSyncRR(QVariant v_uid) {
  if (HubClientPageObject* hub_client = SourceAs<HubClientPageObject>()) hub_client->AddSyncRR(v_uid);
}

void HubClientForwarder::AddSyncJournal(QVariant v_uid) {
  if (HubClientPageObject* hub_client = SourceAs<HubClientPageObject>()) hub_client->AddSyncJournal(v_uid);
}

void HubClientForwarder::AddSyncJournalRow(QVariant journal_uid, QVariant v_row) {
  if (HubClientPageObject* hub_client = SourceAs<HubClientPageObject>())
    hub_client->AddSyncJournalRow(journal_uid, v_row);
}

void HubClientForwarder::AddSyncOvTree(QVariant v_uid) {
  if (HubClientPageObject* hub_client = SourceAs<HubClientPageObject>()) hub_client->AddSyncOvTree(v_uid);
}

void HubClientForwarder::UpdateSyncOvTree(QVariant v_uid, QVariant v_tree) {
  if (HubClientPageObject* hub_client = SourceAs<HubClientPageObject>())
    hub_client->UpdateSyncOvTree(v_uid, v_tree);
}

PageScope::PageScope(JSController* page_controller, QObject* parent)
    : QObject(parent), controller(page_controller) {}

// The forwarders are children and go with the scope, and with them the connections the page's
// scripts made (the script engine keeps each one as a child of its sender).
PageScope::~PageScope() = default;

// An existing forwarder is found by source identity first. A released scope makes nothing new,
// because Release only reaches the forwarders that existed when it ran; a later one would keep
// relaying to the old page. A source of an unlisted kind, such as a plain DevicePageObject, yields
// null.
QObject* PageScope::Wrap(QObject* source) {
  if (!source || released) return nullptr;
  for (PageForwarder* forwarder : forwarders)
    if (forwarder->Source() == source) return forwarder;
  PageForwarder* forwarder = nullptr;
  if (auto* js_controller = qobject_cast<JSController*>(source))
    forwarder = new ControllerForwarder(js_controller, this);
  else if (auto* cashbox = qobject_cast<CashBoxPageObject*>(source))
    forwarder = new CashBoxForwarder(cashbox, this);
  else if (auto* terminal = qobject_cast<BankCardProcessorPageObject*>(source))
    forwarder = new BankCardProcessorForwarder(terminal, this);
  else if (auto* reader = qobject_cast<IdProcessorPageObject*>(source))
    forwarder = new IdProcessorForwarder(reader, this);
  else if (auto* hub_client = qobject_cast<HubClientPageObject*>(source))
    forwarder = new HubClientForwarder(hub_client, this);
  if (!forwarder) return nullptr;
  // Each forwarder got this scope as its QObject parent, so the vector only lists them and
  // deleting the scope deletes them. Dead or released forwarders stay listed until then.
  forwarders.push_back(forwarder);
  return forwarder;
}

// The guarded controller pointer is null once the controller is gone, and Wrap then returns null.
QObject* PageScope::Controller() {
  return Wrap(controller.data());
}

// The flag is set first so that Wrap refuses new forwarders. Existing forwarders are only
// released, not deleted, because a script of the page may still hold or be running through one.
void PageScope::Release() {
  released = true;
  for (PageForwarder* forwarder : forwarders) forwarder->Release();
}

// The list is in creation order and includes forwarders already released or left without a source.
QList<QObject*> PageScope::Objects() const {
  QList<QObject*> list;
  for (PageForwarder* forwarder : forwarders) list.append(forwarder);
  return list;
}
