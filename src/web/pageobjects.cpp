#include "web/pageobjects.h"

#include <QDebug>
#include <QEvent>
#include <algorithm>

#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/cashbox.h"
#include "hardcore/idprocessordevice.h"
#include "hub/hubclient.h"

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

bool CashBoxPageObject::AddAmount(QVariant amount) {
  return target && target->AddAmount(amount);
}

// --- devices ---

// Device signals come from the driver threads; the stand-in lives on the GUI thread, so they
// reach the page queued, through the GUI thread's event loop.
DevicePageObject::DevicePageObject(Device* device) : target(device) {
  connect(device, &Device::UpdateStateSignal, this, &DevicePageObject::UpdateStateSignal);
  connect(device, &Device::Event, this, &DevicePageObject::Event);
}

Device* DevicePageObject::Target() const {
  return target.data();
}

QVariant DevicePageObject::GetState() {
  return target ? target->GetState() : QVariant();
}

IdProcessorPageObject::IdProcessorPageObject(IdProcessorDevice* reader)
    : DevicePageObject(reader), device(reader) {
  connect(reader, &IdProcessorDevice::Read, this, &IdProcessorPageObject::Read);
}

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

QVariant BankCardProcessorPageObject::Purchase(QVariant amount) {
  const QVariant started = device ? device->Purchase(amount) : QVariant(false);
  if (started.toBool()) purchase_open = true;
  return started;
}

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

QVariant HubClientPageObject::RRRequest(QVariant request) {
  return target ? target->RRRequest(request) : QVariant(false);
}

void HubClientPageObject::ApplyDownloadedCache() {
  if (target) target->ApplyDownloadedCache();
}

QVariant HubClientPageObject::GetCachedFile(QVariant url) {
  return target ? target->GetCachedFile(url) : QVariant(false);
}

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
  if (!target) return nullptr;
  // Stand-ins of targets that are gone answer nothing any more; a page that still holds one
  // sees it vanish (the script bridge keeps only a guarded pointer).
  objects.erase(std::remove_if(objects.begin(), objects.end(),
                               [](const std::unique_ptr<PageObject>& object) { return !object->HasTarget(); }),
                objects.end());
  for (const std::unique_ptr<PageObject>& object : objects) {
    auto* facade = dynamic_cast<Facade*>(object.get());
    if (facade && facade->Target() == target) return facade;
  }
  objects.emplace_back(new Facade(target));
  return objects.back().get();
}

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
