#pragma once

#include <QString>
#include <QStringList>

#include "hardcore/portsettings.h"

// How the configuration pages name device settings to an operator: line settings, device types
// and driver parameters, all in this one table (devicelabels.cpp).
namespace DeviceLabels {

// The texts of the line-setting boxes, in the order of their enumerators (the first is value 1).
QStringList BaudrateTexts();
QStringList ParityTexts();
QStringList BitsTexts();
QStringList StopBitTexts();

// "19200 бод, без чётности, 8 бит, 1 стоп-бит"; a field that is not set is left out.
QString SettingsText(const PortSettings& settings);

// What a driver parameter means ("allowed_hosts" of the terminal: the bank hosts it may reach);
// empty for a key the table does not know.
QString ParamText(const QString& device_id, const QString& key);

}  // namespace DeviceLabels
