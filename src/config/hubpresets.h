#pragma once

#include <QList>
#include <QString>

// A hub the hub page offers by name.
struct HubDescriptor {
  QString hostname;
  QString name;  // the label shown
  int port = 5500;

  // "host:port", the form kept in the configuration's "hub"/"url".
  QString Url() const;
};

// The preset hubs, in the order the hub page lists them. Adding a hub is one row in hubpresets.cpp.
const QList<HubDescriptor>& HubPresets();
